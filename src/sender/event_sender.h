// EventSender<T> sends every value at once to all its handlers, in order. A handler that is
// absent (its construction failed, so its transport stays silent) is skipped; a handler that fails
// does not keep the value from the handlers after it.
//
// Owned by the stream that built it; the handlers are shared. Thread-safe: one mutex serialises
// the calls of one event sender and is held during all the sends of a call; the sends run in the
// caller's task.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sender/handler.h"
#include "util/clock.h"
#include "util/error.h"

namespace quarion::sender {

template <class T>
class EventSender {
 public:
  explicit EventSender(std::vector<std::shared_ptr<Handler<T>>> handlers,
                       const util::Clock& clock = util::SystemClock())
      : handlers_(std::move(handlers)), clock_(clock) {}

  // Sends to every present handler; the handlers' errors joined, none when all succeeded.
  util::Error Send(const T& data, util::TimePoint timestamp) {
    std::lock_guard lock(mu_);
    std::vector<util::Error> errors;
    for (const auto& handler : handlers_) {
      if (!handler) continue;
      if (util::Error err = handler->Handle(data, timestamp)) errors.push_back(std::move(err));
    }
    return util::Join(std::move(errors));
  }

  // Send with the current time.
  util::Error SendNow(const T& data) { return Send(data, clock_.Now()); }

 private:
  const std::vector<std::shared_ptr<Handler<T>>> handlers_;  // fixed at construction
  const util::Clock& clock_;
  std::mutex mu_;  // serialises Send
};

template <class T>
std::unique_ptr<EventSender<T>> NewEventSender(std::vector<std::shared_ptr<Handler<T>>> handlers) {
  return std::make_unique<EventSender<T>>(std::move(handlers));
}

}  // namespace quarion::sender
