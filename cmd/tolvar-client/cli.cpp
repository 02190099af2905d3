/*
 * Builds the tolvar-client flag table and reads arguments with it. Each flag has a name, a
 * placeholder, usage text, and a setter closure that parses a value and writes it into the Options
 * or the App given to the constructor. parse walks the arguments, finds each flag in the table and
 * runs its setter. finish runs once after parse: it fills the token and TURN credential from files
 * or the environment, then checks how the flags combine. usage prints the same table. Setters run
 * in argument order, so a repeated flag keeps its last value.
 */
#include "cmd/tolvar-client/cli.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "pkg/egress.h"

namespace vc::cli {

namespace {

// Accepts only a whole decimal string. from_chars rejects a leading '+' or blank, and the
// end-pointer check rejects trailing text, so "12abc" and "" fail. A value beyond int64 is a parse
// error; one inside int64 but outside the inclusive [lo, hi] is a range error. out is left
// untouched on either failure.
Error parseInt(const std::string& v, int64_t lo, int64_t hi, int64_t& out) {
  int64_t x = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), x);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) return newError("parse error");
  if (x < lo || x > hi) return errorf("value out of range (%d to %d)", lo, hi);
  out = x;
  return Error();
}

// Only these twelve spellings are accepted, so "yes" or "on" fail. out is written only on a match.
Error parseBool(const std::string& v, bool& out) {
  static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto* y : yes)
    if (v == y) return out = true, Error();
  for (auto* n : no)
    if (v == n) return out = false, Error();
  return newError("parse error");
}

// Comma-separated list; blanks around entries are trimmed and empty entries dropped.
std::vector<std::string> splitList(const std::string& v) {
  // For " a, ,b," the result is {"a","b"}. An empty string gives an empty list, which is how -stun
  // "" clears the servers.
  std::vector<std::string> out;
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ',')) {
    auto t = trimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The first line of a secret file, without surrounding blanks.
std::pair<std::string, Error> readSecretFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {"", errorf("cannot read %s", path)};
  std::string line;
  // Only the first line is read: a file that starts with a blank line is reported empty even if a
  // later line holds the secret.
  std::getline(in, line);
  auto t = std::string(trimSpace(line));
  if (t.empty()) return {"", errorf("%s is empty", path)};
  return {t, Error()};
}

// The setter holds a reference to dst, so dst must outlive the flag table. Every string is
// accepted, including an empty one.
Flag strFlag(std::string name, std::string usage, std::string& dst) {
  return Flag{std::move(name), "string", std::move(usage), [&dst](const std::string& v) {
                dst = v;
                return Error();
              }};
}

// Both bounds are inclusive. The defaults admit the whole int64 range, so only a parse error can
// fail.
Flag intFlag(std::string name, std::string usage, int64_t& dst, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX) {
  return Flag{std::move(name), "int", std::move(usage),
              [&dst, lo, hi](const std::string& v) { return parseInt(v, lo, hi, dst); }};
}

// Accepts 0 up to U's maximum and casts only after the range check, so nothing wraps. For a 16-bit
// U, 70000 is a range error and dst keeps its old value.
template <class U>
Flag uintFlag(std::string name, std::string usage, U& dst) {
  return Flag{std::move(name), "uint", std::move(usage), [&dst](const std::string& v) {
                int64_t x;
                if (Error e = parseInt(v, 0, int64_t(std::numeric_limits<U>::max()), x)) return e;
                dst = U(x);
                return Error();
              }};
}

// The upper bound of 65535 keeps the cast to uint16_t from wrapping. Each accepted value engages
// the optional, so a flag that is never given leaves nullopt, which stays distinct from an
// explicit 0.
Flag optU16Flag(std::string name, std::string usage, std::optional<uint16_t>& dst, int64_t lo = 0,
                std::string arg = "uint") {
  return Flag{std::move(name), std::move(arg), std::move(usage), [&dst, lo](const std::string& v) {
                int64_t x;
                if (Error e = parseInt(v, lo, 65535, x)) return e;
                dst = uint16_t(x);
                return Error();
              }};
}

// A port to listen on: 0 would mean "any free port", which no firewall rule can name.
Flag portFlag(std::string name, std::string usage, std::optional<uint16_t>& dst) {
  // Raises the lower bound to 1 and shows "port" as the placeholder in the usage text.
  return optU16Flag(std::move(name), std::move(usage), dst, 1, "port");
}

