// DIO2Handler receives the DIO2 device's state determinations on "/v1/statedetermination" (PUT,
// POST and OPTIONS, mounted by the API router) and puts each state, as a doors-locked or near-stop
// measurement, on the queue of its stream.
//
// A body that does not decode is answered 400 "Cannot unmarshal request body" and nothing of it
// is queued. The header is not checked (another message type or train, an empty header or an
// empty list are processed like any other). A message with a state of an unknown name is answered
// 200 and nothing of it is queued. Otherwise the message is queued whole, doors-locked
// measurements first, each list in array order, and answered 200 once all are queued.
//
// The queues belong to the start-up and must outlive the handler. ServeHTTP runs on the HTTP
// server's thread of each request and may run on several at once: the handler itself is
// immutable and the queues are thread-safe. A push onto a full queue waits without a time-out
// until the request's stop token is raised (server shutdown); the rest of the message is then
// dropped and the request answered 503.
#pragma once

#include <memory>

#include "async/http.h"
#include "streams/doorslocked/measurement.h"
#include "streams/nearstop/measurement.h"
#include "util/bounded_queue.h"

namespace quarion::dio2 {

class DIO2Handler : public async::HttpHandler {
 public:
  DIO2Handler(util::BoundedQueue<doorslocked::Measurement>& out_doorslocked,
              util::BoundedQueue<nearstop::Measurement>& out_nearstop)
      : out_doorslocked_(out_doorslocked), out_nearstop_(out_nearstop) {}

  void ServeHTTP(async::Request& request, async::Response& response) override;

 private:
  util::BoundedQueue<doorslocked::Measurement>& out_doorslocked_;
  util::BoundedQueue<nearstop::Measurement>& out_nearstop_;
};

// The handler over the doors-locked queue and the near-stop queue.
std::shared_ptr<DIO2Handler> NewDIO2Handler(util::BoundedQueue<doorslocked::Measurement>& out_doorslocked,
                                            util::BoundedQueue<nearstop::Measurement>& out_nearstop);

}  // namespace quarion::dio2
