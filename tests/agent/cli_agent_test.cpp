// tolvar-client's agent and report flags.
#include <gtest/gtest.h>

#include "cmd/tolvar-client/cli.h"

using namespace vc;
using namespace std::chrono_literals;

namespace {

// Parses args into o and a, then finishes with a lookup that answers nullptr for every name, so
// nothing outside args affects the result.
Error parse(App& a, cli::Options& o, std::vector<std::string> args) {
  cli::CommandLine cl(o, a);
  if (Error e = cl.parse(args)) return e;
  return cl.finish([](const char*) -> const char* { return nullptr; });
}

}  // namespace

TEST(AgentFlags, AgentModeAndReports) {
  {
    App a;
    cli::Options o;
    // -s doubles as the agent's control URL, and its trailing slash is trimmed.
    ASSERT_FALSE(parse(a, o, {"-agent", "-s", "http://ctl.example/", "-agent-cache", "/tmp/c.json",
                              "-agent-max-pairs", "5", "-agent-start-gap", "100ms", "-report-interval", "15s"}));
    EXPECT_TRUE(a.AgentMode);
    EXPECT_EQ(a.AgentControlURL, "http://ctl.example");
    EXPECT_EQ(a.AgentCachePath, "/tmp/c.json");
    EXPECT_EQ(a.AgentMaxPairs, 5);
    EXPECT_EQ(a.AgentStartGap, 100ms);
    EXPECT_EQ(a.ReportInterval, 15s);
  }
  {
    App a;
    cli::Options o;
    // -agent-control-url sets the control URL. -agent-sig-url is accepted alongside it.
    ASSERT_FALSE(parse(a, o, {"-agent", "-agent-control-url", "https://ctl", "-agent-sig-url", "http://sig"}));
    EXPECT_EQ(a.AgentControlURL, "https://ctl");
  }
  {
    App a;
    cli::Options o;
    // -report-interval is honored outside agent mode too.
    ASSERT_FALSE(parse(a, o, {"-m", "host", "-i", "h", "-p", "c", "-s", "http://s", "-t", "proxy",
                              "-report-interval", "15s"}));
    EXPECT_EQ(a.ReportInterval, 15s);
    EXPECT_FALSE(a.AgentMode);
  }
  struct {
    std::vector<std::string> args;
    std::string want;
  } bad[] = {
      {{"-agent"}, "-agent: missing -s or -agent-control-url (the control plane)"},
      {{"-agent", "-s", "ftp://x"}, "-agent: \"ftp://x\": want an http:// or https:// URL"},
      {{"-agent", "-s", "http://x", "-agent-sig-url", "x"}, "-agent: \"x\": want an http:// or https:// URL"},
      {{"-agent", "-s", "http://x", "-i", "h"}, "-agent: the pairs come from the control plane; drop -i, -p, -l and -t"},
  };
  // Each bad argument list must fail with exactly this message. The last case shows that -agent
  // refuses the per-pair flags.
  for (auto& c : bad) {
    App a;
    cli::Options o;
    EXPECT_EQ(parse(a, o, c.args).message(), c.want);
  }
}
