// Error values: a message, an optional wrapped cause and an optional kind.
//
// An Error is a cheap, copyable, immutable handle; the empty Error means success.
// Fixed error values are created once (newError) and compared by identity with is();
// error types derive from ErrorBase and are found in a chain with as<T>().
// wrapf() formats a message whose "%w" verb embeds the cause's text and keeps the
// cause reachable by is()/as().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vc {

class Error;

// Base of every error. Custom error types derive from it and override message()
// (and unwrap() when they wrap a cause).
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string message() const = 0;
  virtual Error unwrap() const;
  // True for errors that report themselves as a time-out (passed deadlines).
  virtual bool timeout() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> p) : p_(std::move(p)) {}

  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }
  // The error's full text ("" for success).
  std::string message() const { return p_ ? p_->message() : std::string(); }
  Error unwrap() const;
  bool timeout() const;
  const ErrorBase* get() const { return p_.get(); }
  const std::shared_ptr<const ErrorBase>& ptr() const { return p_; }

  friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }

 private:
  std::shared_ptr<const ErrorBase> p_;
};

// A plain error with a fixed message (the system's errors.New).
Error newError(std::string message);

// An error with the given text that wraps cause (cause's text is NOT appended; the
// caller's text already holds it, as "%w" formatting produces).
Error wrapText(std::string text, Error cause);

// An error whose text is "<text>: <cause text>" and which wraps cause.
Error wrap(std::string_view text, Error cause);

// An error that reports itself as a time-out ("i/o timeout" and the like).
Error timeoutError(std::string message);

// True when err or any error it wraps is target (identity), or an ErrorBase in the
// chain reports is(target) itself.
bool is(const Error& err, const Error& target);

// The first error of type T in err's chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  for (Error e = err; e; e = e.unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e.get())) return t;
  }
  return nullptr;
}

// Helper for error types with a custom identity rule (is() consults it).
class ErrorMatcher {
 public:
  virtual ~ErrorMatcher() = default;
  virtual bool matches(const Error& target) const = 0;
};

// Convenience base for typed errors that wrap a cause.
class WrappingError : public ErrorBase {
 public:
  explicit WrappingError(Error cause) : cause_(std::move(cause)) {}
  Error unwrap() const override { return cause_; }

 protected:
  Error cause_;
};

// Make an Error of a concrete type.
template <class T, class... Args>
Error makeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace vc
