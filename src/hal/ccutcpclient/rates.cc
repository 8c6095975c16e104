#include "chainmonitoring/chain_monitoring.h"
#include "hal/ccutcpclient/ccu_client.h"

namespace quarion::hal::ccutcpclient {

RateCounter ChainMonitoringRates() {
  return [](const std::string& title, const std::string& subtitle) {
    // The registry may give no counter (bad name, name taken by another kind): then nothing counts.
    if (auto rate = chainmonitoring::Get()->Rate(title, subtitle)) rate->Increment();
  };
}

}  // namespace quarion::hal::ccutcpclient
