// Result<T>: a value or the Error that kept it from being made, the C++ form of Go's (value, err).
// Not thread-safe by itself; copy or move it like the value it holds.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "util/error.h"

namespace quarion::util {

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design, like returning a value
  Result(Error err) : v_(std::move(err)) { assert(std::get<Error>(v_)); }  // NOLINT

  bool ok() const { return std::holds_alternative<T>(v_); }
  // The value; only when ok().
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  // The error; no error when ok().
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quarion::util
