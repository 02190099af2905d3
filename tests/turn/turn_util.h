// Helpers of the TURN tests: a scripted HTTP server for the replies a real signaling server
// never gives, a coturn instance on loopback with a shared secret, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/peer_connection.h"
#include "tests/e2e/proc.h"

namespace vcturn {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// One answer of the scripted server.
struct Reply {
  int status = 200;
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  // The reply is held back this long, checked every 10 ms, and is sent early when the server is
  // stopping.
  std::chrono::milliseconds delay{0};
};

// One entry per request read, in arrival order across all connections; an entry's index is the
// request number passed to the script.
struct SeenRequest {
  std::string target;
  std::string authorization;
};

// An HTTP server on 127.0.0.1 that answers every request with script(request number).
class ScriptedServer {
 public:
  // `acc_(ioc_)` relies on `ioc_` being declared before `acc_`. Binding to port 0 lets the system
  // choose the port, and `port` and `url` are set before the accept thread starts, so callers can
  // read them right after construction.
  explicit ScriptedServer(std::function<Reply(size_t)> script) : script_(std::move(script)), acc_(ioc_) {
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acc_.open(ep.protocol());
    acc_.set_option(tcp::acceptor::reuse_address(true));
    acc_.bind(ep);
    acc_.listen();
    port = acc_.local_endpoint().port();
    url = "http://127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters. `stop_` is set, a throwaway connection unblocks the pending accept, and the
  // accept thread is joined before `socks_` and `conns_` are touched. Then the sockets are shut
  // down so that blocked reads fail and each `serve` returns before its thread is joined.
  ~ScriptedServer() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // Wakes the accept.
      boost::asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    }
    thread_.join();
    {
      // Ends the reads of kept-alive connections.
      std::lock_guard<std::mutex> l(mu_);
      // Shutting down makes a pending `http::read` fail, so `serve` returns instead of waiting for
      // the next keep-alive request.
      for (auto& s : socks_) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : conns_) t.join();
  }
  // Returns a copy taken under the lock, so the caller can keep it while connections are still
  // served.
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_.size();
  }
  // Takes effect from the next request, because the script is called under the same mutex.
  void setScript(std::function<Reply(size_t)> s) {
    std::lock_guard<std::mutex> l(mu_);
    script_ = std::move(s);
  }

  uint16_t port = 0;
  std::string url;

 private:
  void loop() {
    while (!stop_) {
      tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acc_.accept(sock, ec);
      // Checking `stop_` after accept drops the destructor's wake-up connection instead of serving
      // it.
      if (ec || stop_) break;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      {
        std::lock_guard<std::mutex> l(mu_);
        socks_.push_back(s);
      }
      // `conns_` is only pushed here, on the accept thread, and is read only after that thread has
      // been joined, so it needs no lock.
      conns_.emplace_back([this, s] { serve(*s); });
    }
  }
  void serve(tcp::socket& sock) {
    beast::flat_buffer buf;
    // At most 1000 requests are served on one connection.
    for (int i = 0; i < 1000 && !stop_; i++) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) return;
      Reply r;
      {
        std::lock_guard<std::mutex> l(mu_);
        // The script runs while `mu_` is held, so numbers start at 0 and are unique across
        // connections. A script must not call `seen()` or `count()`, since `std::mutex` cannot be
        // locked twice by the same thread.
        seen_.push_back({std::string(req.target()), std::string(req[http::field::authorization])});
        r = script_(seen_.size() - 1);
      }
      auto end = std::chrono::steady_clock::now() + r.delay;
      while (std::chrono::steady_clock::now() < end && !stop_) std::this_thread::sleep_for(10ms);
      http::response<http::string_body> res{http::status(r.status), req.version()};
      for (auto& [k, v] : r.headers) res.set(k, v);
      res.body() = r.body;
      // The connection is kept open only if the client asked for that; otherwise `serve` returns
      // after the write.
      res.keep_alive(req.keep_alive());
      // Sets Content-Length from the body, so a keep-alive client knows where the reply ends.
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  std::function<Reply(size_t)> script_;
  boost::asio::io_context ioc_;
  tcp::acceptor acc_;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::vector<std::shared_ptr<tcp::socket>> socks_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// A fresh directory under /tmp, removed with the object.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vcturn-XXXXXX";
    // `mkdtemp` fills in the X's in place and creates the directory, readable only by its owner.
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name, const std::string& text, bool priv = true) const {
    std::string p = path + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the permissions change and before the path is returned.
    std::ofstream(p) << text;
    // By default the file is readable and writable only by its owner; the TURN secret, the token
    // list and the coturn config are written this way.
    if (priv) std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return p;
  }
  std::string path;
};

