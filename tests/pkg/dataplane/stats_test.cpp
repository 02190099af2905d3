// The statistics snapshot and its JSON: key order, fields left out, zero times, endpoint
// states, pair grouping, and what a new launch resets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/app.h"
#include "pkg/session.h"
#include "pkg/stats.h"

using namespace vc;
using json = nlohmann::ordered_json;

namespace {

// Discards every log line and status event and returns 0, so the tests see only what Stats
// reports.
class Quiet : public CoreCallback {
 public:
  int64_t Log(const std::string&) override { return 0; }
  int64_t OnEmitStatus(int64_t, const std::string&) override { return 0; }
};

// Collects the keys in stored order; with ordered_json this is the order in which the conversion
// from Stats inserted them, so the key-order checks below test the serializer's output order.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

json doc(App& a) { return json(a.Stats()); }

// The JSON text of an unset time; every time field that was never set must read exactly this.
const std::string zeroTime = "0001-01-01T00:00:00Z";

// A running engine without endpoint runs: Launch with no endpoints, then endpoints added to the
// list (which a running engine does not start), and sessions attached to them by hand.
struct Running {
  App app;
  // An empty STUN list and no endpoints let Launch succeed (a falsy error) without touching the
  // network.
  Running() {
    app.CoreCallback = std::make_shared<Quiet>();
    app.STUNURLs = std::vector<std::string>{};
    EXPECT_FALSE(app.Launch());
  }
  // Each attached session is cancelled and detached from its endpoint before Stop, so Stop finds
  // no sessions created by hand.
  ~Running() {
    for (auto& c : app.configsSnapshot()) {
      if (auto s = c->st.cur.load()) s->ctx.cancel();
      c->st.cur.store(nullptr);
    }
    app.Stop();
  }
  // The session runs under the engine context and is published through st.cur, the slot Stats
  // reads an endpoint's session from; onICEConnected is what makes it count as connected.
  std::shared_ptr<session> attach(const std::shared_ptr<Config>& c, bool connected) {
    auto s = std::make_shared<session>(*c, app.engineContext(), "0123456789abcdef");
    if (connected) s->onICEConnected();
    c->st.cur.store(s);
    return s;
  }
};

}  // namespace

TEST(Stats, NeverLaunchedTwoEndpointsOfOnePair) {
  App app;
  app.CoreCallback = std::make_shared<Quiet>();
  app.SetConfig("client", "laptop", "box", "", "127.0.0.1:27777", "http://sig", 2, "client");
  json j = doc(app);
  // The top-level keys are checked in full and in order; "agent" is absent because AgentMode is
  // off.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"at", "started_at", "running", "live_sessions", "active_streams",
                                                "streams_total", "bytes_in", "bytes_out", "connections", "pairs"}));
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["started_at"], zeroTime);
  ASSERT_EQ(j["connections"].size(), 2u);
  for (auto& c : j["connections"]) {
    EXPECT_EQ(c["state"], "stopped");
    EXPECT_EQ(c["last_error_at"], zeroTime);
    EXPECT_EQ(keys(c), (std::vector<std::string>{"name", "client_id", "peer_id", "mode", "listen_addr", "state",
                                                  "attempts", "connects", "last_error_at"}));
  }
  // With a count of 2 the second endpoint's name gets the _t02 suffix on both the local and peer
  // names.
  EXPECT_EQ(j["connections"][1]["name"], "laptop_t02@box_t02");
  ASSERT_EQ(j["pairs"].size(), 1u);
  // Comparing the dumped text pins the key order and shows that zero-valued optional fields such
  // as connecting, recovering and proxy_denied are left out.
  EXPECT_EQ(j["pairs"][0].dump(),
            R"({"host":"box","client":"laptop","connections":2,"connected":0,"active_streams":0,"streams_total":0,"bytes_in":0,"bytes_out":0})");
}

TEST(Stats, NoEndpoints) {
  App app;
  json j = doc(app);
  // With no endpoints, connections is null rather than an empty array, and pairs is omitted
  // entirely.
  EXPECT_TRUE(j["connections"].is_null());
  EXPECT_FALSE(j.contains("pairs"));
  EXPECT_FALSE(j.contains("agent"));
  app.AgentMode = true;
  app.agentVersion = 7;
  app.agentPairs = 3;
  json k = doc(app);
  // The agent block appears only in agent mode; a poll that never succeeded shows as the zero
  // time.
  EXPECT_EQ(k["agent"].dump(), R"({"state_version":7,"pairs":3,"last_poll_ok":"0001-01-01T00:00:00Z"})");
}

