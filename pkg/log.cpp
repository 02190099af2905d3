#include "pkg/log.h"

#include "pkg/app.h"
#include "base/text.h"

namespace vc {

std::string LogLevel::String() const {
  switch (v) {
    case LevelError: return "error";
    case LevelWarn: return "warn";
    case LevelInfo: return "info";
    case LevelDebug: return "debug";
    default: return strf("LogLevel(%d)", v);
  }
}

std::string_view levelPrefix(int level) {
  switch (level) {
    case LevelError: return "[ERROR] ";
    case LevelWarn: return "[WARN] ";
    case LevelDebug: return "[DEBUG] ";
    default: return "";
  }
}

std::pair<LogLevel, Error> ParseLogLevel(std::string_view text) {
  std::string t = toLower(trimSpace(text));
  if (t.empty() || t == "info") return {LogLevel(LevelInfo), Error()};
  if (t == "warn" || t == "warning") return {LogLevel(LevelWarn), Error()};
  if (t == "debug") return {LogLevel(LevelDebug), Error()};
  if (t == "error") return {LogLevel(LevelError), Error()};
  return {LogLevel(0), errorf("unknown log level %q (want error, warn, info or debug)", text)};
}

void App::emitLog(int level, std::string text) const {
  auto cb = CoreCallback;
  if (!cb) return;
  std::string line(levelPrefix(level));
  // Last line of defence for text from the network that reached a format unescaped: every
  // control character but the line feed (which only a format itself may write, as the banner
  // does) and the tab is escaped, so that no carriage return, terminal escape sequence or
  // Unicode line separator gets through.
  for (size_t pos = 0;;) {
    size_t nl = text.find_first_of("\n\t", pos);
    line += escapeControl(std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    line += text[nl];
    pos = nl + 1;
  }
  cb->Log(line);
}

}  // namespace vc
