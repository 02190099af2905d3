// Data channels between two independent WebRTC peers, each offer direction: channels opened
// from both sides before and after the connection, their parameters as the other side sees
// them, messages of every kind both ways, a byte-exact transfer both ways on every channel,
// and closing from each side. The build picks the pair of peers: VC_INTEROP_LOCAL (ours or
// pion) against VC_INTEROP_REMOTE (pion or chromium).
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <set>

#include "tests/interop/harness.h"

namespace vc::interop {
namespace {

#define VC_STR2(x) #x
#define VC_STR(x) VC_STR2(x)

Started startPeer(const std::string& kind) {
#ifdef VC_INTEROP_WITH_OURS
  if (kind == "ours") return startOurs();
#endif
  if (kind == "pion") return startPion();
  if (kind == "chromium") return startChromium();
  return {nullptr, false, "unknown peer kind " + kind};
}

const std::string kLocal = VC_STR(VC_INTEROP_LOCAL);
const std::string kRemote = VC_STR(VC_INTEROP_REMOTE);

// Bytes per flow of the byte-exact transfer (four flows run at once).
int64_t transferBytes() { return kRemote == "chromium" ? (8 << 20) : (16 << 20); }

constexpr auto kConnect = 45s;
constexpr auto kEvent = 20s;
constexpr auto kTransfer = 180s;

enum class Offerer { Local, Remote };

std::string offererName(const testing::TestParamInfo<Offerer>& info) {
  return info.param == Offerer::Local ? kLocal + "_offers" : kRemote + "_offers";
}

json cmd(const std::string& name, const std::string& label, json extra = json::object()) {
  extra["cmd"] = name;
  if (!label.empty()) extra["label"] = label;
  return extra;
}

class Interop : public testing::TestWithParam<Offerer> {
 protected:
  void SetUp() override {
    auto local = startPeer(kLocal);
    if (!local.peer) {
      if (local.skip) GTEST_SKIP() << kLocal << " cannot run here: " << local.why;
      FAIL() << kLocal << ": " << local.why;
    }
    auto remote = startPeer(kRemote);
    if (!remote.peer) {
      if (remote.skip) GTEST_SKIP() << kRemote << " cannot run here: " << remote.why;
      FAIL() << kRemote << ": " << remote.why;
    }
    local_ = std::move(local.peer);
    remote_ = std::move(remote.peer);
    wire_ = link(*local_, *remote_);
    offerer_ = GetParam() == Offerer::Local ? local_.get() : remote_.get();
    answerer_ = GetParam() == Offerer::Local ? remote_.get() : local_.get();
  }

  void TearDown() override {
    if (HasFailure() && local_ && remote_) {
      std::cerr << local_->events().dump() << remote_->events().dump() << local_->descriptions()
                << remote_->descriptions();
    }
    if (wire_) {
      wire_->cut();
      // Every test stays on loopback: no peer may hand out another address.
      EXPECT_TRUE(wire_->outsideCandidates().empty())
          << "candidates outside loopback: " << testing::PrintToString(wire_->outsideCandidates());
    }
    remote_.reset();
    local_.reset();
  }

  // Waits for an event, failing the test with both peers' errors when it does not come.
  json expect(Peer& p, const std::string& event, const std::string& label,
              std::chrono::milliseconds timeout = kEvent) {
    auto ev = p.events().waitEvent(event, label, timeout);
    if (!ev) {
      ADD_FAILURE() << p.name() << ": no \"" << event << "\" event for \"" << label << "\"; errors: "
                    << testing::PrintToString(p.events().errors())
                    << " / other side: " << testing::PrintToString(other(p).events().errors());
      return json::object();
    }
    return *ev;
  }

  // Sets how p receives on label and waits until that is in force.
  void setMode(Peer& p, const std::string& label, const std::string& mode, int64_t bytes = 0) {
    json extra{{"mode", mode}};
    if (bytes) extra["bytes"] = bytes;
    p.send(cmd("mode", label, extra));
    expect(p, "mode", label);
  }

  Peer& other(Peer& p) { return &p == local_.get() ? *remote_ : *local_; }

  void waitConnected(Peer& p) {
    auto ev = p.events().waitFor(
        [](const json& e) {
          auto s = e.value("state", "");
          return e.value("event", "") == "ice" && (s == "connected" || s == "completed" || s == "failed");
        },
        kConnect);
    ASSERT_TRUE(ev) << p.name() << " never connected; errors: " << testing::PrintToString(p.events().errors());
    ASSERT_NE(ev->value("state", ""), "failed") << p.name() << ": ICE failed";
  }