TEST(Stats, RunningStatesAndSessions) {
  Running r;
  r.app.SetConfig("client", "laptop", "box", "", "127.0.0.1:27777", "http://sig", 2, "client");
  r.app.SetConfig("host", "box", "laptop", "127.0.0.1:80", "", "http://sig", 1, "client");
  auto cfgs = r.app.configsSnapshot();
  ASSERT_EQ(cfgs.size(), 3u);
  auto s = r.attach(cfgs[0], true);
  s->peerV = 2;
  s->streamsTotal = 5;
  // addStream raises only the active count (2), independent of streamsTotal (5).
  s->addStream(2);
  s->bytesIn = 100;
  s->bytesOut = 200;
  s->rtt.add(std::chrono::milliseconds(100));
  s->rtt.add(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> l(s->pairMu);
    s->pair = selectedPair{"relay", "srflx", "udp", "udp", "127.0.0.1:5000", "[::1]:6000"};
  }

  json j = doc(r.app);
  EXPECT_EQ(j["running"], true);
  EXPECT_NE(j["started_at"], zeroTime);
  EXPECT_EQ(j["live_sessions"], 1);
  EXPECT_EQ(j["active_streams"], 2);
  EXPECT_EQ(j["streams_total"], 5);
  auto& c = j["connections"];
  EXPECT_EQ(c[0]["state"], "connected");
  EXPECT_EQ(c[1]["state"], "backoff");  // offering endpoint between attempts
  EXPECT_EQ(c[2]["state"], "waiting");  // answering endpoint waiting for an offer
  auto& ss = c[0]["session"];
  EXPECT_EQ(keys(ss),
            (std::vector<std::string>{"session_id", "protocol_version", "offerer", "connected", "recovering",
                                      "connected_since", "last_rx", "ice_restarts", "rtt", "rtt_jitter", "rtt_min",
                                      "rtt_last", "rtt_samples", "active_streams", "streams_total", "bytes_in",
                                      "bytes_out", "buffered_amount", "local_candidate_type",
                                      "remote_candidate_type", "local_candidate_protocol",
                                      "remote_candidate_protocol", "local_address", "remote_address", "relayed"}));
  EXPECT_EQ(ss["session_id"], "0123456789abcdef");
  EXPECT_EQ(ss["protocol_version"], 2);
  EXPECT_EQ(ss["offerer"], true);
  EXPECT_EQ(ss["connected"], true);
  EXPECT_NE(ss["connected_since"], zeroTime);
  // Durations are reported in nanoseconds; the smoothed value starts at the first sample (100 ms),
  // and the second sample moves it by one eighth of the difference: 100 + 100/8 = 112.5 ms.
  EXPECT_EQ(ss["rtt"], 112500000);  // (200 + 7 x 100) / 8 ms
  EXPECT_EQ(ss["rtt_jitter"], 62500000);
  EXPECT_EQ(ss["rtt_min"], 100000000);
  EXPECT_EQ(ss["rtt_last"], 200000000);
  EXPECT_EQ(ss["rtt_samples"], 2);
  EXPECT_EQ(ss["bytes_in"], 100);
  EXPECT_EQ(ss["bytes_out"], 200);
  // A relay candidate on either side marks the session as relayed; here the local one is "relay".
  EXPECT_EQ(ss["relayed"], true);
  EXPECT_EQ(ss["remote_address"], "[::1]:6000");
  auto& p = j["pairs"];
  // Pairs are keyed by host and client names whatever the role, so the host endpoint box→laptop
  // joins the client endpoint laptop→box.
  ASSERT_EQ(p.size(), 1u);  // the host endpoint of box/laptop shares the client's pair
  EXPECT_EQ(p[0]["connections"], 3);
  EXPECT_EQ(p[0]["connected"], 1);
  EXPECT_FALSE(p[0].contains("connecting"));

  // Types host and srflx: not relayed. A session not yet connected: "connecting", then
  // "recovering" once an ICE episode is open; connected_since stays the zero time.
  {
    std::lock_guard<std::mutex> l(s->pairMu);
    s->pair = selectedPair{"host", "srflx", "udp", "udp", "127.0.0.1:5000", "127.0.0.1:6000"};
  }
  auto t = r.attach(cfgs[1], false);
  json k = doc(r.app);
  EXPECT_EQ(k["connections"][0]["session"]["relayed"], false);
  EXPECT_EQ(k["connections"][1]["state"], "connecting");
  EXPECT_EQ(k["connections"][1]["session"]["connected_since"], zeroTime);
  EXPECT_EQ(k["connections"][1]["session"]["last_rx"], zeroTime);
  EXPECT_EQ(k["connections"][1]["session"]["connected"], false);
  // A session with no peer version set reports protocol version 1.
  EXPECT_EQ(k["connections"][1]["session"]["protocol_version"], 1);
  // Without a selected pair, all candidate fields are omitted rather than emitted empty.
  EXPECT_FALSE(k["connections"][1]["session"].contains("local_candidate_type"));
  EXPECT_EQ(k["pairs"][0]["connecting"], 1);
  // degraded turns a session that is not yet connected into "recovering"; live_sessions stays 1
  // because only s is connected.
  t->degraded = true;
  json m = doc(r.app);
  EXPECT_EQ(m["connections"][1]["state"], "recovering");
  EXPECT_EQ(m["pairs"][0]["recovering"], 1);
  EXPECT_EQ(m["live_sessions"], 1);

  // A closed session is neither connected nor recovering.
  s->ctx.cancel();
  json n = doc(r.app);
  // After cancellation the session no longer counts as connected, but connected_since keeps the
  // time of its earlier connection.
  EXPECT_EQ(n["connections"][0]["state"], "connecting");
  EXPECT_EQ(n["connections"][0]["session"]["connected"], false);
  EXPECT_NE(n["connections"][0]["session"]["connected_since"], zeroTime);
}

