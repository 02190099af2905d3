// varnel-signal: the signaling server. With no arguments it listens on 127.0.0.1:8765, keeps
// mailboxes in memory and accepts every request (no tokens).
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cmd/signaling-server/server.h"
#include "cmd/signaling-server/store.h"

namespace {

// Printed to stdout by -h and to stderr after an unknown flag; the flag loop below is what
// actually decides which flags exist.
const char* kUsage = R"(usage: varnel-signal [flags]

The signaling server: one mailbox per endpoint id. POST /send queues a payload for "to";
GET /receive?id= long-polls for the oldest one (204 when none arrives in time).

Flags:
  -listen ADDR           address to listen on (default 127.0.0.1:8765)
  -tokens FILE           bearer tokens, one per line, optionally followed by the ids
                         (or base ids) the token may use; without it the server is open
  -admin-token-file FILE token for POST /admin/revoke?id= and /admin/unrevoke?id=
                         (or the environment variable VARNEL_SIGNAL_ADMIN_TOKEN);
                         without one the admin endpoints are off
  -hold DURATION         how long a receive is held open (default 25s)
  -ttl DURATION          undelivered payloads expire after this (default 60s)
  -mailbox-max N         payloads one mailbox may hold (default 256)
  -mailbox-bytes N       bytes one mailbox may hold (default 4194304)
  -max-body N            largest request body in bytes (default 262144)
  -max-memory N          bytes of mailbox state: queued payloads, mailboxes and the
                         contacts kept for revocations (default 268435456)
  -max-conns N           open connections; beyond it new ones get a short 503 at once
                         (default 20000, lowered to fit the open-file limit)
  -max-body-in-flight N  bytes of request bodies being received at once; beyond it
                         requests get 503 before their body is read (default 33554432)
  -header-timeout DUR    time for a request head to arrive (default 5s)
  -idle-timeout DUR      time a kept-alive connection may stay silent (default 30s)
  -body-timeout DUR      time for a request body to arrive (default 10s)
  -turn-secret-file FILE secret shared with the TURN server (its static-auth-secret);
                         turns on GET /turn-credentials?id= (404 without it)
  -turn-url URL          TURN URL handed out with the credentials (repeatable)
  -turn-ttl DURATION     lifetime of handed-out TURN credentials (default 1h)
  -redis URL             keep mailboxes, revocations, contacts, reports and the agent
                         state in Redis (redis://[:password@]host[:port][/db]) so that
                         any number of instances with the same URL serve one mailbox
                         space and one control plane; without it they are kept in this
                         process's memory
  -redis-password-file FILE  password for Redis (or the environment variable
                         VARNEL_SIGNAL_REDIS_PASSWORD); keeps it out of the URL, which
                         the process list shows
  -redis-prefix TEXT     prefix of every Redis key and channel (default varnel:)
  -report-ttl DURATION   stored reports (POST /report?id=) are forgotten after this
                         (default 30m); the admin token reads them on GET
                         /admin/reports (JSON) and /admin/reports/metrics (Prometheus)
  -report-max N          ids whose latest report is kept (default 10000)
  -agent-state FILE      the agent state document that host agents long-poll on
                         GET /agent/state; reloaded when the file changes
  -agent-state-api       let the admin token replace the agent state
                         (PUT /admin/agent/state) instead of or besides the file
  -agent-tokens FILE     tokens host agents present, one per line; required for
                         /agent/state unless the server takes no tokens at all
  -v                     log every request
  -h                     show this help
)";

// Accepts a number followed by exactly one unit (ms, s, m or h) and stores it as nanoseconds. For
// example, "1.5m" gives v=1.5 and unit "m", so 1.5*60e9 = 9e10 ns, which is 90 s. A bare "25" has
// an empty unit and fails.
bool parseDuration(const std::string& s, vcsig::Duration& out) {
  size_t i = 0;
  double v = 0;
  try {
    // stod reports in i how many characters the number used, so the unit is whatever follows it;
    // text with no leading number throws and is rejected.
    v = std::stod(s, &i);
  } catch (...) {
    return false;
  }
  std::string unit = s.substr(i);
  double mult;
  if (unit == "ms") mult = 1e6;
  else if (unit == "s") mult = 1e9;
  else if (unit == "m") mult = 60e9;
  else if (unit == "h") mult = 3600e9;
  else return false;
  // Zero and negative durations are refused, so every hold, TTL and time-out given on the command
  // line is positive.
  if (v <= 0) return false;
  // The conversion truncates toward zero: "0.5ms" becomes 500000 ns.
  out = vcsig::Duration(int64_t(v * mult));
  return true;
}

// The whole text must be the number. A suffix such as "10k" leaves i short of the string's size
// and fails, and zero fails as well, so every size limit set here is at least 1.
bool parseSize(const std::string& s, size_t& out) {
  try {
    size_t i = 0;
    unsigned long long v = std::stoull(s, &i);
    if (i != s.size() || v == 0) return false;
    out = size_t(v);
    return true;
  } catch (...) {
    return false;
  }
}

// Returns the first line that is not blank, with spaces, tabs and CR trimmed from both ends. An
// unreadable or all-blank file gives an empty string, which the callers report as holding no token
// or password. For example, " \n  abc \r\n" gives "abc".
std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    auto e = line.find_last_not_of(" \t\r");
    return line.substr(b, e - b + 1);
  }
  return std::string();
}