// When parseDuration finds no valid duration, dst is left unchanged and the hint about units is
// returned.
Flag durFlag(std::string name, std::string usage, Duration& dst) {
  return Flag{std::move(name), "duration", std::move(usage), [&dst](const std::string& v) {
                auto d = parseDuration(v);
                if (!d) return newError("parse error (use units such as 500ms, 10s, 1m30s)");
                dst = *d;
                return Error();
              }};
}

// The empty placeholder makes isBool true, so parse passes "true" when the flag comes without
// "=value".
Flag boolFlag(std::string name, std::string usage, bool& dst) {
  return Flag{std::move(name), "", std::move(usage), [&dst](const std::string& v) { return parseBool(v, dst); }};
}

// Replaces the whole list on each use instead of appending.
Flag listFlag(std::string name, std::string usage, std::vector<std::string>& dst) {
  return Flag{std::move(name), "list", std::move(usage), [&dst](const std::string& v) {
                dst = splitList(v);
                return Error();
              }};
}

}  // namespace

// Setters capture this, o_ or references to app_'s fields, so the Options and App must outlive
// this object. The order of flags_ is the order usage prints them in.
CommandLine::CommandLine(Options& o, App& app) : o_(o), app_(app) {
  App& a = app_;
  flags_ = {
      // The flags the service's panel prints.
      Flag{"m", "client|host", "endpoint role: client (local listener) or host (target)",
           [this](const std::string& v) {
             // Any other spelling, such as "Client", is refused here, so later code sees only
             // these two values.
             if (v != "client" && v != "host") return errorf("want client or host");
             o_.mode = v;
             return Error();
           }},
      strFlag("i", "own endpoint id (base id; connections add _t01, _t02, ...)", o_.id),
      strFlag("p", "peer endpoint id (base id)", o_.peer),
      strFlag("s", "signaling server base URL, e.g. https://signal.example.net", o_.sig),
      strFlag("token", "bearer token for the signaling server (prefer -token-file or $VARNEL_TOKEN)", o_.token),
      strFlag("token-file", "file whose first line is the bearer token", o_.tokenFile),
      strFlag("l", "client: TCP address to listen on, e.g. 127.0.0.1:1080", o_.listen),
      strFlag("t", "host: TCP address streams connect to, or \"proxy\" for the SOCKS5/HTTP proxy service",
              o_.target),
      intFlag("c", "parallel connections of the pair", o_.count, 1, 999),
      Flag{"offer-sender", "client|host", "which role sends the offers (both ends must agree)",
           [this](const std::string& v) {
             if (v != "client" && v != "host") return errorf("want client or host");
             o_.offerSender = v;
             return Error();
           }},
      strFlag("log-level", "error, warn, info or debug", o_.logLevel),
      boolFlag("version", "print the version and exit", o_.version),
      boolFlag("h", "show this help", o_.help),
      boolFlag("help", "show this help", o_.help),

      // Data channels and sessions.
      Flag{"datachannel-ordered", "", "ordered delivery on stream channels (default true)",
           [&a](const std::string& v) {
             // Parses into a local first, so the App field is assigned only when the value is
             // valid.
             bool b;
             if (Error e = parseBool(v, b)) return e;
             a.DatachannelOrdered = b;
             return Error();
           }},
      optU16Flag("datachannel-max-retransmits", "retransmission limit of stream channels (default 10)",
                 a.DatachannelMaxRetransmits),
      optU16Flag("datachannel-max-packet-lifetime",
                 "packet lifetime limit of stream channels in ms (only without a retransmission limit)",
                 a.DatachannelMaxPacketLifeTime),
      optU16Flag("datachannel-idle-timeout", "idle time-out of a stream in seconds (default 600)",
                 a.DatachannelIdleTimeout),
      optU16Flag("status-datachannel-timeout", "lower bound of the status channel's liveness time-out in s (default 12)",
                 a.StatusDatachannelTimeout),
      durFlag("handshake-timeout", "limit on waiting for the answer and for ICE (default 60s)", a.HandshakeTimeout),
      durFlag("datachannel-open-timeout", "limit on opening one stream channel (default 5s)",
              a.DataChannelOpenTimeout),
      durFlag("live-session-wait", "wait for a live session for an accepted connection (default 5s)",
              a.LiveSessionWait),
      uintFlag("buffered-amount-high", "send backlog in bytes at which a session ranks behind others (default 1048576)",
               a.BufferedAmountHigh),

      // ICE.
      Flag{"stun", "list", "STUN servers, comma-separated; \"\" for none (default: the built-in public server)",
           [&a](const std::string& v) {
             // Replaces the built-in default even with an empty list.
             a.STUNURLs = splitList(v);
             return Error();
           }},
      listFlag("turn-urls", "URLs of a fixed TURN server, comma-separated", a.TurnURLs),
      strFlag("turn-username", "user name for -turn-urls", a.TurnUsername),
      strFlag("turn-credential", "credential for -turn-urls (prefer -turn-credential-file or $VARNEL_TURN_CREDENTIAL)",
              a.TurnCredential),
      strFlag("turn-credential-file", "file whose first line is the TURN credential", o_.turnCredentialFile),
      portFlag("ice-tcp-port",
               "port of the shared ICE-TCP listener; every peer connection also offers ICE over TCP on it "
               "(default: no ICE-TCP)",
               a.ICETCPPort),
      portFlag("ice-udp-port",
               "one UDP port shared by all peer connections, for hosts behind a firewall (default: each peer "
               "connection uses ports of its own)",
               a.ICEUDPPort),
      listFlag("ice-exclude-ips", "addresses and networks never used for ICE candidates, comma-separated",
               a.ICEExcludeIPs),
      durFlag("ice-disconnected-timeout", "ICE disconnected time-out (default 5s)", a.ICEDisconnectedTimeout),
      durFlag("ice-failed-timeout", "ICE failed time-out (default 15s)", a.ICEFailedTimeout),
      durFlag("ice-keepalive-interval", "ICE keep-alive interval (default 2s)", a.ICEKeepaliveInterval),
      durFlag("ice-disconnect-grace", "wait before a disconnected session restarts ICE (default 5s)",
              a.ICEDisconnectGrace),
      durFlag("ice-restart-timeout", "limit on an ICE restart (default from the round-trip time, 6s to 10s)",
              a.ICERestartTimeout),
      durFlag("ice-connect-timeout", "time without ICE connection before gathering again (default 6s)",
              a.ICEConnectTimeout),
      Flag{"ice-loopback-only", "",
           "single-machine testing: gather loopback candidates only, never the machine's other addresses",
           [&a](const std::string& v) {
             // One flag sets two App fields together: loopback candidates are included and every
             // other address is left out.
             bool b;
             if (Error e = parseBool(v, b)) return e;
             a.includeLoopbackICE = b;
             a.iceLoopbackOnly = b;
             return Error();
           }},

      // SCTP.
      durFlag("sctp-rto-max", "SCTP maximum retransmission time-out (default 1.5s)", a.SCTPRTOMax),
      uintFlag("sctp-min-cwnd", "SCTP minimum congestion window in bytes (default 48000)", a.SCTPMinCwnd),
      uintFlag("sctp-fast-rtx-wnd", "SCTP fast-retransmission window in bytes (default 48000)", a.SCTPFastRtxWnd),
      uintFlag("sctp-cwnd-ca-step", "SCTP congestion-avoidance step in bytes (default 14400)", a.SCTPCwndCAStep),

      // Proxy host.
      Flag{"proxy-family", "any|4|6", "address family of proxy destinations (default any)",
           [&a](const std::string& v) {
             // Only these three literal spellings are stored.
             if (v != "any" && v != "4" && v != "6") return errorf("want any, 4 or 6");
             a.ProxyFamily = v;
             return Error();
           }},
      listFlag("proxy-deny-nets", "extra denied destination networks, comma-separated", a.ProxyDenyNets),
      strFlag("proxy-deny-ports", "denied destination ports and ranges, e.g. 25,465-587; \"none\" (default 25)",
              a.ProxyDenyPorts),
      strFlag("proxy-allow-ports", "the only allowed destination ports and ranges (default every port)",
              a.ProxyAllowPorts),
      intFlag("proxy-max-streams", "concurrent proxy streams per pair (default 256; negative: no limit)",
              a.ProxyMaxStreams),
      intFlag("proxy-max-streams-total", "concurrent proxy streams of the process (default 1024; negative: no limit)",
              a.ProxyMaxStreamsTotal),
      Flag{"proxy-allow-loopback", "",
           "local demos and tests only: let remote clients reach the host's own loopback services through the proxy",
           [&a](const std::string& v) { return parseBool(v, a.proxyAllowLoopback); }},

      // Diagnostics and reports.
      optU16Flag("pprof-web-debug-port", "port of the debug HTTP listener (on 127.0.0.1 unless -pprof-web-debug-addr)",
                 a.PprofWebDebugPort),
      strFlag("pprof-web-debug-addr",
              "IP address the debug listener binds (default 127.0.0.1; it has no authentication and shows peer ids)",
              a.PprofWebDebugAddr),
      durFlag("report-interval", "period of statistics reports to the signaling server (default: no reports)",
              a.ReportInterval),
      boolFlag("disable-turn-auto",
               "never fetch TURN credentials from the signaling server",
               a.DisableTurnAuto),

      // Agent mode (pairs from a control plane).
      boolFlag("agent", "run in agent mode, following the control plane", a.AgentMode),
      strFlag("agent-control-url", "base URL of the control plane", a.AgentControlURL),
      strFlag("agent-sig-url", "signaling URL forced on agent pairs (default: each host's own)", a.AgentSigURL),
      strFlag("agent-cache", "file for the cached agent state", a.AgentCachePath),
      intFlag("agent-max-pairs", "upper bound on agent pairs (0: none)", a.AgentMaxPairs),
      durFlag("agent-start-gap", "spacing of agent pair starts (default 250ms)", a.AgentStartGap),
  };
}