TEST(Stats, PairKeyOfBothRoles) {
  App app;
  app.CoreCallback = std::make_shared<Quiet>();
  auto h = app.buildConfigs("host", "box", "laptop", "proxy", "", "u", 1, "client");
  auto c = app.buildConfigs("client", "laptop", "box", "", "127.0.0.1:1", "u", 2, "client");
  // Configs is assigned directly, so the pair must be derived from each config's own role and
  // names, not from a SetConfig call.
  app.Configs = {h[0], c[1]};
  auto p = app.Stats().Pairs;
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Host, "box");
  EXPECT_EQ(p[0].Client, "laptop");
  // Connections counts one entry per endpoint in the list: one host endpoint and one client
  // endpoint make 2.
  EXPECT_EQ(p[0].Connections, 2);
}

TEST(Stats, NewLaunchResetsTrafficNotAttempts) {
  App app;
  app.CoreCallback = std::make_shared<Quiet>();
  app.STUNURLs = std::vector<std::string>{};
  ASSERT_FALSE(app.Launch());
  // The signaling URL points at a closed loopback port, so the endpoint started by the next Launch
  // cannot reach anything.
  app.SetConfig("client", "laptop", "box", "", "127.0.0.1:0", "http://127.0.0.1:9", 1, "client");
  auto cfg = app.configsSnapshot()[0];
  cfg->st.attempts = 4;
  cfg->st.connects = 2;
  app.bytesIn = 10;
  app.bytesOut = 20;
  auto ps = app.pairFor(*cfg);
  ps->bytesIn = 10;
  ps->streamsTotal = 3;
  ps->denied = 1;
  json before = doc(app);
  EXPECT_EQ(before["bytes_in"], 10);
  // proxy_denied appears only while the denied count is nonzero.
  EXPECT_EQ(before["pairs"][0]["proxy_denied"], 1);
  app.Stop();
  json stopped = doc(app);
  EXPECT_EQ(stopped["running"], false);
  // Stop clears both running and the start time.
  EXPECT_EQ(stopped["started_at"], zeroTime);

  // The endpoint is in the list now, so the new run starts it: keep it away from any network by
  // pointing it at a closed loopback port; only the counters matter here.
  ASSERT_FALSE(app.Launch());
  json after = doc(app);
  EXPECT_EQ(after["bytes_in"], 0);
  EXPECT_EQ(after["bytes_out"], 0);
  EXPECT_EQ(after["pairs"][0]["streams_total"], 0);
  EXPECT_EQ(after["pairs"][0]["bytes_in"], 0);
  // A new launch zeroes the pair's traffic counters, so proxy_denied drops out again.
  EXPECT_FALSE(after["pairs"][0].contains("proxy_denied"));
  // The values are checked with GE because attempts and connects survive a relaunch, and the new
  // run may add attempts of its own.
  EXPECT_GE(after["connections"][0]["attempts"], 4);
  EXPECT_GE(after["connections"][0]["connects"], 2);
  app.Stop();
}
