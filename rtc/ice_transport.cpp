// The libnice implementation of IceTransport: one NiceAgent with one stream of one component.
//
// Threads and locks:
//  - libnice needs a GLib main context: every agent of the process runs on one GLib thread of
//    its own here (NiceLoop). The agent is made, used and closed there; every libnice signal
//    and the receive callback run there. That thread never waits for anything but its own
//    GLib context, so any thread may wait for it (NiceLoop::runSync), a peer connection's
//    loop included;
//  - libnice's signals and datagrams are handed to the peer connection's loop (rtc/loop.h) in
//    one ordered queue: each appends an event under evMu_ and, when the queue was empty, posts
//    one drain; the drain calls the owner's callbacks on the loop thread, checking closed_
//    before each one (a callback may close the transport);
//  - agent_ is set and read on the GLib thread; sendDatagrams, which any thread may run, takes
//    a reference of its own under agentMu_ so that close() can drop the agent at any time;
//  - no lock is held while calling the owner's callbacks.
#include "rtc/ice_transport.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <glib.h>
#include <netdb.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "rtc/debug.h"
#include "rtc/ice_transport_own.h"
#include "rtc/loop.h"

namespace vc::rtc {

namespace {

constexpr int kUdpSocketBuf = 2 * 1024 * 1024;

struct ParsedURL {
  std::string scheme, host;
  uint16_t port = 0;
  std::string transport;
};

std::pair<ParsedURL, Error> parseIceURL(const std::string& url) {
  ParsedURL u;
  auto c = url.find(':');
  if (c == std::string::npos) return {u, errorf("ice server: malformed url %q", url)};
  u.scheme = toLower(url.substr(0, c));
  std::string rest = url.substr(c + 1);
  if (rest.starts_with("//")) rest = rest.substr(2);
  auto q = rest.find('?');
  if (q != std::string::npos) {
    std::string query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (query.starts_with("transport=")) u.transport = toLower(query.substr(10));
    else return {u, errorf("ice server: unsupported query in %q", url)};
    if (u.transport != "udp" && u.transport != "tcp") return {u, errorf("ice server: unsupported transport in %q", url)};
  }
  if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns")
    return {u, errorf("ice server: unsupported scheme in %q", url)};
  std::string portText;
  if (rest.starts_with("[")) {
    auto e = rest.find(']');
    if (e == std::string::npos) return {u, errorf("ice server: malformed url %q", url)};
    u.host = rest.substr(1, e - 1);
    if (e + 1 < rest.size()) {
      if (rest[e + 1] != ':') return {u, errorf("ice server: malformed url %q", url)};
      portText = rest.substr(e + 2);
    }
  } else {
    auto pc = rest.rfind(':');
    if (pc != std::string::npos) {
      u.host = rest.substr(0, pc);
      portText = rest.substr(pc + 1);
    } else {
      u.host = rest;
    }
  }
  if (u.host.empty()) return {u, errorf("ice server: missing host in %q", url)};
  if (!portText.empty()) {
    char* end = nullptr;
    long p = strtol(portText.c_str(), &end, 10);
    if (*end || p <= 0 || p > 65535) return {u, errorf("ice server: bad port in %q", url)};
    u.port = uint16_t(p);
  } else {
    u.port = (u.scheme == "stuns" || u.scheme == "turns") ? 5349 : 3478;
  }
  return {u, {}};
}

// Resolves a host to an IP text (numeric hosts are returned as they are).
std::pair<std::string, Error> resolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
    freeaddrinfo(res);
    return {host, {}};
  }
  hints.ai_flags = 0;
  hints.ai_socktype = SOCK_DGRAM;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || !res)
    return {"", errorf("ice server: resolving %q: %s", host, gai_strerror(rc))};
  char buf[INET6_ADDRSTRLEN] = {};
  if (res->ai_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  else inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
  freeaddrinfo(res);
  return {buf, {}};
}

