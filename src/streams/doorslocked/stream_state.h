// StreamState is the doors-locked stream's memory: the latest measurement of each door side and
// the latest valid one. Update merges one measurement and says what the stream must send for it.
// It belongs to the stream's task (not thread-safe); the Measurements it hands out are copies
// that share only immutable measurements, so they may travel to other tasks.
#pragma once

#include <optional>

#include "streams/doorslocked/measurement.h"
#include "streams/statedetermination/state_stream.h"

namespace quarion::doorslocked {

// What one measurement asks of the stream's senders:
// - significant: the side had no measurement yet, or its locked value changed; never for sides
//   other than 1 and 2;
// - periodic: the latest valid measurements, handed over for every measurement;
// - ems_event: the measurement alone, only when valid and significant;
// - amqp_event: the latest measurements of both sides, valid or not, when significant.
using Step = statedetermination::Step<Measurements>;

class StreamState {
 public:
  Step Update(const Measurement& m);

  const Measurements& latest() const { return latest_; }
  const Measurements& latest_valid() const { return latest_valid_; }

 private:
  Measurements latest_;        // sides 1 and 2, valid or not
  Measurements latest_valid_;  // sides 1 and 2, valid only
};

}  // namespace quarion::doorslocked
