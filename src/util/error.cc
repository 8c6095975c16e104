/*
 * Implements Error on a shared immutable Impl whose pointer is the error's identity. New makes a
 * fresh Impl, Wrap and WrapText link one cause, Join collects several errors, and Is walks that
 * tree depth first by comparing pointers.
 */
#include "util/error.h"

namespace quarion::util {

namespace {
// Returned by reference for the absent error, so Text and Joined allocate nothing per call.
const std::string kEmpty;
const std::vector<Error> kNoErrors;
}  // namespace

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

const std::string& Error::Text() const { return impl_ ? impl_->text : kEmpty; }

// Rewraps the stored pointer, so the cause is SameAs the error that was wrapped.
Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

const std::vector<Error>& Error::Joined() const { return impl_ ? impl_->joined : kNoErrors; }

Error WrapText(const Error& cause, std::string full_text) {
  if (!cause) return Error();
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::move(full_text);
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

Error Wrap(const Error& cause, std::string context) {
  if (!cause) return Error();
  return WrapText(cause, context + ": " + cause.Text());
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> present;
  for (auto& e : errors) {
    if (e) present.push_back(std::move(e));
  }
  if (present.empty()) return Error();
  // A single error is returned unchanged, keeping its identity for Is and SameAs.
  if (present.size() == 1) return present.front();
  auto impl = std::make_shared<Error::Impl>();
  for (size_t i = 0; i < present.size(); ++i) {
    if (i > 0) impl->text += "\n";
    impl->text += present[i].Text();
  }
  impl->joined = std::move(present);
  return Error(std::move(impl));
}

bool Is(const Error& err, const Error& target) {
  // An absent err matches only an absent target.
  if (!err) return !target;
  if (err.SameAs(target)) return true;
  for (const auto& j : err.Joined()) {
    if (Is(j, target)) return true;
  }
  Error cause = err.Cause();
  return cause ? Is(cause, target) : false;
}

}  // namespace quarion::util