bool isLoopbackIP(const std::string& ip) { return ip.starts_with("127.") || ip == "::1"; }

CandidateType fromNiceType(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return CandidateType::Srflx;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return CandidateType::Prflx;
    case NICE_CANDIDATE_TYPE_RELAYED: return CandidateType::Relay;
    default: return CandidateType::Host;
  }
}

std::string addrText(const NiceAddress* a) {
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(a, buf);
  return buf;
}

IceCandidate fromNice(const NiceCandidate* c, const std::string& ufrag) {
  IceCandidate ic;
  ic.foundation = c->foundation;
  ic.component = uint16_t(c->component_id);
  ic.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  if (c->transport == NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE) ic.tcpType = "active";
  else if (c->transport == NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE) ic.tcpType = "passive";
  else if (c->transport == NICE_CANDIDATE_TRANSPORT_TCP_SO) ic.tcpType = "so";
  ic.priority = c->priority;
  ic.address = addrText(&c->addr);
  ic.port = uint16_t(nice_address_get_port(&c->addr));
  if (ic.protocol == "tcp" && ic.tcpType == "active" && ic.port == 0) ic.port = 9;
  ic.type = fromNiceType(c->type);
  if (ic.type != CandidateType::Host) {
    ic.relatedAddress = addrText(&c->base_addr);
    ic.relatedPort = uint16_t(nice_address_get_port(&c->base_addr));
  }
  ic.ufrag = ufrag;
  return ic;
}

CandidateInfo infoFromNice(const NiceCandidate* c) {
  CandidateInfo i;
  i.type = fromNiceType(c->type);
  i.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  i.address = addrText(&c->addr);
  i.port = uint16_t(nice_address_get_port(&c->addr));
  return i;
}

IceTransportState fromNiceState(guint state) {
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING: return IceTransportState::Checking;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY: return IceTransportState::Connected;
    case NICE_COMPONENT_STATE_FAILED: return IceTransportState::Failed;
    default: return IceTransportState::New;
  }
}

// The GLib thread every libnice agent runs on; it lives for the whole process.
class NiceLoop {
 public:
  static NiceLoop& get() {
    static NiceLoop* l = new NiceLoop();
    return *l;
  }
  GMainContext* context() const { return ctx_; }
  bool onThread() const { return std::this_thread::get_id() == tid_; }

  // Queues fn to run on the GLib thread. The hand-over goes through our own lock and an
  // eventfd the GLib thread watches, so no other thread touches the GLib context (whose own
  // locks the sanitizers cannot see).
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(qmu_);
      q_.push_back(std::move(fn));
      if (scheduled_) return;
      scheduled_ = true;
    }
    uint64_t one = 1;
    while (write(efd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Runs fn on the GLib thread and waits for it (inline when already there). Safe from any
  // thread: the GLib thread itself never waits for another.
  void runSync(const std::function<void()>& fn) {
    if (onThread()) {
      fn();
      return;
    }
    postAndWait([this](std::function<void()> f) { post(std::move(f)); }, fn);
  }

 private:
  NiceLoop() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    GSource* s = g_unix_fd_source_new(efd_, G_IO_IN);
    GUnixFDSourceFunc ready = [](gint fd, GIOCondition, gpointer p) -> gboolean {
      uint64_t n;
      while (read(fd, &n, sizeof n) < 0 && errno == EINTR) {
      }
      static_cast<NiceLoop*>(p)->runQueued();
      return G_SOURCE_CONTINUE;
    };
    g_source_set_callback(s, G_SOURCE_FUNC(ready), this, nullptr);
    g_source_attach(s, ctx_);
    g_source_unref(s);
    std::promise<void> started;
    auto f = started.get_future();
    thread_ = std::thread([this, &started] {
      tid_ = std::this_thread::get_id();
      g_main_context_push_thread_default(ctx_);
      started.set_value();
      g_main_loop_run(loop_);
    });
    f.wait();
    thread_.detach();
  }
  void runQueued() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> l(qmu_);
      batch.swap(q_);
      scheduled_ = false;
    }
    for (auto& f : batch) f();
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  int efd_ = -1;
  std::thread thread_;
  std::atomic<std::thread::id> tid_;
  std::mutex qmu_;
  std::deque<std::function<void()>> q_;
  bool scheduled_ = false;
};