  // The offerer opens `first`, then offer, answer and candidates flow; both sides connect
  // and see `first` open.
  void connect(const std::string& first) {
    offerer_->send(cmd("open", first));
    offerer_->send(cmd("offer", ""));
    ASSERT_NO_FATAL_FAILURE(waitConnected(*offerer_));
    ASSERT_NO_FATAL_FAILURE(waitConnected(*answerer_));
    // DTLS, SCTP and the channel's DCEP open all have to work for these.
    auto a = expect(*offerer_, "open", first, kConnect);
    auto seen = expect(*answerer_, "datachannel", first);
    auto b = expect(*answerer_, "open", first);
    ASSERT_FALSE(HasFailure()) << "no data channel between the peers";
    EXPECT_EQ(seen.value("ordered", false), true);
    EXPECT_EQ(a["id"], b["id"]) << "stream id of " << first;
    firstId_ = a["id"];
  }

  json firstId_;

  std::unique_ptr<Peer> local_, remote_;
  std::shared_ptr<Wire> wire_;
  Peer* offerer_ = nullptr;
  Peer* answerer_ = nullptr;
};

struct Msg {
  std::vector<uint8_t> data;
  bool text;
};

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  if (n) RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

// The largest message that may go from one peer to the other. pion (3.1) neither announces
// a=max-message-size nor sends more than 65535 bytes, so 64 KiB (the default of an absent
// attribute) bounds every pair with pion; ours and Chromium both take 256 KiB.
size_t maxMessage(const Peer& a, const Peer& b) {
  return a.name() == "pion" || b.name() == "pion" ? 65535 : 256 * 1024;
}

// Every kind of message: strings (ASCII, UTF-8, empty), binary (small, empty, every byte
// value, medium, the largest the pair allows).
std::vector<Msg> messageTable(size_t largest) {
  std::vector<uint8_t> allBytes(256);
  for (int i = 0; i < 256; i++) allBytes[i] = static_cast<uint8_t>(i);
  return {
      {bytesOf("hello"), true},
      {bytesOf("gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x9A\x80"), true},
      {{}, true},
      {{0x00, 0x01, 0xfe, 0xff}, false},
      {{}, false},
      {allBytes, false},
      {randomBytes(40000), false},
      {std::vector<uint8_t>(300, 'x'), true},
      {randomBytes(largest), false},
      {bytesOf("last"), true},
  };
}

// Sends the table from `from` on `label` and checks that `to` reports each message, in order,
// with its content and its kind (string or binary).
void sendTable(Peer& from, Peer& to, const std::string& label) {
  auto table = messageTable(maxMessage(from, to));
  for (const auto& m : table) {
    from.send(cmd("sendmsg", label, {{"data_b64", base64(m.data)}, {"text", m.text}}));
  }
  for (size_t i = 0; i < table.size(); i++) {
    auto ev = to.events().waitEvent("message", label, kEvent);
    ASSERT_TRUE(ev) << to.name() << ": message " << i << " of " << table.size() << " on " << label
                    << " from " << from.name() << " missing; errors: "
                    << testing::PrintToString(to.events().errors()) << " / "
                    << testing::PrintToString(from.events().errors());
    auto got = unbase64(ev->value("data_b64", ""));
    EXPECT_EQ(got.size(), table[i].data.size()) << "message " << i << " from " << from.name();
    EXPECT_TRUE(got == table[i].data) << "message " << i << " from " << from.name() << " differs";
    EXPECT_EQ(ev->value("text", !table[i].text), table[i].text)
        << "message " << i << " from " << from.name() << ": string/binary kind lost";
  }
}

TEST_P(Interop, ChannelsMessagesAndClose) {
  ASSERT_NO_FATAL_FAILURE(connect("a"));
  Peer& off = *offerer_;
  Peer& ans = *answerer_;

  // A channel from the answerer on the running association, unordered with a retransmit
  // limit and a sub-protocol; one from the offerer with a packet lifetime.
  ans.send(cmd("open", "b", {{"ordered", false}, {"max_retransmits", 5}, {"protocol", "chat"}}));
  auto bSeen = expect(off, "datachannel", "b");
  EXPECT_EQ(bSeen.value("ordered", true), false);
  EXPECT_EQ(bSeen["max_retransmits"], json(5));
  EXPECT_EQ(bSeen.value("protocol", ""), "chat");
  off.send(cmd("open", "c", {{"max_packet_life_time", 1500}}));
  auto cSeen = expect(ans, "datachannel", "c");
  EXPECT_EQ(cSeen["max_packet_life_time"], json(1500));
  EXPECT_TRUE(cSeen.value("ordered", false));

  std::map<std::string, json> ids;
  for (const char* l : {"b", "c"}) {
    auto x = expect(off, "open", l);
    auto y = expect(ans, "open", l);
    EXPECT_EQ(x["id"], y["id"]) << "both sides must agree on the stream id of " << l;
    ids[l] = x["id"];
  }
  ASSERT_FALSE(HasFailure());
  // Stream ids follow the DTLS role: one side's channels share a parity, the other side's
  // have the other one.
  ASSERT_TRUE(firstId_.is_number() && ids["b"].is_number() && ids["c"].is_number())
      << firstId_ << " " << ids["b"] << " " << ids["c"];
  EXPECT_EQ(firstId_.get<int>() % 2, ids["c"].get<int>() % 2) << "offerer's channels a and c";
  EXPECT_NE(firstId_.get<int>() % 2, ids["b"].get<int>() % 2) << "a (offerer) and b (answerer)";
  // The DTLS client (the side with a=setup:active) uses the even ids.
  bool answererIsClient = ans.descriptions().find("a=setup:active") != std::string::npos;
  EXPECT_EQ(ids["b"].get<int>() % 2, answererIsClient ? 0 : 1)
      << "answerer's channel b; answerer is DTLS " << (answererIsClient ? "client" : "server");

  // Every kind of message, both ways, on the ordered channel.
  ASSERT_NO_FATAL_FAILURE(sendTable(*local_, *remote_, "a"));
  ASSERT_NO_FATAL_FAILURE(sendTable(*remote_, *local_, "a"));

  // The remote side echoes on the unordered channel: every message comes back, in any order.
  setMode(*remote_, "b", "echo");
  std::multiset<std::string> sent, back;
  for (int i = 0; i < 20; i++) {
    auto d = randomBytes(1000 + 37 * i);
    sent.insert(base64(d));
    local_->send(cmd("sendmsg", "b", {{"data_b64", base64(d)}, {"text", false}}));
  }
  for (int i = 0; i < 20; i++) {
    auto ev = local_->events().waitEvent("message", "b", kEvent);
    ASSERT_TRUE(ev) << "echo " << i << " missing";
    EXPECT_FALSE(ev->value("text", true));
    back.insert(ev->value("data_b64", ""));
  }
  EXPECT_TRUE(sent == back) << "echoed messages differ";

  // Close from the local side, then from the remote side: both ends see each close.
  local_->send(cmd("close", "a"));
  expect(*remote_, "closed", "a");
  expect(*local_, "closed", "a");
  remote_->send(cmd("close", "b"));
  expect(*local_, "closed", "b");
  expect(*remote_, "closed", "b");

  // The association outlives its channels: "c" still carries messages, and a channel opened
  // after the closes (its stream id may be reused) works both ways.
  local_->send(cmd("sendmsg", "c", {{"data_b64", base64(bytesOf("still here"))}, {"text", true}}));
  auto still = expect(*remote_, "message", "c");
  EXPECT_EQ(unbase64(still.value("data_b64", "")), bytesOf("still here"));
  local_->send(cmd("open", "d"));
  expect(*remote_, "datachannel", "d");
  expect(*local_, "open", "d");
  expect(*remote_, "open", "d");
  remote_->send(cmd("sendmsg", "d", {{"data_b64", base64(bytesOf("ping"))}, {"text", true}}));
  auto ping = expect(*local_, "message", "d");
  EXPECT_EQ(unbase64(ping.value("data_b64", "")), bytesOf("ping"));
  local_->send(cmd("sendmsg", "d", {{"data_b64", base64(bytesOf("pong"))}, {"text", false}}));
  auto pong = expect(*remote_, "message", "d");
  EXPECT_EQ(unbase64(pong.value("data_b64", "")), bytesOf("pong"));
  EXPECT_FALSE(pong.value("text", true));

  EXPECT_TRUE(local_->events().errors().empty()) << testing::PrintToString(local_->events().errors());
  EXPECT_TRUE(remote_->events().errors().empty()) << testing::PrintToString(remote_->events().errors());
}

TEST_P(Interop, ByteExactTransferBothWays) {
  const int64_t n = transferBytes();
  for (Peer* p : {local_.get(), remote_.get()}) {
    for (const char* l : {"x", "y"}) setMode(*p, l, "sink", n);
  }
  ASSERT_NO_FATAL_FAILURE(connect("x"));
  answerer_->send(cmd("open", "y"));
  expect(*offerer_, "open", "y");
  expect(*answerer_, "open", "y");
  ASSERT_FALSE(HasFailure());

  // Four flows at once: each side sends n random bytes on each channel.
  for (Peer* p : {local_.get(), remote_.get()}) {
    for (const char* l : {"x", "y"}) p->send(cmd("send", l, {{"bytes", n}}));
  }
  for (Peer* from : {local_.get(), remote_.get()}) {
    Peer& to = other(*from);
    for (const char* l : {"x", "y"}) {
      auto sent = expect(*from, "sent", l, kTransfer);
      auto got = expect(to, "received", l, kTransfer);
      EXPECT_EQ(sent.value("bytes", int64_t(-1)), n) << from->name() << " on " << l;
      EXPECT_EQ(got.value("bytes", int64_t(-1)), n) << to.name() << " on " << l;
      EXPECT_EQ(got.value("sha256", "received"), sent.value("sha256", "sent"))
          << from->name() << " -> " << to.name() << " on " << l << ": bytes differ";
    }
  }
  EXPECT_TRUE(local_->events().errors().empty()) << testing::PrintToString(local_->events().errors());
  EXPECT_TRUE(remote_->events().errors().empty()) << testing::PrintToString(remote_->events().errors());
}

INSTANTIATE_TEST_SUITE_P(BothOfferDirections, Interop, testing::Values(Offerer::Local, Offerer::Remote),
                         offererName);

}  // namespace
}  // namespace vc::interop
