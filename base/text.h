// Text helpers with the exact outputs the engine prints: printf-style formatting with
// the verbs %v, %s, %d, %q, %x, %f, %g, %t and %w, the compact duration text, double-quoted
// escaped strings, and RFC 3339 times with nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/errors.h"

namespace vc {

// Durations are signed 64-bit nanosecond counts.
using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// "0s", "1ns", "1.5µs", "250ms", "1.5s", "1m0s", "2h0m0s".
std::string durationText(Duration d);

// Reads a duration text such as "300ms", "1.5h" or "2h45m" (units ns, us, µs, ms, s, m, h;
// "0" alone needs none). nullopt for anything else, including overflow.
std::optional<Duration> parseDuration(std::string_view s);

// A double-quoted string with Go-style escapes ("a\tb", "\x00", "\u00a0").
std::string quote(std::string_view s);

// Text that someone else chose (a peer, a client, a server), made safe to print inside one log
// line: C0 and C1 controls and DEL become \n, \r, \t, \x1b, \u0085; the line and paragraph
// separators, direction and zero-width marks become \u2028, \u202e, ...; bytes that are not
// UTF-8 become \xff. Everything else, backslashes included, stays as it is, so escaping twice
// changes nothing.
std::string escapeControl(std::string_view s);

// True when s holds a C0 control character (CR, LF, NUL, ...), DEL or a C1 control.
bool hasControl(std::string_view s);

// A wall-clock instant with nanoseconds; the default value is the zero time, which
// prints as 0001-01-01T00:00:00Z.
class Time {
 public:
  using clock = std::chrono::system_clock;
  Time() = default;
  static Time now();
  static Time fromUnixNano(int64_t ns);
  bool isZero() const { return !set_; }
  int64_t unixNano() const { return ns_; }
  // RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, in the local
  // offset ("Z" when the offset is zero).
  std::string rfc3339() const;
  // The same text in UTC.
  std::string rfc3339UTC() const;
  Duration since(Time earlier) const { return Duration(ns_ - earlier.ns_); }
  Time add(Duration d) const { return fromUnixNano(ns_ + d.count()); }
  friend bool operator==(const Time& a, const Time& b) { return a.set_ == b.set_ && a.ns_ == b.ns_; }
  friend bool operator<(const Time& a, const Time& b) {
    if (a.set_ != b.set_) return !a.set_;
    return a.ns_ < b.ns_;
  }

 private:
  bool set_ = false;
  int64_t ns_ = 0;
};

// Parses an RFC 3339 time (with or without fraction; "Z" or an offset).
std::optional<Time> parseRFC3339(std::string_view s);

// One argument of strf/errorf, captured by value or by view for the call's duration.
struct FmtArg {
  struct Custom {
    const void* p;
    std::string (*text)(const void*);
  };
  std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string_view, Error,
               Duration, Time, Custom>
      v;

  FmtArg(bool b) : v(b) {}
  FmtArg(char c) : v(int64_t(c)) {}
  template <class I>
    requires(std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, char> &&
             !std::is_same_v<I, bool>)
  FmtArg(I i) : v(int64_t(i)) {}
  template <class I>
    requires(std::is_integral_v<I> && std::is_unsigned_v<I> && !std::is_same_v<I, bool>)
  FmtArg(I i) : v(uint64_t(i)) {}
  template <class E>
    requires std::is_enum_v<E>
  FmtArg(E e) : v(int64_t(e)) {}
  FmtArg(double d) : v(d) {}
  FmtArg(float d) : v(double(d)) {}
  FmtArg(const char* s) : v(std::string_view(s ? s : "<nil>")) {}
  FmtArg(std::string_view s) : v(s) {}
  FmtArg(const std::string& s) : v(std::string_view(s)) {}
  FmtArg(const Error& e) : v(e) {}
  FmtArg(Duration d) : v(d) {}
  template <class R, class P>
    requires(!std::is_same_v<std::chrono::duration<R, P>, Duration>)
  FmtArg(std::chrono::duration<R, P> d) : v(std::chrono::duration_cast<Duration>(d)) {}
  FmtArg(Time t) : v(t) {}
  // Any type with a String() member prints through it.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  FmtArg(const T& t)
      : v(Custom{&t, [](const void* p) { return std::string(static_cast<const T*>(p)->String()); }}) {}
};

namespace detail {
std::string vformat(std::string_view format, const FmtArg* args, size_t n, Error* wrapped, bool escape = false);
}

// printf-style formatting with Go's verbs. "%w" prints an error's message.
template <class... A>
std::string strf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  return detail::vformat(format, list, sizeof...(A), nullptr);
}

// strf for log lines: every string, error and String() argument printed with %s, %v or %w
// passes through escapeControl, so that no argument can end the line or forge another one;
// %q quotes as strf does. Line breaks written in the format itself stay.
template <class... A>
std::string logText(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  return detail::vformat(format, list, sizeof...(A), nullptr, true);
}

// An error whose message is strf(format, args...); the argument printed by "%w" (the
// first, when there are several) becomes the wrapped cause.
template <class... A>
Error errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  Error cause;
  std::string text = detail::vformat(format, list, sizeof...(A), &cause);
  if (cause) return wrapText(std::move(text), cause);
  return newError(std::move(text));
}

// Trims ASCII white space at both ends.
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);

}  // namespace vc