// Linear search that returns the first flag with an exact name. "h" and "help" are separate
// entries.
const Flag* CommandLine::find(const std::string& name) const {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// Stops at the first error. Setters that already ran keep the values they wrote.
Error CommandLine::parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    // "--" is accepted only as the last argument, because the command takes no positional
    // arguments.
    if (arg == "--") {
      if (i + 1 < args.size()) return errorf("unexpected argument %q", args[i + 1]);
      break;
    }
    // Catches a lone "-" and bare words such as "client".
    if (arg.size() < 2 || arg[0] != '-') return errorf("unexpected argument %q", arg);
    // Strips one or two dashes. "---x" leaves "-x", which the next check rejects.
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    // Also rejects "-=v", which would give an empty name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return errorf("bad flag syntax: %s", arg);
    std::string name = body, value;
    bool hasValue = false;
    // Splits at the first '=': "-s=a=b" gives value "a=b", and "-c=" gives an empty value that the
    // setter then judges.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (!f) return errorf("flag provided but not defined: -%s", name);
    // A boolean flag never consumes the next argument, so "-h false" fails because "false" is an
    // unexpected argument.
    if (f->isBool()) {
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      // The next argument is taken as it is, even when it starts with '-', so "-proxy-max-streams
      // -1" works.
      if (i + 1 >= args.size()) return errorf("flag needs an argument: -%s", name);
      value = args[++i];
    }
    // Wraps the setter's error together with the value and the flag name.
    if (Error e = f->set(value)) return errorf("invalid value %q for flag -%s: %v", value, name, e);
  }
  return Error();
}

