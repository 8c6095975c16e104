// Error values for the service: an operation returns an Error next to its result instead of
// throwing. A default-constructed Error means "no error". An error may wrap one cause (the cause
// stays reachable, as with Go's "%w") or join several; `Is` finds a sentinel anywhere in that tree.
// Errors are immutable and cheap to copy; they may be shared between threads freely.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quarion::util {

class Error {
 public:
  Error() = default;

  // A new error with the given text and no cause. Each call makes a distinct identity, so a
  // sentinel is a named constant compared with `Is`.
  static Error New(std::string text);

  // True when this is an error.
  explicit operator bool() const { return impl_ != nullptr; }

  // The whole text, causes included ("" for no error).
  const std::string& Text() const;

  // The wrapped cause, or no error.
  Error Cause() const;

  // The joined errors (empty unless made by Join).
  const std::vector<Error>& Joined() const;

  // Same identity: both no error, or the same error value.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
    std::vector<Error> joined;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  friend Error Wrap(const Error& cause, std::string context);
  friend Error WrapText(const Error& cause, std::string full_text);
  friend Error Join(std::vector<Error> errors);

  std::shared_ptr<const Impl> impl_;
};

// "context: <cause text>", with the cause reachable. No cause gives no error.
Error Wrap(const Error& cause, std::string context);

// An error whose whole text the caller built (the cause's text is usually part of it), with the
// cause reachable. No cause gives no error.
Error WrapText(const Error& cause, std::string full_text);

// Joins several errors into one whose text is their texts separated by "\n". Absent errors are
// skipped; none left gives no error, one left gives that error itself.
Error Join(std::vector<Error> errors);

// True when `target` is `err` or is reachable from it through causes and joined errors.
bool Is(const Error& err, const Error& target);

}  // namespace quarion::util
