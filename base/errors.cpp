/*
 * Implements the Error handle's chain walking and the three private error kinds behind newError,
 * wrap, wrapText and timeoutError. Error forwards unwrap() and timeout() to the ErrorBase it
 * holds, and an empty handle answers as success, with no cause and no time-out. A wrapped error
 * takes timeout() from its cause, so a time-out deep in a chain still reports as one.
 */
#include "base/errors.h"

namespace vc {

Error ErrorBase::unwrap() const { return Error(); }
bool ErrorBase::timeout() const { return false; }

Error Error::unwrap() const { return p_ ? p_->unwrap() : Error(); }
bool Error::timeout() const { return p_ && p_->timeout(); }

namespace {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string m) : msg_(std::move(m)) {}
  std::string message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrappedText final : public ErrorBase {
 public:
  WrappedText(std::string m, Error cause) : msg_(std::move(m)), cause_(std::move(cause)) {}
  std::string message() const override { return msg_; }
  Error unwrap() const override { return cause_; }
  bool timeout() const override { return cause_.timeout(); }

 private:
  std::string msg_;
  Error cause_;
};

class TimeoutText final : public ErrorBase {
 public:
  explicit TimeoutText(std::string m) : msg_(std::move(m)) {}
  std::string message() const override { return msg_; }
  bool timeout() const override { return true; }

 private:
  std::string msg_;
};

}  // namespace

Error newError(std::string message) { return makeError<TextError>(std::move(message)); }

Error wrapText(std::string text, Error cause) {
  // With no cause there is nothing to wrap, so the result is a plain TextError whose unwrap() is
  // empty.
  if (!cause) return newError(std::move(text));
  return makeError<WrappedText>(std::move(text), std::move(cause));
}

Error wrap(std::string_view text, Error cause) {
  std::string t(text);
  // Example: wrap("dial", newError("refused")) gives "dial: refused", while an empty cause gives
  // just "dial".
  if (!cause) return newError(std::move(t));
  t += ": ";
  t += cause.message();
  return makeError<WrappedText>(std::move(t), std::move(cause));
}

Error timeoutError(std::string message) { return makeError<TimeoutText>(std::move(message)); }

bool is(const Error& err, const Error& target) {
  // An empty target matches only an empty err, because the loop below never visits an empty
  // handle.
  if (!target) return !err;
  for (Error e = err; e; e = e.unwrap()) {
    if (e == target) return true;
    if (auto* m = dynamic_cast<const ErrorMatcher*>(e.get()); m && m->matches(target)) return true;
  }
  return false;
}

}  // namespace vc
