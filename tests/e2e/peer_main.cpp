// vc-e2e-peer: one endpoint for the end-to-end tests, as a process of its own (so that a test
// can kill, freeze or restart it, or run it inside a network namespace).
//
//   vc-e2e-peer -mode client|host -id ID -peer ID -sig URL [-count N] [settings...]
//   vc-e2e-peer -v1 -mode client|host ...   a peer that speaks signaling version 1 (no "v")
//
// Stream settings: -listen ADDR (client), -target ADDR (host), -idle SECONDS, -retransmits N,
// -live-wait DURATION; the debug listener: -pprof PORT [-pprof-addr IP]; -nofile N lowers the
// process's descriptor limit before the engine starts.
//
// Every engine log line goes to standard output, one per line.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/app.h"
#include "pkg/signaling.h"
#include "rtc/peer_connection.h"

namespace {

// Serializes whole lines so that engine threads, the detached status threads and the signal waiter
// never interleave text, and flushes each line so a reader on the other end of a pipe sees it at
// once.
std::mutex outMu;
void out(const std::string& line) {
  std::lock_guard<std::mutex> l(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Routes both engine callbacks to standard output; status events become "status CODE TEXT" lines.
class StdoutLog : public vc::CoreCallback {
 public:
  int64_t Log(const std::string& text) override {
    out(text);
    return 0;
  }
  int64_t OnEmitStatus(int64_t code, const std::string& text) override {
    out("status " + std::to_string(code) + " " + text);
    return 0;
  }
};

// Set only by the signal waiter; every loop below polls it between steps, so a blocked read or
// poll finishes its current call before the loop notices.
std::atomic<bool> stopRequested{false};

// std::stod reads the leading number and ignores the suffix, so "250ms" gives 250 × 1e6 and "1.5s"
// gives 1.5e9. "ms" must be tested first because it also ends in "s". A bare number such as "2"
// counts as seconds.
vc::Duration parseDur(const std::string& s) {
  double v = std::stod(s);
  if (s.ends_with("ms")) return vc::Duration(int64_t(v * 1e6));
  if (s.ends_with("s")) return vc::Duration(int64_t(v * 1e9));
  return vc::Duration(int64_t(v * 1e9));
}

// Empty pieces are dropped: "a,,b," gives {"a","b"} and "" gives nothing. The b <= size bound lets
// the text after the last comma be visited, and e + 1 past the end stops the loop.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> outv;
  size_t b = 0;
  while (b <= s.size()) {
    size_t e = s.find(',', b);
    if (e == std::string::npos) e = s.size();
    if (e > b) outv.push_back(s.substr(b, e - b));
    b = e + 1;
  }
  return outv;
}

// ---- a version-1 peer, made of the stack and the mailbox exchanges only ----------------------

struct V1Peer {
  vc::App& app;
  std::string mode, id, peer, sig;
  bool loopback = true;
  std::vector<std::string> exclude;
  // Client: once the status channel opens, one message of this many numbered ping lines.
  int burst = 0;

  std::shared_ptr<vc::rtc::PeerConnection> pc = {};
  std::mutex mu = {};
  // Guarded by mu. It grows with every local candidate, so each "candidates" signal carries the
  // whole list gathered so far, not just the newest one.
  std::vector<vc::ICECandidateInit> local = {};
  std::vector<std::thread> threads = {};

  // Starts the coroutine on the app's executor and blocks the calling thread until it yields its
  // result.
  template <class T>
  T run(vc::awaitable<T> aw) {
    return boost::asio::co_spawn(app.executor(), std::move(aw), boost::asio::use_future).get();
  }

  // Makes at most 20 attempts, each limited to 5 s with a 200 ms pause after a failure, so one
  // call can block for about 104 s. After the last failure, or once a stop is requested, it gives
  // up without reporting to the caller.
  void send(vc::Signal s) {
    s.To = peer;
    s.From = id;
    std::string body = vc::encodeSendRequest({s.From, s.To, vc::encodeSignal(s)});
    for (int i = 0; i < 20 && !stopRequested; i++) {
      vc::Error e = run(vc::postSend(app, vc::Context::withTimeout(vc::Context(), std::chrono::seconds(5)), sig, body));
      if (!e) return;
      out("v1: send failed: " + e.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  void makePC() {
    vc::rtc::Settings st;
    st.loopbackOnly = loopback;
    // Failing to create the connection ends the whole process with status 1.
    auto [p, err] = vc::rtc::PeerConnection::create({}, st);
    if (err) {
      out("v1: create: " + err.message());
      std::exit(1);
    }
    pc = p;
    // The end-of-gathering callback (no candidate) is ignored. Sending happens on a detached
    // thread because send() may block for a long time with retries.
    pc->onLocalCandidate([this](std::optional<vc::rtc::IceCandidate> c) {
      if (!c) return;
      vc::Signal s;
      s.Type = "candidates";
      {
        std::lock_guard<std::mutex> l(mu);
        local.push_back({c->line(), c->sdpMid, c->sdpMLineIndex, std::nullopt});
        s.Candidates = local;
      }
      std::thread([this, s] { send(s); }).detach();
    });
    pc->onIceConnectionStateChange(
        [](vc::rtc::IceConnectionState s) { out("v1: ice " + vc::rtc::toString(s)); });
    // Only a channel labelled "status" is served; any other channel opened by the remote side is
    // ignored.
    pc->onDataChannel([this](std::shared_ptr<vc::rtc::DataChannel> dc) {
      if (dc->label() != "status") return;
      dc->onOpen([this, dc] { serveStatus(dc); });
    });
  }

  // Reads status lines; answers pings like a version-1 host (bare "pong") or echoes a number.
  void serveStatus(std::shared_ptr<vc::rtc::DataChannel> dc) {
    out("v1: status open");
    // Trailing CR/LF are stripped first. A bare "ping" gets "pong" only in host mode, while "ping
    // N" gets "pong N" in either mode. For example, "ping 3\r\n" is answered "pong 3\n". The
    // thread ends on the first read error.
    std::thread([this, dc] {
      std::vector<uint8_t> buf(vc::rtc::DataChannel::maxMessageSize());
      while (!stopRequested) {
        auto r = dc->readBlocking(buf);
        if (r.err) {
          out("v1: status read: " + r.err.message());
          return;
        }
        std::string text(reinterpret_cast<char*>(buf.data()), r.n);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        out("v1: rx " + text);
        std::string reply;
        if (text == "ping" && mode == "host") reply = "pong\n";
        else if (text.rfind("ping ", 0) == 0) reply = "pong " + text.substr(5) + "\n";
        if (!reply.empty()) dc->writeBlocking(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
      }
    }).detach();
    // The burst goes out as a single message, e.g. burst 3 sends "ping 1\nping 2\nping 3\n" in one
    // write.
    if (mode == "client" && burst > 0) {
      std::string lines;
      for (int i = 1; i <= burst; i++) lines += "ping " + std::to_string(i) + "\n";
      dc->writeBlocking(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(lines.data()), lines.size()));
    }
    if (mode == "client") {
      // Sends "ping\n" every second until a write returns an error or a stop is requested.
      std::thread([dc] {
        const std::string ping = "ping\n";
        while (!stopRequested) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          if (dc->writeBlocking(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())))
            return;
        }
      }).detach();
    }
  }

  // The client creates the channel and sends the offer before polling; the host only reacts to
  // what arrives in its mailbox.
  int main() {
    makePC();
    if (mode == "client") {
      auto [dc, e0] = pc->createDataChannel("status");
      if (e0) return 1;
      dc->onOpen([this, dc] { serveStatus(dc); });
      auto [offer, e1] = pc->createOffer();
      pc->setLocalDescription(offer);
      vc::Signal s;
      s.Type = "offer";
      s.SDP = vc::SessionDescription{"offer", offer.sdp};
      send(s);
      out("v1: offer sent");
    }
    while (!stopRequested) {
      // Each poll waits up to 30 s. On an error it pauses 200 ms and polls again. An empty Type
      // means nothing arrived.
      auto [s, err] = run(vc::pollMailbox(app, vc::Context::withTimeout(vc::Context(), std::chrono::seconds(30)), sig, id));
      if (err) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      if (s.Type.empty()) continue;
      out("v1: got " + s.Type + (s.ICERestart ? " (ice restart)" : "") + " v=" + std::to_string(s.V));
      if (s.Type == "offer" && mode == "host" && s.SDP) {
        // Once a remote description is set, later offers, including ICE restarts, are logged but
        // never answered.
        if (pc->remoteDescription()) continue;
        pc->setRemoteDescription({vc::rtc::SdpType::Offer, s.SDP->sdp});
        auto [ans, e] = pc->createAnswer();
        pc->setLocalDescription(ans);
        vc::Signal a;
        a.Type = "answer";
        a.SDP = vc::SessionDescription{"answer", ans.sdp};
        send(a);
        out("v1: answer sent");
      } else if (s.Type == "answer" && mode == "client" && s.SDP) {
        pc->setRemoteDescription({vc::rtc::SdpType::Answer, s.SDP->sdp});
      } else if (s.Type == "candidates") {
        // Because every candidates signal repeats the full list, the same candidates are added
        // again each time a new list arrives.
        for (auto& c : s.Candidates) pc->addIceCandidate({c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment});
      }
    }
    pc->close();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> f;
  bool v1 = false;
  // Each flag except -v1 and -loopback takes the next argument as its value, keyed without the
  // first dash: "-id a" sets f["id"] = "a". A flag left without a value exits with status 2.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-v1") {
      v1 = true;
      continue;
    }
    if (a == "-loopback") {
      f["loopback"] = "1";
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "flag %s needs a value\n", a.c_str());
      return 2;
    }
    f[a.substr(1)] = argv[++i];
  }
  // With SIGPIPE ignored, writes to a closed pipe or socket return errors instead of killing the
  // process. SIGINT and SIGTERM are blocked before any thread starts, so every thread inherits the
  // mask and only the sigwait below receives them.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vc::App app;
  app.CoreCallback = std::make_shared<StdoutLog>();
  app.LogLevel = f.count("level") ? std::stoi(f["level"]) : 4;
  app.STUNURLs = std::vector<std::string>{};
  app.iceLoopbackOnly = f.count("loopback") > 0;
  if (f.count("token")) app.Token = f["token"];
  if (f.count("exclude")) app.ICEExcludeIPs = splitComma(f["exclude"]);
  if (f.count("handshake")) app.HandshakeTimeout = parseDur(f["handshake"]);
  if (f.count("grace")) app.ICEDisconnectGrace = parseDur(f["grace"]);
  if (f.count("restart-timeout")) app.ICERestartTimeout = parseDur(f["restart-timeout"]);
  if (f.count("disc")) app.ICEDisconnectedTimeout = parseDur(f["disc"]);
  if (f.count("failed")) app.ICEFailedTimeout = parseDur(f["failed"]);
  if (f.count("keepalive")) app.ICEKeepaliveInterval = parseDur(f["keepalive"]);
  if (f.count("connect-timeout")) app.ICEConnectTimeout = parseDur(f["connect-timeout"]);
  if (f.count("status")) app.StatusDatachannelTimeout = uint16_t(std::stoi(f["status"]));
  if (f.count("hb")) app.heartbeatInterval = parseDur(f["hb"]);
  if (f.count("idle")) app.DatachannelIdleTimeout = uint16_t(std::stoi(f["idle"]));
  if (f.count("retransmits")) app.DatachannelMaxRetransmits = uint16_t(std::stoi(f["retransmits"]));
  if (f.count("live-wait")) app.LiveSessionWait = parseDur(f["live-wait"]);
  if (f.count("pprof")) app.PprofWebDebugPort = uint16_t(std::stoi(f["pprof"]));
  if (f.count("pprof-addr")) app.PprofWebDebugAddr = f["pprof-addr"];
  if (f.count("nofile")) {
    // Sets both the soft and the hard limit to N; if setrlimit refuses, the process exits with
    // status 1.
    rlim_t n = rlim_t(std::stoul(f["nofile"]));
    struct rlimit rl{n, n};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      std::perror("setrlimit");
      return 1;
    }
  }

