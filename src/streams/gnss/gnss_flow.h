// GNSSFlow is the GNSS stream task as the start-up runs it: it builds the stream's senders, fixes
// the preferred antenna from the master data, and hands every fix of the GNSS queue to a
// FixProcessor until the service-wide cancellation signal.
//
// Senders: an AMQP handler ("AMQP Basic GNSS": the BasicGNSS message to
// "pubsub/huva/onrsu/orv/gnss/basic", subject "gnss.v1", priority 4, time to live 30 s) behind an
// event sender that sends each fix at once; a REST handler ("gnss postToIT", signal type
// "GNSSData": PUT of the IT body to `address` + "/v1/gnssdata") behind a throttled sender with the
// configured `interval`. A handler that cannot be built is logged at warning level and left out;
// the stream runs on with the other.
//
// Inputs: the GNSS queue (the CCU clients write it) and the near-stop copy queue (the splitter
// writes it). The copy queue is read by a helper thread of its own that only keeps the newest
// near-stop measurement, so a slow AMQP or REST send never lets it fill up and hold the splitter
// back; each fix takes the newest near-stop state at the moment it is handled.
//
// The queues, the AMQP connection and the HTTP client belong to the start-up and must outlive the
// call. The call blocks: run it on a thread of its own. When it returns, the helper thread has
// ended and the throttled sender is closed (its task has ended).
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "configs/configs.h"
#include "itclient/http_client.h"
#include "sender/handler.h"
#include "streams/gnss/measurement.h"
#include "streams/nearstop/measurement.h"
#include "util/bounded_queue.h"
#include "util/clock.h"
#include "ztamqp/connection.h"

namespace quarion::streams::gnss {

inline constexpr const char* kITEndpoint = "/v1/gnssdata";

// What the tests replace; the defaults serve the service.
struct FlowEnv {
  const util::Clock* clock = nullptr;           // send times, heading age, body times; absent: system
  const util::Clock* throttle_clock = nullptr;  // measures the REST interval; absent: monotonic
  sender::HandlerEnv handler_env = {};
};

// `config` is the `streams.gnss` section; `masterdata_dir` the master-data directory; `amqp` and
// `http` may be null (that sender is then left out).
void GNSSFlow(std::stop_token stop, const configs::ConnectionConfig& config, const std::string& masterdata_dir,
              util::BoundedQueue<Measurement>& gnss_queue,
              util::BoundedQueue<nearstop::Measurement>& nearstop_copy,
              std::shared_ptr<ztamqp::Connection> amqp, std::shared_ptr<const itclient::HTTPClient> http,
              const FlowEnv& env = {});

}  // namespace quarion::streams::gnss
