// The "status" channel lines a peer sends: each input is what arrives on the channel, cut into
// lines the way the status reader cuts them (at LF, one CR before it dropped), and handled by
// the session of a client (first byte even) or of a host (odd). The second byte sends that many
// pings (mod 80) first, so that pongs can match outstanding ones.
//
// Besides memory errors and hangs: every reply is exactly the one the line protocol gives
// (fields split at ASCII blanks; "ping x ..." -> "pong x", a bare "ping" -> "pong" from a
// host only, anything else -> nothing); no more than 64 pings are remembered; the round-trip
// figures never go negative.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "pkg/app.h"
#include "pkg/heartbeat.h"
#include "pkg/session.h"

using namespace vc;

namespace {

struct sessionOf {
  App app;
  std::shared_ptr<Config> cfg;
  std::shared_ptr<session> s;
  explicit sessionOf(const std::string& mode) {
    app.STUNURLs = std::vector<std::string>{};
    app.iceLoopbackOnly = true;
    cfg = app.buildConfigs(mode, "me", "you", "127.0.0.1:9", "", "http://127.0.0.1:1", 1, "client")[0];
    auto [made, err] = newSession(Context(), *cfg, "0123456789abcdef");
    if (err) std::abort();
    s = made;
  }
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string expected(std::string_view line, bool host) {
  std::vector<std::string_view> f;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && blank(line[i])) i++;
    size_t b = i;
    while (i < line.size() && !blank(line[i])) i++;
    if (i > b) f.push_back(line.substr(b, i - b));
  }
  if (f.empty() || f[0] != "ping") return "";
  if (f.size() >= 2) return "pong " + std::string(f[1]) + "\n";
  return host ? "pong\n" : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sessionOf* client = new sessionOf("client");
  static sessionOf* host = new sessionOf("host");
  if (size < 2 || size > 200000) return 0;
  bool isHost = data[0] & 1;
  session& s = *(isHost ? host : client)->s;
  {
    std::lock_guard<std::mutex> l(s.hb.mu);
    s.hb.seq = 0;
    s.hb.sent.clear();
    s.hb.lastPing.reset();
  }
  for (int i = 0; i < data[1] % 80; i++) (void)s.nextPing();
  if (data[1] & 0x80) {
    std::lock_guard<std::mutex> l(s.hb.mu);
    s.hb.lastPing = std::chrono::steady_clock::now();
  }

  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  size_t start = 0;
  while (start <= in.size()) {
    size_t nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.size() + 1 > 65536) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string got = s.handleStatusLine(line);
    std::string want = expected(line, isHost);
    if (got != want) {
      std::fprintf(stderr, "property violated: reply %s to the line %.*s (%s) is not %s\n", got.c_str(),
                   int(std::min<size_t>(line.size(), 200)), line.data(), isHost ? "host" : "client", want.c_str());
      std::abort();
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  {
    std::lock_guard<std::mutex> l(s.hb.mu);
    if (s.hb.sent.size() > heartbeatState::maxSent) {
      std::fprintf(stderr, "property violated: %zu pings remembered\n", s.hb.sent.size());
      std::abort();
    }
  }
  auto r = s.rtt.snapshot();
  if (r.samples < 0 || r.smoothed.count() < 0 || r.variance.count() < 0 || r.min.count() < 0 || r.last.count() < 0) {
    std::fprintf(stderr, "property violated: negative round-trip figures\n");
    std::abort();
  }
  return 0;
}