// Returns at once for -h or -version, so those work without the required flags. The log level is
// checked next, before any secret is read.
Error CommandLine::finish(const std::function<const char*(const char*)>& getenv) {
  if (o_.help || o_.version) return Error();
  auto [lvl, lerr] = ParseLogLevel(o_.logLevel);
  if (lerr) return lerr;
  app_.LogLevel = lvl;

  // Precedence is -token first, then -token-file, then the environment. The file is not opened
  // when -token already gave a value.
  if (o_.token.empty() && !o_.tokenFile.empty()) {
    auto [t, err] = readSecretFile(o_.tokenFile);
    if (err) return errorf("-token-file: %w", err);
    o_.token = t;
  }
  if (o_.token.empty()) {
    // The environment value is trimmed like a file line, and only used when neither flag produced
    // a token.
    if (const char* e = getenv(kTokenEnv)) o_.token = std::string(trimSpace(e));
  }
  app_.Token = o_.token;
  // Same precedence for the TURN credential: -turn-credential, then its file, then the
  // environment.
  if (app_.TurnCredential.empty() && !o_.turnCredentialFile.empty()) {
    auto [t, err] = readSecretFile(o_.turnCredentialFile);
    if (err) return errorf("-turn-credential-file: %w", err);
    app_.TurnCredential = t;
  }
  if (app_.TurnCredential.empty()) {
    if (const char* e = getenv(kTurnCredentialEnv)) app_.TurnCredential = std::string(trimSpace(e));
  }

  // The token travels in an HTTP header; the message never shows it.
  if (hasControl(app_.Token))
    return newError("the token holds a control character (a line break or similar): check -token, -token-file or $" +
                    std::string(kTokenEnv));

  // Agent mode skips the id, peer and mode checks below, because the control plane supplies the
  // pairs.
  if (app_.AgentMode) {
    // The pairs come from the control plane: -s names it unless -agent-control-url does.
    if (app_.AgentControlURL.empty()) app_.AgentControlURL = o_.sig;
    while (!app_.AgentControlURL.empty() && app_.AgentControlURL.back() == '/') app_.AgentControlURL.pop_back();
    // Runs after stripping slashes, so a bare "/" also counts as missing.
    if (app_.AgentControlURL.empty()) return newError("-agent: missing -s or -agent-control-url (the control plane)");
    // An empty -agent-sig-url is allowed; only values that are given must have an http or https
    // scheme.
    for (auto* u : {&app_.AgentControlURL, &app_.AgentSigURL}) {
      if (!u->empty() && u->rfind("http://", 0) != 0 && u->rfind("https://", 0) != 0)
        return errorf("-agent: %q: want an http:// or https:// URL", *u);
    }
    if (!o_.id.empty() || !o_.peer.empty() || !o_.listen.empty() || !o_.target.empty())
      return newError("-agent: the pairs come from the control plane; drop -i, -p, -l and -t");
    // Only validity matters here. The parsed prefixes are discarded.
    if (auto [p, err] = parsePrefixes(app_.ICEExcludeIPs); err) return errorf("-ice-exclude-ips: %w", err);
    if (auto [p, err] = parsePrefixes(app_.ProxyDenyNets); err) return errorf("-proxy-deny-nets: %w", err);
    return Error();
  }
  // Required in the single-pair mode, checked in this order, so only the first missing flag is
  // reported.
  if (o_.id.empty()) return newError("missing -i (own endpoint id)");
  if (o_.peer.empty()) return newError("missing -p (peer endpoint id)");
  if (o_.sig.empty()) return newError("missing -s (signaling server URL)");
  while (!o_.sig.empty() && o_.sig.back() == '/') o_.sig.pop_back();
  if (o_.sig.rfind("http://", 0) != 0 && o_.sig.rfind("https://", 0) != 0)
    return errorf("-s %q: want an http:// or https:// URL", o_.sig);
  // mode defaults to "client", so -l is required unless -m host is given.
  if (o_.mode == "client" && o_.listen.empty()) return newError("missing -l (listen address of the client)");
  if (o_.mode == "host" && o_.target.empty()) return newError("missing -t (target of the host, or \"proxy\")");
  if (auto [p, err] = parsePrefixes(app_.ICEExcludeIPs); err) return errorf("-ice-exclude-ips: %w", err);
  if (auto [p, err] = parsePrefixes(app_.ProxyDenyNets); err) return errorf("-proxy-deny-nets: %w", err);
  return Error();
}