class NiceTransport final : public IceTransport, public std::enable_shared_from_this<NiceTransport> {
 public:
  NiceTransport(IceTransportCallbacks cb, Loop& loop) : cb_(std::move(cb)), loop_(loop), nice_(NiceLoop::get()) {}
  // A transport dropped without close() is closed here; after close() nothing is left to do.
  ~NiceTransport() override {
    if (!closeDone_.load()) closeNow(false);
  }

  Error init(const Configuration& cfg, const Settings& st);

  std::pair<std::string, std::string> localCredentials() override {
    std::string ufrag, pwd;
    nice_.runSync([&] {
      gchar *uf = nullptr, *pw = nullptr;
      if (agent_ && nice_agent_get_local_credentials(agent_, stream_, &uf, &pw)) {
        ufrag = uf;
        pwd = pw;
      }
      g_free(uf);
      g_free(pw);
    });
    return {ufrag, pwd};
  }
  void setControlling(bool controlling) override {
    nice_.runSync([&] {
      if (agent_) g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, NULL);
    });
  }
  void gather() override {
    nice_.runSync([&] {
      if (noLocalAddresses_ || !agent_ || !nice_agent_gather_candidates(agent_, stream_)) push(Event{Event::GatheringDone});
    });
  }
  bool restart() override {
    bool ok = false;
    nice_.runSync([&] { ok = agent_ && nice_agent_restart_stream(agent_, stream_); });
    return ok;
  }
  void reportCandidatesAgain() override;
  bool setRemoteCredentials(const std::string& ufrag, const std::string& pwd, bool restartFirst) override {
    bool ok = true;
    nice_.runSync([&] {
      if (!agent_) {
        ok = false;
        return;
      }
      if (restartFirst) nice_agent_restart_stream(agent_, stream_);
      ok = nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
    });
    return ok;
  }
  Error addRemoteCandidate(const IceCandidate& c) override;
  void remoteGatheringDone() override {
    nice_.runSync([&] {
      if (agent_) nice_agent_peer_candidate_gathering_done(agent_, stream_);
    });
  }
  void sendDatagrams(std::span<const std::vector<uint8_t>> batch) override;
  void close() override { closeNow(true); }

 private:
  // What libnice reported, in its order, on its way to the loop thread.
  struct Event {
    enum Kind { Candidate, GatheringDone, State, Pair, Datagram };
    explicit Event(Kind k) : kind(k) {}
    Kind kind;
    IceCandidate candidate;
    IceTransportState state = IceTransportState::New;
    std::optional<CandidatePair> pair;
    size_t off = 0, len = 0;  // a datagram's bytes in data_
  };

  static void cbCandidate(NiceAgent*, NiceCandidate* c, gpointer self);
  static void cbGatheringDone(NiceAgent*, guint, gpointer self);
  static void cbState(NiceAgent*, guint, guint, guint state, gpointer self);
  static void cbPair(NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r, gpointer self);
  static void cbRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self);
  void enlargeSocketBuffers();
  // With waitForDrain, a drain running on the loop thread ends first (not from the
  // destructor: no drain runs then, as it holds a reference, and the last reference may go on
  // the GLib thread, which must not wait).
  void closeNow(bool waitForDrain);
  // Queues an event (from the GLib thread); the first of a batch posts the drain.
  void push(Event ev, const uint8_t* data = nullptr, size_t n = 0);
  void drain();

  const IceTransportCallbacks cb_;
  Loop& loop_;
  NiceLoop& nice_;
  NiceAgent* agent_ = nullptr;  // the GLib thread's; written under agentMu_
  std::mutex agentMu_;
  guint stream_ = 0;
  bool noLocalAddresses_ = false;
  std::mutex evMu_;
  std::deque<Event> events_;    // under evMu_
  std::vector<uint8_t> data_;   // under evMu_: the queued datagrams' bytes
  bool evClosed_ = false;       // under evMu_
  std::deque<Event> batch_;     // the loop thread's
  std::vector<uint8_t> batchData_;  // the loop thread's
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeDone_{false};
  std::vector<GOutputVector> outVecs_;      // the sending thread's
  std::vector<NiceOutputMessage> outMsgs_;  // the sending thread's
};

