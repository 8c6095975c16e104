// Splitter copies every value that arrives on one input queue to each of its output queues, in
// the order the outputs were connected, so that several consumers see the same stream. The
// service runs one, "Nearstop", over the near-stop measurements: its input is the queue the DIO2
// receiver fills, its outputs the queues of the GNSS stream and of the near-stop stream.
//
// Ownership: the creator makes, sizes and keeps the queues; the splitter only borrows them and
// never closes one, so they must outlive it. The splitter owns its task: Stop (or destruction)
// ends it and waits for it, after which the splitter touches no queue.
//
// Concurrency: one task per started splitter reads the input. `mu_` guards the outputs and is held
// for the whole fan-out of one value, so SetOutput and GetOutputs wait while a send is blocked on
// a full output. A full output blocks every output behind it and the input; connect an output only
// while a reader of it runs. Every send waits while its output is full, without a time-out, until
// Stop: a value blocked in the fan-out when Stop comes is not delivered to the remaining outputs
// (their readers have stopped by then), which lets shutdown finish.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "util/bounded_queue.h"
#include "util/error.h"
#include "util/result.h"

namespace quarion::pipeline {

// The package logger (field "package" = "pipeline").
inline const logging::Entry& PackageLogger() {
  static const logging::Entry logger = logging::Entry().WithField("package", "pipeline");
  return logger;
}

inline const util::Error kErrEmptyName = util::Error::New("name cannot be an empty string");
inline const util::Error kErrNoInput = util::Error::New("input channel cannot be nil");

template <class T>
class Splitter {
 public:
  using Queue = util::BoundedQueue<T>;

  Splitter(const Splitter&) = delete;
  Splitter& operator=(const Splitter&) = delete;
  ~Splitter() { Halt(); }

  // Sets the input queue; always succeeds.
  util::Error SetInput(Queue* input) {
    std::lock_guard lock(mu_);
    input_ = input;
    return {};
  }
  Queue* GetInput() const {
    std::lock_guard lock(mu_);
    return input_;
  }

  // Appends the outputs in the given order; always succeeds.
  template <class... Q>
  util::Error SetOutput(Q*... outputs) {
    std::lock_guard lock(mu_);
    (outputs_.push_back(outputs), ...);
    return {};
  }
  std::vector<Queue*> GetOutputs() const {
    std::lock_guard lock(mu_);
    return outputs_;
  }

  // Starts the splitter task. Without an input: "input channel cannot be nil". A second call
  // does nothing.
  util::Error Start() {
    Queue* input = GetInput();
    if (input == nullptr) return kErrNoInput;
    if (task_.joinable()) return {};
    PackageLogger().Infof("Starting splitter %s", name_.c_str());
    task_ = std::jthread([this, input](std::stop_token) { Run(input); });
    return {};
  }

  // Raises the splitter's own cancellation signal and waits for its task to end. The value in
  // hand is finished first unless an output is full. Safe to call more than once.
  void Stop() {
    PackageLogger().Infof("Stopping splitter %s", name_.c_str());
    Halt();
  }

  const std::string& GetName() const { return name_; }

 private:
  template <class U>
  friend util::Result<std::unique_ptr<Splitter<U>>> NewSplitter(std::string name);

  explicit Splitter(std::string name) : name_(std::move(name)) {}

  void Run(Queue* input) {
    std::stop_token stop = stop_.get_token();
    while (true) {
      std::optional<T> value = input->Pop(stop);
      if (!value) return;
      std::lock_guard lock(mu_);
      for (Queue* out : outputs_) {
        if (!out->Push(*value, stop)) return;
      }
    }
  }

  void Halt() {
    stop_.request_stop();
    if (task_.joinable()) task_.join();
  }

  const std::string name_;
  mutable std::mutex mu_;      // guards input_ and outputs_; held during one value's fan-out
  Queue* input_ = nullptr;
  std::vector<Queue*> outputs_;
  std::stop_source stop_;      // the splitter's own cancellation, independent of the service's
  std::jthread task_;
};

// A splitter named `name`, with no input and no outputs. "" gives "name cannot be an empty string".
template <class T>
util::Result<std::unique_ptr<Splitter<T>>> NewSplitter(std::string name) {
  if (name.empty()) return kErrEmptyName;
  return std::unique_ptr<Splitter<T>>(new Splitter<T>(std::move(name)));
}

}  // namespace quarion::pipeline