// A free UDP and TCP port on 127.0.0.1 (bound and released; good enough on a test machine).
inline uint16_t freePort() {
  boost::asio::io_context io;
  for (int i = 0; i < 50; i++) {
    // A free TCP port is taken from the system and released, then the same number is tried for
    // UDP. It is returned only if both bind, with up to 50 tries, and 0 after that.
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    uint16_t p = a.local_endpoint().port();
    a.close();
    boost::system::error_code ec;
    boost::asio::ip::udp::socket u(io);
    u.open(boost::asio::ip::udp::v4());
    u.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), p), ec);
    if (!ec) return p;
  }
  return 0;
}

// coturn on 127.0.0.1 with a shared secret (time-limited credentials only), relaying between
// loopback addresses.
class Coturn {
 public:
  Coturn(const TempDir& dir, const std::string& secret, uint16_t port = 0, int minPort = 50000, int maxPort = 50999) {
    // `port` 0 means pick one with `freePort`; `minPort` and `maxPort` bound the ports coturn
    // relays from.
    this->port = port ? port : freePort();
    // With `use-auth-secret`, coturn accepts only usernames and passwords derived from
    // `static-auth-secret`. The user database and pid file live in the temporary directory, so
    // they are removed along with it.
    std::string conf = "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" + std::to_string(this->port) +
                       "\nmin-port=" + std::to_string(minPort) + "\nmax-port=" + std::to_string(maxPort) +
                       "\nuse-auth-secret\nstatic-auth-secret=" + secret +
                       "\nrealm=varnel.test\nallow-loopback-peers\nno-tls\nno-dtls\nno-cli\nfingerprint\n"
                       "no-multicast-peers\nsimple-log\nno-software-attribute\n" +
                       // VC_TURN_VERBOSE set in the environment: coturn logs every request.
                       std::string(getenv("VC_TURN_VERBOSE") ? "verbose\n" : "") +
                       "userdb=" + dir.path + "/turndb\npidfile=" + dir.path + "/turnserver.pid\n";
    std::string path = dir.file("turnserver.conf", conf);
    proc = std::make_unique<vctest::Child>(
        std::vector<std::string>{"/usr/bin/turnserver", "-c", path, "--log-file", "stdout"});
    // The constructor blocks until coturn answers or 15 s pass; callers check `ready` rather than
    // an exception.
    ready = waitReady();
  }
  bool waitReady() {
    // Ready once it answers a STUN binding request.
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      // A STUN probe is tried only once coturn has logged its startup line. Each probe is limited
      // to 3 s, and an answer containing a reflexive address means it is serving.
      if (proc->count("Total General servers") > 0) {
        std::string cmd = "timeout 3 turnutils_stunclient -p " + std::to_string(port) + " 127.0.0.1 2>&1";
        FILE* f = popen(cmd.c_str(), "r");
        std::string out;
        char b[512];
        while (f && fgets(b, sizeof b, f)) out += b;
        if (f) pclose(f);
        if (out.find("reflexive addr") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"; }
  uint16_t port = 0;
  bool ready = false;
  std::unique_ptr<vctest::Child> proc;
};

// Gathers candidates of one peer connection whose only ICE server is the TURN server with
// these credentials; the relayed candidates it got.
inline std::vector<vc::rtc::IceCandidate> relayCandidates(const std::string& url, const std::string& user,
                                                          const std::string& pass) {
  vc::rtc::Configuration cfg;
  cfg.iceServers.push_back(vc::rtc::IceServer{{url}, user, pass});
  vc::rtc::Settings st;
  st.loopbackOnly = true;
  st.networkTypes = {vc::rtc::NetworkType::UDP4};
  auto [pc, err] = vc::rtc::PeerConnection::create(cfg, st);
  if (err) {
    ADD_FAILURE() << err.message();
    return {};
  }
  std::mutex mu;
  std::vector<vc::rtc::IceCandidate> relays;
  std::atomic<bool> done{false};
  // A null candidate marks the end of gathering. The callback may run on another thread, hence the
  // atomic flag and the mutex around `relays`.
  pc->onLocalCandidate([&](std::optional<vc::rtc::IceCandidate> c) {
    if (!c) {
      done = true;
      return;
    }
    if (c->type == vc::rtc::CandidateType::Relay) {
      std::lock_guard<std::mutex> l(mu);
      relays.push_back(*c);
    }
  });
  auto [dc, e1] = pc->createDataChannel("probe");
  auto [offer, e2] = pc->createOffer();
  EXPECT_FALSE(e2) << e2.message();
  EXPECT_FALSE(pc->setLocalDescription(offer));
  // Waits at most 20 s for gathering to end. If it does not end, the relays gathered so far are
  // still returned, with a failed expectation.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(done.load()) << "gathering did not end";
  pc->close();
  // Locked so that the copy does not overlap a callback still pushing a candidate.
  std::lock_guard<std::mutex> l(mu);
  return relays;
}

}  // namespace vcturn