Error NiceTransport::init(const Configuration& cfg, const Settings& st) {
  bool udp4 = false, udp6 = false, tcp4 = false, tcp6 = false;
  for (auto t : st.networkTypes) {
    udp4 |= t == NetworkType::UDP4;
    udp6 |= t == NetworkType::UDP6;
    tcp4 |= t == NetworkType::TCP4;
    tcp6 |= t == NetworkType::TCP6;
  }
  // Servers.
  struct Relay {
    std::string ip;
    uint16_t port;
    std::string user, pass;
    NiceRelayType type;
  };
  std::vector<Relay> relays;
  std::string stunIP;
  uint16_t stunPort = 0;
  for (auto& s : cfg.iceServers) {
    for (auto& url : s.urls) {
      auto [u, e] = parseIceURL(url);
      if (e) return e;
      // No TLS to ICE servers: falling back to plain TCP would send TURN credentials in the
      // clear to whoever answers on that port.
      if (u.scheme == "turns" || u.scheme == "stuns")
        return errorf("ice server: %q: %s: (TLS to the server) is not supported; use turn: or stun:", url,
                      u.scheme);
      // A server whose name does not resolve is left out, as browsers do: the connection can
      // still work over host candidates and the other servers.
      auto [ip, re] = resolveHost(u.host);
      if (re) continue;
      if (u.scheme == "stun" || u.scheme == "stuns") {
        if (stunIP.empty()) {
          stunIP = ip;
          stunPort = u.port;
        }
      } else {
        NiceRelayType t = NICE_RELAY_TYPE_TURN_UDP;
        if (u.scheme == "turns") t = NICE_RELAY_TYPE_TURN_TLS;
        else if (u.transport == "tcp") t = NICE_RELAY_TYPE_TURN_TCP;
        relays.push_back({ip, u.port, s.username, s.credential, t});
      }
    }
  }
  // Local addresses to gather on.
  std::vector<std::string> addrs;
  if (st.loopbackOnly) {
    if (udp4 || tcp4) addrs.push_back("127.0.0.1");
    if (udp6 || tcp6) addrs.push_back("::1");
  } else {
    GList* ips = nice_interfaces_get_local_ips(st.includeLoopback ? TRUE : FALSE);
    for (GList* i = ips; i; i = i->next) {
      std::string ip = static_cast<char*>(i->data);
      if (!st.includeLoopback && isLoopbackIP(ip)) continue;
      addrs.push_back(ip);
    }
    g_list_free_full(ips, g_free);
  }
  std::vector<std::string> keep;
  for (auto& ip : addrs) {
    unsigned char b[16];
    size_t len = 0;
    if (inet_pton(AF_INET, ip.c_str(), b) == 1) {
      len = 4;
      if (!udp4 && !tcp4) continue;
    } else if (inet_pton(AF_INET6, ip.c_str(), b) == 1) {
      len = 16;
      if (!udp6 && !tcp6) continue;
      if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) continue;  // link-local needs a scope
    } else {
      continue;
    }
    if (st.ipFilter && !st.ipFilter(std::span<const uint8_t>(b, len))) continue;
    keep.push_back(ip);
  }
  noLocalAddresses_ = keep.empty();

  Error result;
  nice_.runSync([&] {
    {
      std::lock_guard<std::mutex> l(agentMu_);
      agent_ = nice_agent_new_full(nice_.context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
    }
    g_object_set(agent_, "ice-udp", (udp4 || udp6) ? TRUE : FALSE, "ice-tcp", (tcp4 || tcp6) ? TRUE : FALSE,
                 "keepalive-conncheck", TRUE, "force-relay",
                 cfg.iceTransportPolicy == IceTransportPolicy::Relay ? TRUE : FALSE, "upnp", FALSE, NULL);
    if (!stunIP.empty()) g_object_set(agent_, "stun-server", stunIP.c_str(), "stun-server-port", guint(stunPort), NULL);
    for (auto& ip : keep) {
      NiceAddress a;
      if (nice_address_set_from_string(&a, ip.c_str())) nice_agent_add_local_address(agent_, &a);
    }
    stream_ = nice_agent_add_stream(agent_, 1);
    if (!stream_) {
      result = newError("ice: cannot add stream");
      return;
    }
    nice_agent_set_stream_name(agent_, stream_, "application");
    for (auto& r : relays)
      nice_agent_set_relay_info(agent_, stream_, 1, r.ip.c_str(), r.port, r.user.c_str(), r.pass.c_str(), r.type);
    g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&NiceTransport::cbCandidate), this);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&NiceTransport::cbGatheringDone), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&NiceTransport::cbState), this);
    g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&NiceTransport::cbPair), this);
    nice_agent_attach_recv(agent_, stream_, 1, nice_.context(), &NiceTransport::cbRecv, this);
  });
  return result;
}

