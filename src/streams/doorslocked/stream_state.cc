/*
 * Keeps the latest and the latest valid measurement of sides 1 and 2, and turns each incoming
 * measurement into a Step that tells the senders what to send.
 */
#include "streams/doorslocked/stream_state.h"

namespace quarion::doorslocked {

Step StreamState::Update(const Measurement& m) {
  Step step;
  step.valid = m.IsValid();
  if (m.DoorSide == kLeft || m.DoorSide == kRight) {
    const Measurement* prev = latest_.Get(m.DoorSide);
    // The first measurement of a side is significant; left locked followed by left locked again is
    // not.
    step.significant = prev == nullptr || prev->HasSignificantChange(m);
    auto shared = std::make_shared<const Measurement>(m);
    latest_.Set(m.DoorSide, shared);
    if (step.valid) latest_valid_.Set(m.DoorSide, shared);
  }
  step.periodic = latest_valid_;
  if (step.valid && step.significant) step.ems_event = Measurements::Of(m);
  if (step.significant) step.amqp_event = latest_;
  return step;
}

}  // namespace quarion::doorslocked
