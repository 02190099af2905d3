// Tracing of the stack's steps on standard error, switched on by VC_RTC_DEBUG=1.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vc::rtc {

inline bool debugOn() {
  static const bool on = getenv("VC_RTC_DEBUG") != nullptr;
  return on;
}

}  // namespace vc::rtc

#define RTC_DEBUG(...)                                          \
  do {                                                          \
    if (::vc::rtc::debugOn()) fprintf(stderr, "[rtc] " __VA_ARGS__); \
  } while (0)