// ---- libnice callbacks (GLib thread) --------------------------------------------------------

void NiceTransport::cbCandidate(NiceAgent* agent, NiceCandidate* c, gpointer self) {
  auto* t = static_cast<NiceTransport*>(self);
  if (c->component_id != 1) return;
  gchar *uf = nullptr, *pw = nullptr;
  std::string ufrag;
  if (nice_agent_get_local_credentials(agent, c->stream_id, &uf, &pw)) ufrag = uf;
  g_free(uf);
  g_free(pw);
  Event ev{Event::Candidate};
  ev.candidate = fromNice(c, ufrag);
  t->push(std::move(ev));
}

void NiceTransport::cbGatheringDone(NiceAgent*, guint, gpointer self) {
  static_cast<NiceTransport*>(self)->push(Event{Event::GatheringDone});
}

void NiceTransport::cbState(NiceAgent*, guint, guint component, guint state, gpointer self) {
  auto* t = static_cast<NiceTransport*>(self);
  if (component != 1) return;
  RTC_DEBUG("%p nice state %s\n", (void*)t, nice_component_state_to_string(NiceComponentState(state)));
  // libnice may report a working component before its selected-pair signal: take the pair
  // from the agent then, so that "connected" never comes without one.
  Event ev{Event::State};
  ev.state = fromNiceState(state);
  if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) && t->agent_) {
    NiceCandidate *l = nullptr, *r = nullptr;
    if (nice_agent_get_selected_pair(t->agent_, t->stream_, 1, &l, &r) && l && r)
      ev.pair = CandidatePair{infoFromNice(l), infoFromNice(r)};
  }
  if (ev.pair) t->enlargeSocketBuffers();
  t->push(std::move(ev));
}

void NiceTransport::cbPair(NiceAgent*, guint, guint component, NiceCandidate* l, NiceCandidate* r, gpointer self) {
  auto* t = static_cast<NiceTransport*>(self);
  if (component != 1) return;
  Event ev{Event::Pair};
  ev.pair = CandidatePair{infoFromNice(l), infoFromNice(r)};
  t->push(std::move(ev));
}

