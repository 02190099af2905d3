// Our stack behind the harness's peer interface: the same commands and events as the pion
// peer and the page, carried out with vc::rtc and blocking channel reads and writes on
// threads of this driver (never on the stack's threads).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <map>

#include "rtc/peer_connection.h"
#include "tests/interop/harness.h"

namespace vc::interop {

namespace {

// Formats a SHA-256 digest as lowercase hex, two characters per byte with the high nibble first
// (0x3c gives "3c"), so a digest is 64 characters. Because only a copy is finalized, the running
// sums of Channel and sendBytes can be reported more than once and still take more data.
std::string hexDigest(EVP_MD_CTX* ctx) {
  // Digest of what went in so far, leaving ctx usable.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, md, &n);
  EVP_MD_CTX_free(copy);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// An absent value becomes JSON null rather than being left out, so the test's lookups such as
// bSeen["max_retransmits"] find null for a channel opened without that limit.
json optionalJSON(const std::optional<uint16_t>& v) { return v ? json(*v) : json(nullptr); }

// How reads on one label are handled. "msg" (the default) reports each message as a "message"
// event, "echo" writes it back, and "sink" only hashes and counts it; expect is the byte count at
// which a sink reports "received", and 0 never reports.
struct LabelMode {
  std::string mode = "msg";
  int64_t expect = 0;
};

// One watched data channel. mu guards sum, bytes, messages and reported, which the read thread
// updates while a "report" or "mode" command reads them on the caller's thread.
struct Channel {
  std::shared_ptr<rtc::DataChannel> dc;
  std::string label;
  std::mutex mu;
  EVP_MD_CTX* sum = nullptr;
  int64_t bytes = 0;
  int64_t messages = 0;
  bool reported = false;

  Channel() : sum(EVP_MD_CTX_new()) { EVP_DigestInit_ex(sum, EVP_sha256(), nullptr); }
  ~Channel() { EVP_MD_CTX_free(sum); }

  // A snapshot taken under mu, so bytes, messages and the digest all describe the same point in
  // the stream.
  json report(const std::string& event) {
    std::lock_guard lk(mu);
    return json{{"event", event}, {"label", label}, {"bytes", bytes}, {"messages", messages},
                {"sha256", hexDigest(sum)}};
  }
};

class OurPeer : public Peer {
 public:
  OurPeer() : Peer("ours") {}

  // Creates a loopback-only peer connection with no ICE servers and hooks its callbacks to events.
  // The callbacks capture this, so the destructor closes pc_ before the members they use go away.
  bool start(std::string* why) {
    rtc::Settings st;
    st.loopbackOnly = true;
    auto [pc, err] = rtc::PeerConnection::create(rtc::Configuration{}, st);  // no ICE servers
    if (err) {
      *why = "create peer connection: " + err.message();
      return false;
    }
    pc_ = pc;
    pc_->onLocalCandidate([this](std::optional<rtc::IceCandidate> c) {
      // A null candidate means gathering ended; it goes out as {"type":"end"}, and a real
      // candidate goes out as its JSON tagged "candidate".
      json m = c ? json(c->toJSON()) : json::object();
      m["type"] = c ? "candidate" : "end";
      emitCandidate(m);
    });
    pc_->onIceConnectionStateChange([this](rtc::IceConnectionState s) {
      events().push(json{{"event", "ice"}, {"state", rtc::toString(s)}});
    });
    pc_->onDataChannel([this](std::shared_ptr<rtc::DataChannel> dc) {
      events().push(json{{"event", "datachannel"},
                         {"label", dc->label()},
                         {"id", optionalJSON(dc->id())},
                         {"ordered", dc->ordered()},
                         {"max_retransmits", optionalJSON(dc->maxRetransmits())},
                         {"max_packet_life_time", optionalJSON(dc->maxPacketLifeTime())},
                         {"protocol", dc->protocol()}});
      // Channels the remote side opened are watched with local=false, which the "open" event
      // reports.
      watch(dc, false);
    });
    return true;
  }

  // The order matters: closing_ is set first so spawn starts no new thread and read loops that end
  // push no events. Then pc_ is closed and each channel's deadline woken. The threads are swapped
  // out under mu_ but joined without it, since they take mu_ themselves.
  ~OurPeer() override {
    std::vector<std::shared_ptr<Channel>> chans;
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      for (auto& [_, ch] : channels_) chans.push_back(ch);
      for (auto& ch : all_) chans.push_back(ch);
    }
    if (pc_) pc_->close();
    // Wake whatever still waits on a channel, then collect the threads.
    for (auto& ch : chans) ch->dc->setDeadline(std::chrono::steady_clock::now());
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // Throws from json access (a missing "bytes", a non-number where a number is needed) become an
  // "error" event instead of leaving send.
  void send(const json& m) override {
    try {
      handle(m);
    } catch (const std::exception& e) {
      error(std::string("bad message ") + m.dump() + ": " + e.what());
    }
  }

  rtc::PeerConnection& pc() { return *pc_; }

 private:
  void error(const std::string& msg) { events().push(json{{"event", "error"}, {"message", msg}}); }

  // Until the current description has been delivered, candidates are held back, so the other side
  // never gets a candidate ahead of the description it belongs to.
  void emitCandidate(const json& m) {
    {
      std::lock_guard lk(mu_);
      if (!descSent_) {
        held_.push_back(m);
        return;
      }
    }
    deliver(m);
  }

  // The description goes out first; only then is descSent_ set and the held candidates flushed in
  // their original order.
  void emitDescription(const rtc::SessionDescription& d) {
    deliver(d.toJSON());
    std::vector<json> held;
    {
      std::lock_guard lk(mu_);
      descSent_ = true;
      held.swap(held_);
    }
    for (const auto& m : held) deliver(m);
  }

  // Called before setLocalDescription so that candidates gathered for the new description (also on
  // a restart) queue behind it.
  void holdCandidates() {
    std::lock_guard lk(mu_);
    descSent_ = false;
  }

  // Candidates that arrived before any remote description were parked in pending_; they are
  // applied here, outside mu_, in arrival order.
  void remoteSet() {
    std::vector<rtc::IceCandidateInit> pending;
    {
      std::lock_guard lk(mu_);
      haveRemote_ = true;
      pending.swap(pending_);
    }
    for (const auto& c : pending) addCandidate(c);
  }

  void addCandidate(const rtc::IceCandidateInit& c) {
    if (auto err = pc_->addIceCandidate(c)) error("add candidate " + c.candidate + ": " + err.message());
  }

  void handle(const json& m) {
    std::string type = m.value("type", "");
    if (type == "offer" || type == "answer") {
      auto [d, err] = rtc::SessionDescription::fromJSON(m);
      // Each failure step becomes an "error" event and stops the exchange, so a bad offer produces
      // no answer.
      if (err) return error("parse " + type + ": " + err.message());
      if (auto e = pc_->setRemoteDescription(d)) return error("set remote " + type + ": " + e.message());
      remoteSet();
      if (type == "offer") {
        auto [a, aerr] = pc_->createAnswer();
        if (aerr) return error("create answer: " + aerr.message());
        holdCandidates();
        if (auto e = pc_->setLocalDescription(a)) return error("set local answer: " + e.message());
        emitDescription(a);
      }
      return;
    }
    if (type == "candidate") {
      auto [c, err] = rtc::IceCandidateInit::fromJSON(m);
      if (err) return error("parse candidate " + m.dump() + ": " + err.message());
      // A candidate with an empty string marks the end of the other side's candidates and is not
      // passed to the stack.
      if (c.candidate.empty()) return;  // end of candidates
      {
        std::lock_guard lk(mu_);
        if (!haveRemote_) {
          pending_.push_back(c);
          return;
        }
      }
      addCandidate(c);
      return;
    }
    if (type == "end") return;
    // Messages without a "type" are commands; an unknown signaling type is reported, not ignored.
    if (!type.empty()) return error("unknown message type " + type);

    std::string cmd = m.value("cmd", "");
    std::string label = m.value("label", "");
    if (cmd == "offer" || cmd == "restart") {
      auto [o, err] = pc_->createOffer(rtc::OfferOptions{.iceRestart = cmd == "restart"});
      if (err) return error("create offer: " + err.message());
      holdCandidates();
      if (auto e = pc_->setLocalDescription(o)) return error("set local offer: " + e.message());
      emitDescription(o);
    } else if (cmd == "open") {
      rtc::DataChannelInit init;
      init.ordered = m.value("ordered", true);
      // A non-numeric value makes get throw, which send turns into an "error" event.
      if (m.contains("max_retransmits")) init.maxRetransmits = m["max_retransmits"].get<uint16_t>();
      if (m.contains("max_packet_life_time")) {
        init.maxPacketLifeTime = m["max_packet_life_time"].get<uint16_t>();
      }
      init.protocol = m.value("protocol", "");
      auto [dc, err] = pc_->createDataChannel(label, init);
      if (err) return error("open " + label + ": " + err.message());
      watch(dc, true);
    } else if (cmd == "mode") {
      // The mode is stored before the "mode" event is pushed, so once setMode in the test sees the
      // event, the next read on that label uses it.
      LabelMode lm{m.value("mode", "msg"), m.value("bytes", int64_t(0))};
      std::shared_ptr<Channel> ch;
      {
        std::lock_guard lk(mu_);
        modes_[label] = lm;
        if (auto it = channels_.find(label); it != channels_.end()) ch = it->second;
      }
      events().push(json{{"event", "mode"}, {"label", label}, {"mode", lm.mode}});
      // When the channel is already open, bytes may have been summed before the mode arrived;
      // checking here reports "received" at once if they already reach the expected count.
      if (ch && lm.mode == "sink" && lm.expect > 0) checkSink(*ch, lm);
    } else if (cmd == "quit") {
      pc_->close();
    } else {
      std::shared_ptr<Channel> ch;
      {
        std::lock_guard lk(mu_);
        if (auto it = channels_.find(label); it != channels_.end()) ch = it->second;
      }
      // Only channels whose open callback has run are in channels_, so commands sent before "open"
      // fail with this error.
      if (!ch) return error(cmd + ": no open channel " + label);
      if (cmd == "send") {
        int64_t total = m.at("bytes").get<int64_t>();
        // The transfer runs on its own thread so that send returns at once; chunk defaults to
        // 16384 bytes.
        size_t chunk = m.value("chunk", size_t(16384));
        spawn([this, ch, total, chunk] { sendBytes(ch, total, chunk); });
      } else if (cmd == "sendmsg") {
        auto data = unbase64(m.value("data_b64", ""));
        bool text = m.value("text", false);
        // On the caller's thread, so that messages leave in the order they were asked for.
        if (auto err = ch->dc->writeBlocking(data, text)) error("sendmsg on " + ch->label + ": " + err.message());
      } else if (cmd == "report") {
        events().push(ch->report("report"));
      } else if (cmd == "close") {
        ch->dc->close();
      } else {
        error("unknown command " + cmd);
      }
    }
  }

  // Runs fn on a thread of this driver, joined when the peer goes.
  void spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (closing_) return;
    threads_.emplace_back(std::move(fn));
  }

  // Every channel goes into all_ straight away so the destructor can wake it even if it never
  // opened; it enters channels_ and gets a reader thread only once open.
  void watch(std::shared_ptr<rtc::DataChannel> dc, bool local) {
    auto ch = std::make_shared<Channel>();
    ch->dc = dc;
    ch->label = dc->label();
    {
      std::lock_guard lk(mu_);
      all_.push_back(ch);
    }
    dc->onOpen([this, ch, local] {
      {
        std::lock_guard lk(mu_);
        // A later channel with the same label replaces this entry, so commands reach the newest
        // one.
        channels_[ch->label] = ch;
      }
      events().push(json{{"event", "open"}, {"label", ch->label}, {"id", optionalJSON(ch->dc->id())},
                         {"local", local}});
      spawn([this, ch] { readLoop(ch); });
    });
  }

  LabelMode modeOf(const std::string& label) {
    std::lock_guard lk(mu_);
    auto it = modes_.find(label);
    return it == modes_.end() ? LabelMode{} : it->second;
  }

  // Called both from the read loop and from the "mode" command. The reported flag, decided under
  // ch.mu, makes "received" fire once: with expect 8388608 it fires on the first read that brings
  // bytes to at least that.
  void checkSink(Channel& ch, const LabelMode& lm) {
    bool done = false;
    {
      std::lock_guard lk(ch.mu);
      done = lm.expect > 0 && ch.bytes >= lm.expect && !ch.reported;
      if (done) ch.reported = true;
    }
    // Outside the locked block because report takes ch.mu again, and std::mutex cannot be locked
    // twice by one thread.
    if (done) events().push(ch.report("received"));
  }

  void readLoop(std::shared_ptr<Channel> ch) {
    // The buffer is larger than the largest message the stack allows, so any message is read
    // whole.
    std::vector<uint8_t> buf(rtc::DataChannel::maxMessageSize() + 1024);
    for (int i = 0; i < 10'000'000; i++) {
      auto r = ch->dc->readBlocking(buf);
      if (r.err) {
        // EOF and a closed pipe are ordinary closes and give only "closed"; any other read error
        // also gives an "error" event.
        bool eof = is(r.err, rtc::errEOF());
        json ev{{"event", "closed"}, {"label", ch->label}, {"reason", r.err.message()}};
        {
          std::lock_guard lk(mu_);
          // During destruction the wake-up errors are not reported.
          if (closing_) return;
        }
        events().push(ev);
        if (!eof && !is(r.err, rtc::errClosedPipe())) {
          error("read on " + ch->label + ": " + r.err.message());
        }
        return;
      }
      std::vector<uint8_t> data(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      // The mode is looked up per message, so a change takes effect from the next message on.
      LabelMode lm = modeOf(ch->label);
      if (lm.mode == "echo") {
        // The echo keeps the string or binary kind of the message it got.
        if (auto err = ch->dc->writeBlocking(data, r.isString)) {
          error("echo on " + ch->label + ": " + err.message());
        }
      } else if (lm.mode == "sink") {
        {
          std::lock_guard lk(ch->mu);
          EVP_DigestUpdate(ch->sum, data.data(), data.size());
          ch->bytes += static_cast<int64_t>(data.size());
          ch->messages++;
        }
        checkSink(*ch, lm);
      } else {
        events().push(json{{"event", "message"}, {"label", ch->label}, {"data_b64", base64(data)},
                           {"text", r.isString}});
      }
    }
  }

  // Writes total random bytes in chunks and hashes exactly what was written, for comparison with
  // the receiver's digest. With total 40000 and chunk 16384 the writes are 16384, 16384 and 7232
  // bytes.
  void sendBytes(std::shared_ptr<Channel> ch, int64_t total, size_t chunk) {
    if (chunk == 0) chunk = 16384;
    EVP_MD_CTX* sum = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sum, EVP_sha256(), nullptr);
    std::vector<uint8_t> buf(chunk);
    // A three-minute write deadline bounds a stalled transfer; it is cleared when the loop
    // finishes.
    ch->dc->setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::minutes(3));
    int64_t sent = 0;
    while (sent < total) {
      size_t n = std::min<int64_t>(static_cast<int64_t>(chunk), total - sent);
      RAND_bytes(buf.data(), static_cast<int>(n));
      if (auto err = ch->dc->writeBlocking(std::span<const uint8_t>(buf.data(), n))) {
        error("send on " + ch->label + " after " + std::to_string(sent) + " bytes: " + err.message());
        EVP_MD_CTX_free(sum);
        return;
      }
      EVP_DigestUpdate(sum, buf.data(), n);
      sent += static_cast<int64_t>(n);
    }
    ch->dc->setWriteDeadline(std::nullopt);
    // Pushed only after every byte was written; a failed write reports "error" and no "sent".
    events().push(json{{"event", "sent"}, {"label", ch->label}, {"bytes", sent}, {"sha256", hexDigest(sum)}});
    EVP_MD_CTX_free(sum);
  }

  std::shared_ptr<rtc::PeerConnection> pc_;
  std::mutex mu_;
  bool closing_ = false;
  bool descSent_ = false;
  bool haveRemote_ = false;
  std::vector<json> held_;
  std::vector<rtc::IceCandidateInit> pending_;
  // Entries are added on open and never removed, so a closed channel stays reachable by its label.
  std::map<std::string, std::shared_ptr<Channel>> channels_;  // open channels by label
  std::vector<std::shared_ptr<Channel>> all_;
  std::map<std::string, LabelMode> modes_;
  std::vector<std::thread> threads_;
};

}  // namespace

// Failure to start is never a skip: this peer is built with the tests, so any failure counts as a
// test failure.
Started startOurs() {
  auto p = std::make_unique<OurPeer>();
  std::string why;
  if (!p->start(&why)) return {nullptr, false, why};
  return {std::move(p), false, ""};
}

}  // namespace vc::interop