// Each flag's name and placeholder are padded to column 34. "  -c int" gets 26 spaces. A head of
// 34 characters or more, such as "  -status-datachannel-timeout uint" (exactly 34), has its usage
// moved to the next line, indented 34 spaces.
std::string CommandLine::usage() const {
  std::string out =
      "usage: tolvar-client -m client|host -i ID -p PEER -s URL [-token-file FILE] (-l ADDR | -t TARGET) [flags]\n"
      "       tolvar-client -agent -s CONTROL-URL [-token-file FILE] [-agent-cache FILE] [flags]\n"
      "\n"
      "Runs one pair endpoint of Varnel Core: a client listens on -l and carries each TCP connection\n"
      "through WebRTC data channels to the host, which connects it to -t (a TCP address, or \"proxy\"\n"
      "for a SOCKS5/HTTP proxy service restricted by the egress policy).\n"
      "Flags take one or two dashes, \"-name value\" or \"-name=value\". The token can also come from\n"
      "$VARNEL_TOKEN so that it does not appear in the process list.\n"
      "With -agent the host follows the control plane at -s (or -agent-control-url): it runs the\n"
      "pairs of the hosts and clients listed there and keeps them when the control plane is away.\n"
      "\n"
      "Flags:\n";
  for (auto& f : flags_) {
    std::string head = "  -" + f.name + (f.isBool() ? "" : " " + f.arg);
    if (head.size() < 34) head.append(34 - head.size(), ' ');
    else head += "\n" + std::string(34, ' ');
    out += head + f.usage + "\n";
  }
  return out;
}

}  // namespace vc::cli