void NiceTransport::cbRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
  static_cast<NiceTransport*>(self)->push(Event{Event::Datagram}, reinterpret_cast<const uint8_t*>(buf), len);
}

void NiceTransport::push(Event ev, const uint8_t* data, size_t n) {
  {
    std::lock_guard<std::mutex> l(evMu_);
    if (evClosed_) return;
    bool first = events_.empty();
    if (ev.kind == Event::Datagram) {
      ev.off = data_.size();
      ev.len = n;
      data_.insert(data_.end(), data, data + n);
    }
    events_.push_back(std::move(ev));
    if (!first) return;
  }
  std::weak_ptr<NiceTransport> w = weak_from_this();
  loop_.post([w] {
    if (auto t = w.lock()) t->drain();
  });
}

void NiceTransport::drain() {
  {
    std::lock_guard<std::mutex> l(evMu_);
    batch_.swap(events_);
    batchData_.swap(data_);
  }
  for (auto& ev : batch_) {
    if (closed_.load()) break;
    switch (ev.kind) {
      case Event::Candidate: cb_.onCandidate(std::move(ev.candidate)); break;
      case Event::GatheringDone: cb_.onGatheringDone(); break;
      case Event::State: cb_.onStateChange(ev.state, ev.pair); break;
      case Event::Pair: cb_.onSelectedPair(*ev.pair); break;
      case Event::Datagram: cb_.onDatagram(batchData_.data() + ev.off, ev.len); break;
    }
  }
  batch_.clear();
  batchData_.clear();  // keeps its capacity: the next batch of the same size allocates nothing
}

// The kernel's default datagram buffers (about 200 KB) overflow under a fast sender's bursts,
// and every datagram lost there costs SCTP a retransmission. Ask for more on the socket that
// carries the selected pair (the kernel caps the request at its own maximum).
void NiceTransport::enlargeSocketBuffers() {
  GSocket* s = nice_agent_get_selected_socket(agent_, stream_, 1);
  if (!s) return;  // a relayed pair: the socket is libnice's own
  int fd = g_socket_get_fd(s);
  int size = kUdpSocketBuf;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  g_object_unref(s);
}

void NiceTransport::reportCandidatesAgain() {
  // After an ICE restart the sockets stay; their candidates are reported again under the
  // new credentials, then the end of gathering.
  std::weak_ptr<NiceTransport> w = weak_from_this();
  nice_.post([w] {
    auto t = w.lock();
    if (!t || !t->agent_) return;
    std::string ufrag;
    gchar *uf = nullptr, *pw = nullptr;
    if (nice_agent_get_local_credentials(t->agent_, t->stream_, &uf, &pw)) ufrag = uf;
    g_free(uf);
    g_free(pw);
    GSList* cands = nice_agent_get_local_candidates(t->agent_, t->stream_, 1);
    for (GSList* i = cands; i; i = i->next) {
      Event ev{Event::Candidate};
      ev.candidate = fromNice(static_cast<NiceCandidate*>(i->data), ufrag);
      t->push(std::move(ev));
    }
    g_slist_free_full(cands, (GDestroyNotify)&nice_candidate_free);
    t->push(Event{Event::GatheringDone});
  });
}

