// Log levels of the engine and the level filter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace vc {

// 1 error, 2 warn, 3 info, 4 debug; 0 (unset) acts as info.
struct LogLevel {
  int64_t v = 0;
  constexpr LogLevel() = default;
  constexpr LogLevel(int64_t x) : v(x) {}
  constexpr operator int64_t() const { return v; }
  // "error", "warn", "info", "debug", or "LogLevel(%d)".
  std::string String() const;
};

inline constexpr int LevelError = 1;
inline constexpr int LevelWarn = 2;
inline constexpr int LevelInfo = 3;
inline constexpr int LevelDebug = 4;

// The most verbose level that passes: the level itself, or info for 0.
inline int64_t logThreshold(LogLevel l) { return l.v == 0 ? LevelInfo : l.v; }

// The prefix of a line at the given level ("[ERROR] ", "[WARN] ", "[DEBUG] ", none for info).
std::string_view levelPrefix(int level);

// Reads a level name: "", "info", "warn"/"warning", "debug", "error" (trimmed, any case).
std::pair<LogLevel, Error> ParseLogLevel(std::string_view text);

}  // namespace vc
