#include "hal/ccutcpclient/ccu_client.h"

namespace quarion::hal::ccutcpclient {

// Chain monitoring is not part of this build yet: the counts have nowhere to go, so none is kept.
RateCounter ChainMonitoringRates() {
  return [](const std::string&, const std::string&) {};
}

}  // namespace quarion::hal::ccutcpclient