  // Waits for the first SIGINT or SIGTERM, then sets the stop flag and stops the engine.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stopRequested = true;
    out("signal received, stopping");
    app.Stop();
  });
  waiter.detach();

  if (v1) {
    // Fields are filled in declaration order: app, mode, id, peer, sig, loopback, exclude. Both
    // names get "_t01" appended, so "-id a -peer b" polls mailbox "a_t01" and sends to "b_t01".
    V1Peer p{app, f["mode"], f["id"], f["peer"], f["sig"], app.iceLoopbackOnly, app.ICEExcludeIPs};
    if (f.count("burst")) p.burst = std::stoi(f["burst"]);
    p.id += "_t01";
    p.peer += "_t01";
    return p.main();
  }

  std::string target = f.count("target") ? f["target"] : "127.0.0.1:9";
  std::string listen = f.count("listen") ? f["listen"] : "127.0.0.1:0";
  app.SetConfig(f["mode"], f["id"], f["peer"], target, f["mode"] == "client" ? listen : "", f["sig"],
                f.count("count") ? std::stoll(f["count"]) : 1, "client");
  // The "engine stopped" line is printed only after Start returns without an error.
  if (vc::Error e = app.Start()) {
    out("start failed: " + e.message());
    return 1;
  }
  out("engine stopped");
  return 0;
}