// Raises the soft open-file limit to the hard one and ignores any failure. Server::start later
// lowers the connection limit to fit the soft limit (the limit minus 64 once it exceeds 128), so
// raising it first lets more connections fit.
void raiseFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

// Parses every flag first, then reads the token, secret and password files and the environment,
// then starts the server and runs the loop until SIGINT or SIGTERM. Exit code 2 means a usage
// error and 1 means a file or startup failure.
int main(int argc, char** argv) {
  vcsig::Options opts;
  std::string tokensPath, adminPath, turnSecretPath, agentTokensPath, redisPasswordPath;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // "--flag" is turned into "-flag", so both spellings match the same names below.
    if (a.rfind("--", 0) == 0) a = a.substr(1);
    std::string val;
    bool hasVal = false;
    // "-flag=value" carries its value inline; hasVal then keeps need() from taking the next
    // argument. For example, "--hold=10s" gives a="-hold" and val="10s".
    if (auto eq = a.find('='); eq != std::string::npos) {
      val = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasVal = true;
    }
    // Takes the next argument as the value and advances i past it, so the loop does not read that
    // argument as a flag.
    auto need = [&]() -> bool {
      if (hasVal) return true;
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: %s\n", a.c_str());
        return false;
      }
      val = argv[++i];
      return true;
    };
    // Returns exit code 2, which the callers return from main straight away.
    auto bad = [&]() {
      std::fprintf(stderr, "invalid value %s for flag %s\n", val.c_str(), a.c_str());
      return 2;
    };
    // Help is printed and the program exits with 0 before any later flag is looked at.
    if (a == "-h" || a == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-v") {
      opts.verbose = true;
    } else if (a == "-redis") {
      if (!need()) return 2;
      opts.redisURL = val;
    } else if (a == "-redis-password-file") {
      if (!need()) return 2;
      redisPasswordPath = val;
    } else if (a == "-redis-prefix") {
      if (!need()) return 2;
      // An empty prefix is refused, so every Redis key and channel carries some prefix.
      if (val.empty()) return bad();
      opts.redisPrefix = val;
    } else if (a == "-report-ttl") {
      if (!need()) return 2;
      if (!parseDuration(val, opts.control.reportTTL)) return bad();
    } else if (a == "-report-max") {
      if (!need()) return 2;
      if (!parseSize(val, opts.control.reportMaxCount)) return bad();
    } else if (a == "-agent-state") {
      if (!need()) return 2;
      opts.control.agentStateFile = val;
    } else if (a == "-agent-state-api") {
      // A value given with "=" to this flag or to -v is split off and ignored.
      opts.control.agentStateAPI = true;
    } else if (a == "-agent-tokens") {
      if (!need()) return 2;
      agentTokensPath = val;
    } else if (a == "-listen") {
      if (!need()) return 2;
      opts.listen = val;
    } else if (a == "-tokens") {
      if (!need()) return 2;
      tokensPath = val;
    } else if (a == "-admin-token-file") {
      if (!need()) return 2;
      adminPath = val;
    } else if (a == "-turn-secret-file") {
      if (!need()) return 2;
      turnSecretPath = val;
    } else if (a == "-turn-url") {
      if (!need()) return 2;
      // Repeatable: each occurrence appends another URL.
      opts.turn.urls.push_back(val);
    } else if (a == "-turn-ttl") {
      if (!need()) return 2;
      vcsig::Duration d;
      // The value is cast down to whole seconds, so anything under 1 s would become 0. For
      // example, "500ms" is refused here instead of yielding a zero TTL.
      if (!parseDuration(val, d) || d < std::chrono::seconds(1)) return bad();
      opts.turn.ttl = std::chrono::duration_cast<std::chrono::seconds>(d);
    } else if (a == "-hold") {
      if (!need()) return 2;
      if (!parseDuration(val, opts.hold)) return bad();
    } else if (a == "-ttl") {
      if (!need()) return 2;
      if (!parseDuration(val, opts.ttl)) return bad();
    } else if (a == "-mailbox-max") {
      if (!need()) return 2;
      if (!parseSize(val, opts.mailboxMaxMessages)) return bad();
    } else if (a == "-mailbox-bytes") {
      if (!need()) return 2;
      if (!parseSize(val, opts.mailboxMaxBytes)) return bad();
    } else if (a == "-max-body") {
      if (!need()) return 2;
      if (!parseSize(val, opts.maxBody)) return bad();
    } else if (a == "-max-memory") {
      if (!need()) return 2;
      if (!parseSize(val, opts.maxTotalBytes)) return bad();
    } else if (a == "-max-conns") {
      if (!need()) return 2;
      if (!parseSize(val, opts.maxConnections)) return bad();
    } else if (a == "-max-body-in-flight") {
      if (!need()) return 2;
      if (!parseSize(val, opts.maxBodyBytesInFlight)) return bad();
    } else if (a == "-header-timeout") {
      if (!need()) return 2;
      if (!parseDuration(val, opts.headerTimeout)) return bad();
    } else if (a == "-idle-timeout") {
      if (!need()) return 2;
      if (!parseDuration(val, opts.idleTimeout)) return bad();
    } else if (a == "-body-timeout") {
      if (!need()) return 2;
      if (!parseDuration(val, opts.bodyTimeout)) return bad();
    } else {
      std::fprintf(stderr, "unknown flag: %s\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // Files are read only after all flags are parsed, so flag order does not matter. A token file
  // with no token is an error rather than silently leaving the server open.
  if (!tokensPath.empty()) {
    std::string err;
    auto toks = vcsig::readTokenFile(tokensPath, err);
    if (!toks) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    if (toks->empty()) {
      std::fprintf(stderr, "token file %s holds no token\n", tokensPath.c_str());
      return 1;
    }
    opts.tokens = std::move(*toks);
  }
  // Only the first word of each line is kept; any ids after an agent token are dropped.
  if (!agentTokensPath.empty()) {
    std::string err;
    auto toks = vcsig::readTokenFile(agentTokensPath, err);
    if (!toks || toks->empty()) {
      // A null result means the file could not be read, and err says why; otherwise the file was
      // readable but empty.
      std::fprintf(stderr, "%s\n", toks ? ("agent token file " + agentTokensPath + " holds no token").c_str() : err.c_str());
      return 1;
    }
    for (auto& t : *toks) opts.control.agentTokens.push_back(t.token);
  }
  // A token file takes precedence; the environment variable is used only when no file was given,
  // and an empty value counts as unset.
  if (!adminPath.empty()) {
    opts.adminToken = readFirstLine(adminPath);
    if (opts.adminToken.empty()) {
      std::fprintf(stderr, "admin token file %s holds no token\n", adminPath.c_str());
      return 1;
    }
  } else if (const char* env = std::getenv("VARNEL_SIGNAL_ADMIN_TOKEN"); env && *env) {
    opts.adminToken = env;
  }

  if (!redisPasswordPath.empty()) {
    opts.redisPassword = readFirstLine(redisPasswordPath);
    if (opts.redisPassword.empty()) {
      std::fprintf(stderr, "Redis password file %s holds no password\n", redisPasswordPath.c_str());
      return 1;
    }
  } else if (const char* env = std::getenv("VARNEL_SIGNAL_REDIS_PASSWORD"); env && *env) {
    opts.redisPassword = env;
  }
  // A password is refused without a URL, whether it came from a file or from the environment.
  if (!opts.redisPassword.empty() && opts.redisURL.empty()) {
    std::fprintf(stderr, "a Redis password without -redis URL\n");
    return 2;
  }

  // Filled by readTurnSecretFile but logged only after the listener is up, and only when TURN is
  // enabled.
  std::string turnWarning;
  if (!turnSecretPath.empty()) {
    std::string err;
    auto secret = vcsig::readTurnSecretFile(turnSecretPath, err, turnWarning);
    if (!secret) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    opts.turn.secret = std::move(*secret);
  }
  // Runs whether or not a secret was loaded; any non-empty text is treated as a usage error.
  if (std::string err = vcsig::checkTurnOptions(opts.turn); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }

  // This must come before srv.start(), which sizes the connection limit from the soft limit in
  // force at that time.
  raiseFileLimit();
  // A concurrency hint of 1 is given, and this thread alone runs the loop, so the server, the
  // store and the signal handler all run on the same thread.
  boost::asio::io_context ioc(1);
  vcsig::Server srv(ioc, opts);
  using vcsig::logLine;
  // start() binds the listener, makes the store, starts the control plane and spawns the accept
  // loop; on failure it returns a non-empty error text.
  if (std::string err = srv.start(); !err.empty()) {
    logLine("ERROR", err);
    return 1;
  }
  // Formats durations for the log: whole seconds appear as "25s", anything else in milliseconds,
  // so 1500 ms appears as "1500ms".
  auto secs = [](vcsig::Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  };
  // The port comes from the bound socket, so a listen address with port 0 is logged with the port
  // actually chosen.
  logLine("INFO", "varnel-signal listening on " + opts.listen + " (port " + std::to_string(srv.port()) + "), hold " +
                      secs(opts.hold) + ", ttl " + secs(opts.ttl) + ", " + srv.storeDescription());
  if (opts.tokens.empty()) {
    logLine("WARN",
            "*** NO TOKENS CONFIGURED: this server is OPEN; anyone who reaches it can read and write every "
            "mailbox. Use -tokens FILE. ***");
  } else {
    logLine("INFO", std::to_string(opts.tokens.size()) + " token(s) loaded");
  }
  if (opts.adminToken.empty()) logLine("INFO", "admin endpoints off (no admin token)");
  // Any '@' in the URL is taken as a sign that it holds a password.
  if (opts.redisURL.find('@') != std::string::npos)
    logLine("WARN", "the -redis URL carries a password, which the process list shows to every user of this "
                    "machine: use -redis-password-file FILE");
  if (opts.turn.enabled()) {
    logLine("INFO", "TURN credentials for " + std::to_string(opts.turn.urls.size()) + " URL(s), valid " +
                        std::to_string(opts.turn.ttl.count()) + "s");
    if (!turnWarning.empty()) logLine("WARN", turnWarning);
    if (opts.tokens.empty())
      logLine("WARN", "TURN credentials are handed to anyone who asks (no tokens): the TURN relay is open to them");
  }

  // The handler runs on the loop thread. It treats a cancelled wait (ec set) as no signal, so only
  // a delivered signal leads to srv.shutdown().
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    logLine("INFO", std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + " received, shutting down");
    srv.shutdown();
  });
  // Returns once no work is left: after shutdown has closed the acceptor, answered the held
  // receives and stopped the store, which happens when the last connection closes.
  ioc.run();
  logLine("INFO", "stopped");
  return 0;
}
