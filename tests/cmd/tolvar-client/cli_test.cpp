/*
 * Drives CommandLine end to end: each case builds an Options and App pair, parses an argument
 * list, and only after a clean parse calls finish with a fake environment lookup. It then checks
 * the fields that were filled in, or the exact text of the error. Together the tests pin down the
 * accepted flag spellings, value ranges and defaults, and the refusal messages. They also check
 * that -token and -token-file each win over the token variable, and how usage() prints the flags.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "cmd/tolvar-client/cli.h"

using namespace vc;
using namespace vc::cli;

namespace {

// The result of one run: the App and Options that CommandLine fills in, and the error from parse
// or finish, which stays false when both succeed.
struct Parsed {
  App app;
  Options o;
  Error err;
};

// finish runs only after a clean parse, so a case that fails in parse reports that error and never
// reaches the required-flag or token checks. The lambda stands in for getenv: it looks the name up
// in env and returns nullptr for any name not there. Its c_str pointers stay valid because env
// outlives the finish call.
std::unique_ptr<Parsed> run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  auto p = std::make_unique<Parsed>();
  CommandLine cl(p->o, p->app);
  p->err = cl.parse(args);
  if (!p->err)
    p->err = cl.finish([&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
  return p;
}

// A complete client command line (mode, own id, peer, signaling URL, listen address) that passes
// finish, so a test that appends to it can fail only on the flag under test.
const std::vector<std::string> kClient = {"-m", "client", "-i", "laptop", "-p", "office", "-s", "http://127.0.0.1:8765",
                                          "-l", "127.0.0.1:1080"};

// The extra flags come after kClient, so a flag repeated here, such as -m, is parsed second.
std::vector<std::string> with(std::vector<std::string> extra) {
  auto a = kClient;
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

}  // namespace

// The same flags are accepted with one or two dashes, and with '=' or a separate value; -s loses
// its trailing slash, and -c accepts a value above its default of 1.
TEST(CommandLine, PanelFlagsOneAndTwoDashes) {
  auto p = run({"--m=host", "-i", "office", "--p", "laptop", "-s=http://sig.test:8765/", "-token", "tok-123",
                "--t", "proxy", "-c", "8"});
  ASSERT_FALSE(p->err) << p->err.message();
  EXPECT_EQ(p->o.mode, "host");
  EXPECT_EQ(p->o.id, "office");
  EXPECT_EQ(p->o.peer, "laptop");
  EXPECT_EQ(p->o.sig, "http://sig.test:8765");  // trailing "/" dropped
  EXPECT_EQ(p->app.Token, "tok-123");
  EXPECT_EQ(p->o.target, "proxy");
  EXPECT_EQ(p->o.count, 8);
  EXPECT_EQ(p->o.offerSender, "client");
}

// An empty -stun yields an engaged but empty STUNURLs, unlike the unset default checked at the
// end. -ice-exclude-ips is split on commas with the spaces around each item trimmed, and -1 is
// accepted for -proxy-max-streams. A bare boolean such as -ice-loopback-only means true and also
// sets includeLoopbackICE. Durations need units, so 1m30s is 90s, and debug is stored as log level
// 4.
TEST(CommandLine, EngineSettings) {
  auto p = run(with({"-handshake-timeout", "1m30s", "-datachannel-max-retransmits=4", "-stun", "",
                     "-ice-exclude-ips", " 10.0.0.0/8, 192.0.2.1 ", "-proxy-max-streams", "-1",
                     "--proxy-max-streams-total=2048", "-sctp-min-cwnd", "96000", "-datachannel-ordered=false",
                     "-ice-loopback-only", "-log-level", "debug", "-pprof-web-debug-port", "6060",
                     "-proxy-family", "6", "-turn-urls", "turn:127.0.0.1:3478?transport=udp"}));
  ASSERT_FALSE(p->err) << p->err.message();
  auto& a = p->app;
  EXPECT_EQ(a.HandshakeTimeout, 90s);
  EXPECT_EQ(a.DatachannelMaxRetransmits, 4);
  ASSERT_TRUE(a.STUNURLs);
  EXPECT_TRUE(a.STUNURLs->empty());  // present and empty: no STUN server
  EXPECT_EQ(a.ICEExcludeIPs, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.1"}));
  EXPECT_EQ(a.ProxyMaxStreams, -1);
  EXPECT_EQ(a.ProxyMaxStreamsTotal, 2048);
  EXPECT_EQ(a.SCTPMinCwnd, 96000u);
  EXPECT_EQ(a.DatachannelOrdered, false);
  EXPECT_TRUE(a.iceLoopbackOnly);
  EXPECT_TRUE(a.includeLoopbackICE);
  EXPECT_EQ(int64_t(a.LogLevel), 4);
  EXPECT_EQ(a.PprofWebDebugPort, 6060);
  EXPECT_EQ(a.PprofWebDebugAddr, "");  // the debug listener's default: loopback
  EXPECT_EQ(a.ProxyFamily, "6");
  EXPECT_EQ(a.TurnURLs.size(), 1u);

  // A zero report interval is accepted; without -ice-udp-port or -ice-tcp-port, both optional
  // ports stay empty.
  auto r = run(with({"-report-interval", "0s", "-disable-turn-auto=false", "-agent-max-pairs=7"}));
  ASSERT_FALSE(r->err) << r->err.message();
  EXPECT_EQ(r->app.ReportInterval, 0s);
  EXPECT_FALSE(r->app.DisableTurnAuto);
  EXPECT_EQ(r->app.AgentMaxPairs, 7);
  EXPECT_FALSE(r->app.ICEUDPPort);
  EXPECT_FALSE(r->app.ICETCPPort);

  // The shared ICE ports, at both ends of the range.
  auto ports = run(with({"-ice-udp-port", "1", "-ice-tcp-port=65535"}));
  ASSERT_FALSE(ports->err) << ports->err.message();
  EXPECT_EQ(ports->app.ICEUDPPort, 1);
  EXPECT_EQ(ports->app.ICETCPPort, 65535);

  EXPECT_EQ(run(with({"-pprof-web-debug-addr", "::1"}))->app.PprofWebDebugAddr, "::1");

  // kClient alone shows the defaults: STUNURLs unset, loopback-only off, count 1.
  auto d = run(kClient);
  ASSERT_FALSE(d->err);
  EXPECT_FALSE(d->app.STUNURLs);  // absent: the built-in server
  EXPECT_FALSE(d->app.iceLoopbackOnly);
  EXPECT_EQ(d->o.count, 1);
}

// Each case must fail with exactly this message. The range errors name their bounds: 1 to 999 for
// -c and 1 to 65535 for the ICE ports. An unknown flag, a missing value, a stray argument or bad
// syntax fails while parsing. A missing -i, -l or -t, or a non-http -s, is reported by finish.
// With -agent, the pair flags are refused. The control-character check covers CR/LF as well as
// 0x7f, and its message names the three token sources without echoing the token.
TEST(CommandLine, Refusals) {
  struct {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {with({"-c", "many"}), "invalid value \"many\" for flag -c: parse error"},
      {with({"-c", "0"}), "invalid value \"0\" for flag -c: value out of range (1 to 999)"},
      {with({"-m", "server"}), "invalid value \"server\" for flag -m: want client or host"},
      {with({"-handshake-timeout", "5"}),
       "invalid value \"5\" for flag -handshake-timeout: parse error (use units such as 500ms, 10s, 1m30s)"},
      {with({"-ice-tcp-port", "70000"}), "invalid value \"70000\" for flag -ice-tcp-port: value out of range (1 to 65535)"},
      {with({"-ice-udp-port", "65536"}), "invalid value \"65536\" for flag -ice-udp-port: value out of range (1 to 65535)"},
      {with({"-ice-udp-port=0"}), "invalid value \"0\" for flag -ice-udp-port: value out of range (1 to 65535)"},
      {with({"-ice-tcp-port", "0"}), "invalid value \"0\" for flag -ice-tcp-port: value out of range (1 to 65535)"},
      {with({"-ice-udp-port", "-1"}), "invalid value \"-1\" for flag -ice-udp-port: value out of range (1 to 65535)"},
      {with({"-ice-tcp-port", "udp"}), "invalid value \"udp\" for flag -ice-tcp-port: parse error"},
      {with({"-bogus"}), "flag provided but not defined: -bogus"},
      {with({"-log-level"}), "flag needs an argument: -log-level"},
      {with({"-log-level", "loud"}), "unknown log level \"loud\" (want error, warn, info or debug)"},
      {with({"extra"}), "unexpected argument \"extra\""},
      {with({"---x"}), "bad flag syntax: ---x"},
      {with({"-ice-loopback-only=maybe"}), "invalid value \"maybe\" for flag -ice-loopback-only: parse error"},
      {with({"-ice-exclude-ips", "10.0.0.0/33"}),
       "-ice-exclude-ips: \"10.0.0.0/33\" is neither a CIDR nor an IP address"},
      {{"-m", "client", "-p", "b", "-s", "http://x", "-l", "127.0.0.1:1"}, "missing -i (own endpoint id)"},
      {{"-m", "client", "-i", "a", "-p", "b", "-s", "http://x"}, "missing -l (listen address of the client)"},
      {{"-m", "host", "-i", "a", "-p", "b", "-s", "http://x"}, "missing -t (target of the host, or \"proxy\")"},
      {{"-i", "a", "-p", "b", "-s", "ftp://x", "-l", ":1"}, "-s \"ftp://x\": want an http:// or https:// URL"},
      {with({"-agent", "-s", "http://x", "-p", "b"}), "-agent: the pairs come from the control plane; drop -i, -p, -l and -t"},
      // The token goes into an HTTP header; the message never shows it.
      {with({"-token", "SECRET\r\nX-Evil: 1"}),
       "the token holds a control character (a line break or similar): check -token, -token-file or $VARNEL_TOKEN"},
      {with({"-token", "SECRET\x7f"}),
       "the token holds a control character (a line break or similar): check -token, -token-file or $VARNEL_TOKEN"},
  };
  // The ASSERT stops the loop at the first case that wrongly succeeds, and prints the message that
  // was expected.
  for (auto& c : cases) {
    auto p = run(c.args);
    ASSERT_TRUE(p->err) << c.want;
    EXPECT_EQ(p->err.message(), c.want);
  }
}

// A token file wins over the environment variable; only its first line is used, with the spaces
// around it trimmed. With no token flag, the environment supplies the token, and -token wins over
// it. An unreadable file is an error that names the path.
TEST(CommandLine, SecretsFromFileAndEnvironment) {
  char path[] = "/tmp/vc-token-XXXXXX";
  // mkstemp fills in the XXXXXX and creates the file; the ofstream then writes to it by path, so
  // the descriptor is only closed.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    std::ofstream f(path);
    f << "  file-token  \nsecond line ignored\n";
  }
  close(fd);
  auto p = run(with({"-token-file", path}), {{kTokenEnv, "env-token"}});
  ASSERT_FALSE(p->err);
  EXPECT_EQ(p->app.Token, "file-token");
  auto e = run(kClient, {{kTokenEnv, "env-token"}});
  EXPECT_EQ(e->app.Token, "env-token");
  auto f = run(with({"-token", "flag-token"}), {{kTokenEnv, "env-token"}});
  EXPECT_EQ(f->app.Token, "flag-token");
  auto missing = run(with({"-token-file", "/nonexistent/token"}));
  ASSERT_TRUE(missing->err);
  EXPECT_EQ(missing->err.message(), "-token-file: cannot read /nonexistent/token");
  std::remove(path);
}

// -h, --help and -version succeed without any of the required flags. usage() lists each flag with
// its value kind, such as int or port, and never contains "not available".
TEST(CommandLine, HelpAndVersionNeedNothingElse) {
  EXPECT_TRUE(run({"-h"})->o.help);
  EXPECT_FALSE(run({"--help"})->err);
  EXPECT_TRUE(run({"-version"})->o.version);
  App app;
  Options o;
  CommandLine cl(o, app);
  std::string u = cl.usage();
  EXPECT_NE(u.find("-proxy-max-streams-total int"), std::string::npos);
  EXPECT_NE(u.find("-ice-loopback-only"), std::string::npos);
  EXPECT_NE(u.find("-ice-udp-port port"), std::string::npos);
  EXPECT_NE(u.find("-ice-tcp-port port"), std::string::npos);
  EXPECT_EQ(u.find("not available"), std::string::npos);
}