Error NiceTransport::addRemoteCandidate(const IceCandidate& c) {
  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  switch (c.type) {
    case CandidateType::Host: type = NICE_CANDIDATE_TYPE_HOST; break;
    case CandidateType::Srflx: type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE; break;
    case CandidateType::Prflx: type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE; break;
    case CandidateType::Relay: type = NICE_CANDIDATE_TYPE_RELAYED; break;
  }
  NiceAddress addr;
  if (!nice_address_set_from_string(&addr, c.address.c_str()))
    return errorf("ice candidate: address %q is not an IP address", c.address);
  if (c.port == 0 && !(c.protocol == "tcp" && c.tcpType == "active"))
    return newError("ice candidate: port 0");
  Error result;
  nice_.runSync([&] {
    if (!agent_) {
      result = errConnectionClosed();
      return;
    }
    NiceCandidate* nc = nice_candidate_new(type);
    nc->stream_id = stream_;
    nc->component_id = 1;
    if (c.protocol == "udp") nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    else if (c.tcpType == "active") nc->transport = NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE;
    else if (c.tcpType == "so") nc->transport = NICE_CANDIDATE_TRANSPORT_TCP_SO;
    else nc->transport = NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE;
    nc->addr = addr;
    nice_address_set_port(&nc->addr, c.port);
    nc->priority = c.priority;
    g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (!c.relatedAddress.empty() && nice_address_set_from_string(&nc->base_addr, c.relatedAddress.c_str()))
      nice_address_set_port(&nc->base_addr, c.relatedPort);
    GSList* list = g_slist_append(nullptr, nc);
    int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    g_slist_free(list);
    nice_candidate_free(nc);
    if (added < 0) result = newError("ice candidate: refused by the ice agent");
  });
  return result;
}

void NiceTransport::sendDatagrams(std::span<const std::vector<uint8_t>> batch) {
  // close() may drop the agent at any time: the send uses a reference of its own.
  NiceAgent* agent = nullptr;
  {
    std::lock_guard<std::mutex> l(agentMu_);
    if (agent_) agent = static_cast<NiceAgent*>(g_object_ref(agent_));
  }
  if (!agent) return;
  outVecs_.resize(batch.size());
  outMsgs_.resize(batch.size());
  for (size_t i = 0; i < batch.size(); i++) {
    outVecs_[i] = GOutputVector{batch[i].data(), batch[i].size()};
    outMsgs_[i] = NiceOutputMessage{&outVecs_[i], 1};
  }
  guint off = 0, n = guint(batch.size());
  while (off < n) {
    gint r = nice_agent_send_messages_nonblocking(agent, stream_, 1, outMsgs_.data() + off, n - off, nullptr, nullptr);
    off += r > 0 ? guint(r) : 1;
  }
  g_object_unref(agent);
}

void NiceTransport::closeNow(bool waitForDrain) {
  nice_.runSync([&] {
    if (!agent_) return;
    g_signal_handlers_disconnect_by_data(agent_, this);
    nice_agent_attach_recv(agent_, stream_, 1, nice_.context(), nullptr, nullptr);
    NiceAgent* a = agent_;
    {
      std::lock_guard<std::mutex> l(agentMu_);
      agent_ = nullptr;
    }
    nice_agent_close_async(a, [](GObject* src, GAsyncResult*, gpointer) { g_object_unref(src); }, nullptr);
  });
  {
    std::lock_guard<std::mutex> l(evMu_);
    evClosed_ = true;
    events_.clear();
    data_.clear();
  }
  closed_.store(true);
  // A drain already running on the loop thread finishes its callback before this returns
  // (inline when called from a callback on the loop thread itself).
  if (waitForDrain && !loop_.onThread()) loop_.runSync([] {});
  closeDone_.store(true);
}

}  // namespace

std::pair<std::shared_ptr<IceTransport>, Error> IceTransport::create(const Configuration& config,
                                                                     const Settings& settings,
                                                                     IceTransportCallbacks cb, Loop& loop) {
  // VC_ICE_TRANSPORT=own (read once) runs whole programs on the own transport.
  static const bool ownFromEnv = [] {
    const char* v = getenv("VC_ICE_TRANSPORT");
    return v && std::string(v) == "own";
  }();
  if (settings.ownIceTransport || ownFromEnv) return createOwnIceTransport(config, settings, std::move(cb), loop);
  auto t = std::make_shared<NiceTransport>(std::move(cb), loop);
  if (Error e = t->init(config, settings)) {
    t->close();
    return {nullptr, e};
  }
  return {t, {}};
}

}  // namespace vc::rtc
