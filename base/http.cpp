/*
 * Runs HTTP exchanges for coroutines over one libcurl multi handle driven by a dedicated worker
 * thread. send() packs the request into a Transfer and queues it in Impl under a mutex, waking the
 * worker through an eventfd. The worker builds the curl easy handle, adds it to the multi handle
 * and registers a context callback that queues a cancel. curl reports the sockets and time-out it
 * wants through onSocket and onTimer, which the worker turns into epoll interest and a wait bound.
 * Finished transfers fill the shared Pending result and set its event, which resumes the awaiting
 * coroutine.
 */
#include "base/http.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

namespace vc {

// ---- headers --------------------------------------------------------------------------------

namespace {

// ASCII case-insensitive compare. Bytes go to std::tolower as unsigned char, so values above 0x7F
// are never passed as negative ints; different lengths fail at once.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A'..'Z' onto 'a'..'z', and only letters land in that range after the
  // fold.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the string's terminating NUL, so c != 0 keeps a NUL byte from counting as
  // a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

}  // namespace

// Example: name "X-Id" with a value holding "\r\n" fails on the CR (0x0D), and the message quotes
// only the name.
Error checkHeaderField(std::string_view name, std::string_view value) {
  if (name.empty()) return newError("empty header field name");
  for (unsigned char c : name)
    if (!tokenChar(c)) return errorf("invalid header field name %q", name);
  // The value is never printed: it may be a secret (a bearer token).
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return errorf("the value of header field %q holds a control character (CR, LF, NUL, ...)", name);
  return Error();
}

Error checkRequestLine(std::string_view method, std::string_view url) {
  // An empty method is accepted because setup() sends it as GET.
  if (method.empty()) return Error();
  for (unsigned char c : method)
    if (!tokenChar(c)) return errorf("invalid method %q", method);
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return newError("the URL holds a space or a control character");
  return Error();
}

void HttpHeaders::add(std::string name, std::string value) { f_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(std::string name, std::string value) {
  // Deleting first and then appending moves the single remaining field to the end of the order
  // instead of keeping its old position.
  del(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::del(std::string_view name) {
  f_.erase(std::remove_if(f_.begin(), f_.end(), [&](const auto& kv) { return equalFold(kv.first, name); }), f_.end());
}

std::string HttpHeaders::get(std::string_view name) const {
  // Returns the first match in insertion order; later duplicates added by add() are visible only
  // through fields().
  for (const auto& [k, v] : f_)
    if (equalFold(k, name)) return v;
  return std::string();
}

bool HttpHeaders::has(std::string_view name) const {
  for (const auto& kv : f_)
    if (equalFold(kv.first, name)) return true;
  return false;
}

// ---- the worker -----------------------------------------------------------------------------

namespace {

// curl_global_init is not thread-safe in old releases; do it once for the process.
void globalInit() {
  // A function-local static is initialized exactly once even under concurrent first calls, which
  // serializes curl_global_init.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Where an exchange's result lands; the awaiting coroutine waits for ev.
struct Pending {
  detail::EventPtr ev = std::make_shared<detail::Event>();
  HttpResponse resp;
  Error err;
};

// One exchange as the worker sees it, owned by unique_ptr, first in incoming, then in running, and
// finally consumed by finish(). curl's private pointer and the callbacks' user pointers point at
// it, and the heap allocation keeps that address fixed while it moves between containers.
struct Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<const HttpRequest> req;
  std::shared_ptr<Pending> out;
  HttpResponse resp;
  // The id from the request context's onDone, 0 when none is registered; finish() removes it so
  // the context no longer holds the callback once the transfer is over.
  uint64_t ctxCallback = 0;
  bool limitHit = false;
  // curl writes a readable reason here on failure; transportError prefers it over
  // curl_easy_strerror when its first byte is non-zero.
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// Go-style method text in transport errors: "Get", "Post".
std::string methodWord(std::string_view m) {
  // Example: "POST" becomes "post" and then "Post"; an empty method stays empty.
  std::string s = toLower(m);
  if (!s.empty()) s[0] = char(std::toupper((unsigned char)s[0]));
  return s;
}

// Body write callback. With a bodyLimit, room is what the limit still allows, held at 0 or more by
// the min. A larger chunk is cut to room and CURL_WRITEFUNC_ERROR stops the transfer. Example:
// limit 100, body 90, chunk 30 gives room 10, keeps 10 bytes and sets limitHit; takeDone then
// treats the resulting write error as success.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->bodyLimit) {
    size_t room = *t->req->bodyLimit - std::min(*t->req->bodyLimit, t->resp.body.size());
    if (len > room) {
      t->resp.body.append(data, room);
      t->limitHit = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  t->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100-continue, or a proxy's CONNECT answer) starts over.
    t->resp.headers = HttpHeaders();
    return len;
  }
  auto colon = line.find(':');
  // Lines with no colon (such as the blank line that ends the headers) or with an empty name are
  // skipped.
  if (colon == std::string_view::npos || colon == 0) return len;
  t->resp.headers.add(std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
  return len;
}

struct KeepAlive {
  int probes;
};

int onSockopt(void* user, curl_socket_t fd, curlsocktype purpose) {
  // Called by curl for each socket it creates. Only connection sockets get TCP_KEEPCNT, and only
  // when probes is positive. CURL_SOCKOPT_OK is returned in every case, so the connection goes on.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  auto* k = static_cast<KeepAlive*>(user);
  if (k->probes > 0) {
    int cnt = k->probes;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  }
  return CURL_SOCKOPT_OK;
}

// Both round down to whole units and then raise the result to at least 1. Example: 1500 ms gives 1
// from secondsOf and 1500 from millisOf, and 0 gives 1 from both.
long secondsOf(Duration d) { return long(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count())); }
long millisOf(Duration d) { return long(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count())); }

std::string envValue(const char* a, const char* b) {
  // The first of the two variables that is set and non-empty wins; otherwise the result is an
  // empty string.
  if (const char* v = std::getenv(a); v && *v) return v;
  if (const char* v = std::getenv(b); v && *v) return v;
  return std::string();
}

}  // namespace

// All the state behind HttpClient. The fields in the shared block are guarded by mu, except
// inFlight, which is atomic. The rest is touched only on the worker thread, including from inside
// curl callbacks, so it needs no lock.
struct HttpClient::Impl {
  HttpClientOptions opts;
  KeepAlive keepAlive;
  std::string noProxy;

  // Shared with submitters.
  std::mutex mu;
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::vector<uint64_t> cancels;
  bool closeIdleRequested = false;
  bool stopping = false;
  // Raised in send() before the transfer is queued and lowered in finish(), so active() counts
  // queued exchanges as well as running ones.
  std::atomic<size_t> inFlight{0};

  // Worker-only state. The worker sleeps in epoll_wait on the sockets curl asks it to watch
  // (onSocket) and on wakeFd, until curl's next time-out (onTimer); each wake-up drives only
  // the transfers whose sockets are ready (curl_multi_socket_action), not every transfer in
  // flight: an engine keeps a long poll open for each of its connections.
  CURLM* multi = nullptr;
  int epollFd = -1;
  int wakeFd = -1;  // written by other threads to wake the worker
  std::unordered_map<curl_socket_t, uint32_t> watched;  // socket -> epoll events
  std::optional<std::chrono::steady_clock::time_point> timerAt;  // curl's next time-out
  // Transfers handed to curl, keyed by id so that cancels and completions can find them; ownership
  // leaves the map before finish().
  std::map<uint64_t, std::unique_ptr<Transfer>> running;
  // Set by a closeIdle request and kept until no transfer runs; takeIncoming then replaces the
  // multi handle.
  bool recycleWhenIdle = false;
  std::atomic<uint64_t> nextID{1};
  std::thread worker;

  explicit Impl(HttpClientOptions o) : opts(std::move(o)) {
    // With keep-alive off the probe count is 0, so onSockopt would leave TCP_KEEPCNT alone.
    keepAlive.probes = opts.keepAlive ? opts.keepAliveProbes : 0;
    // Loopback is never sent through a proxy; the environment's own exclusions still apply.
    noProxy = envValue("no_proxy", "NO_PROXY");
    if (!noProxy.empty()) noProxy += ",";
    noProxy += "localhost,127.0.0.0/8,::1";
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd;
    // The eventfd is registered once and stays in epoll across multi-handle recycling, so wake()
    // always reaches the worker.
    epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
    multi = newMulti();
    // The worker starts last because loop() uses the multi handle and both descriptors at once.
    worker = std::thread([this] { loop(); });
  }

  // Sets stopping under the lock and wakes the worker. loop() sees the flag at the top of its next
  // turn, fails every remaining exchange and returns. Only after join are the multi handle and
  // descriptors freed, so the worker never uses them after they are closed.
  ~Impl() {
    {
      std::lock_guard<std::mutex> l(mu);
      stopping = true;
    }
    wake();
    worker.join();
    curl_multi_cleanup(multi);
    close(epollFd);
    close(wakeFd);
  }

  // Builds a multi handle with the pool size, HTTP/2 multiplexing, and socket and timer callbacks
  // bound to this Impl. It is used at start and whenever the pool is recycled.
  CURLM* newMulti() {
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, opts.maxIdleConnections);
    curl_multi_setopt(m, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    return m;
  }

  void wake() {
    // Adds 1 to the eventfd counter and retries only on EINTR; several wakes before the worker
    // reads collapse into one readable event.
    uint64_t one = 1;
    while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // curl: watch s for `what` (or no longer). On the worker thread, inside a curl call.
  static int onSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (self->watched.erase(s)) epoll_ctl(self->epollFd, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    // Translates curl's poll request into epoll flags. watched records the last flags per socket
    // so that a recycle can take every socket out of epoll.
    uint32_t events = (what & CURL_POLL_IN ? uint32_t(EPOLLIN) : 0u) | (what & CURL_POLL_OUT ? uint32_t(EPOLLOUT) : 0u);
    ev.events = events;
    ev.data.fd = s;
    auto [it, fresh] = self->watched.emplace(s, events);
    it->second = events;
    // A socket curl closed without telling (a handle swapped out) left epoll by itself, and
    // its number may come back: either call can be the right one.
    if (epoll_ctl(self->epollFd, fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, &ev) < 0) {
      if (errno == EEXIST) epoll_ctl(self->epollFd, EPOLL_CTL_MOD, s, &ev);
      else if (errno == ENOENT) epoll_ctl(self->epollFd, EPOLL_CTL_ADD, s, &ev);
    }
    return 0;
  }

  // curl: call back in timeoutMs (-1: no time-out). Only noted here; loop() makes the call.
  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Example: timeoutMs 0 sets timerAt to now, so the next loop turn calls
    // curl_multi_socket_action with CURL_SOCKET_TIMEOUT at once.
    if (timeoutMs < 0) self->timerAt.reset();
    else self->timerAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard<std::mutex> l(mu);
      incoming.push_back(std::move(t));
    }
    wake();
  }

  void cancel(uint64_t id) {
    {
      std::lock_guard<std::mutex> l(mu);
      cancels.push_back(id);
    }
    wake();
  }

  void requestCloseIdle() {
    {
      std::lock_guard<std::mutex> l(mu);
      closeIdleRequested = true;
    }
    wake();
  }

  Error setup(Transfer& t) {
    // t.easy is stored before any check, so finish() frees the handle even when setup() returns an
    // error. The validations run before the header list is built and before the handle is added to
    // the multi handle, so a rejected request sends nothing.
    const HttpRequest& r = *t.req;
    CURL* e = curl_easy_init();
    if (!e) return newError("cannot create a transfer");
    t.easy = e;
    // Lets takeDone map a finished easy handle back to its Transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // Stops curl from using signals for time-outs, which matters because it runs on a worker
    // thread.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    // curl refuses any URL scheme other than http and https.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // TCP connect and TLS handshake share curl's connect phase.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millisOf(opts.connectTimeout));
    if (opts.keepAlive) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secondsOf(opts.keepAliveIdle));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secondsOf(opts.keepAliveInterval));
      curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSockopt);
      curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &keepAlive);
    }
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, opts.tryHTTP2 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
    // Pooled connections that stay idle longer than idleConnectionTimeout are not reused.
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, secondsOf(opts.idleConnectionTimeout));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, millisOf(opts.expectContinueTimeout));
    if (opts.proxyFromEnvironment) {
      curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
    } else {
      // An empty proxy string turns proxying off even when the environment names a proxy.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }

    // A field or request line that could end early and start another is never sent.
    if (Error err = checkRequestLine(r.method, r.url)) return err;
    for (const auto& [k, v] : r.headers.fields())
      if (Error err = checkHeaderField(k, v)) return err;

    // Example: method "" or "GET" uses HTTPGET. "PUT" with a body sets CUSTOMREQUEST and the post
    // fields. "POST" with an empty body still sends a zero-length body.
    std::string m = r.method.empty() ? std::string("GET") : r.method;
    if (m == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      if (m == "POST" || !r.body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
        // curl keeps this pointer without copying the bytes; t.req holds the request, and so
        // r.body, until finish() has cleaned up the handle.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      }
    }

    for (const auto& [k, v] : r.headers.fields()) {
      // A field with an empty value is passed as "Name;", curl's form for sending a header with no
      // value; otherwise it is "Name: value".
      std::string line = k + (v.empty() ? ";" : ": " + v);
      t.headers = curl_slist_append(t.headers, line.c_str());
    }
    // curl adds these on its own; a request only carries them when its caller sets them.
    if (!r.headers.has("Expect")) t.headers = curl_slist_append(t.headers, "Expect:");
    if (!r.headers.has("Content-Type")) t.headers = curl_slist_append(t.headers, "Content-Type:");
    // curl keeps using the list during the transfer; finish() frees it only after the handle is
    // removed and cleaned up.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return Error();
  }

  // Completes t with err (or its response) and releases everything it holds.
  void finish(std::unique_ptr<Transfer> t, Error err) {
    // Removing the context callback first means a later end of the context no longer queues a
    // cancel for this id.
    if (t->ctxCallback) t->req->ctx.removeOnDone(t->ctxCallback);
    if (t->easy) {
      curl_multi_remove_handle(multi, t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    if (t->headers) curl_slist_free_all(t->headers);
    t->headers = nullptr;
    auto out = t->out;
    // On error the response stays empty. On success request points at the shared request, so the
    // caller sees exactly what was sent.
    if (err) {
      out->err = err;
    } else {
      t->resp.request = t->req;
      out->resp = std::move(t->resp);
    }
    // inFlight drops before the event is set, so a resumed coroutine that reads active() no longer
    // counts its own exchange.
    inFlight--;
    out->ev->set();
  }

  Error transportError(const Transfer& t, CURLcode code) {
    std::string reason = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
    Error e = newError(reason);
    // Only CURLE_OPERATION_TIMEDOUT makes the inner error a timeoutError; every other code gives a
    // plain error with the same text.
    if (code == CURLE_OPERATION_TIMEDOUT) e = timeoutError(reason);
    return errorf("%s %q: %w", methodWord(t.req->method.empty() ? "GET" : t.req->method), t.req->url, e);
  }

  Error contextError(const Transfer& t) {
    // Uses the context's own error as the %w cause, with the same `Get "<url>"` prefix as
    // transport errors.
    return errorf("%s %q: %w", methodWord(t.req->method.empty() ? "GET" : t.req->method), t.req->url, t.req->ctx.err());
  }

  void takeIncoming() {
    // Drains the three shared requests under one lock and then acts on them with no lock held:
    // first cancels, then a pending pool recycle, then new transfers.
    std::deque<std::unique_ptr<Transfer>> in;
    std::vector<uint64_t> cx;
    bool ci = false;
    {
      std::lock_guard<std::mutex> l(mu);
      in.swap(incoming);
      cx.swap(cancels);
      ci = closeIdleRequested;
      closeIdleRequested = false;
    }
    for (uint64_t id : cx) {
      auto it = running.find(id);
      if (it == running.end()) continue;
      auto t = std::move(it->second);
      running.erase(it);
      Error err = contextError(*t);
      finish(std::move(t), err);
    }
    if (ci) recycleWhenIdle = true;
    // The recycle waits until no transfer runs and none arrives in this batch; until then
    // recycleWhenIdle stays set and is tried again on later turns.
    if (recycleWhenIdle && running.empty() && in.empty()) {
      // Dropping the multi handle closes every connection in its pool (wake-ups go to wakeFd,
      // which stays). Its sockets and time-out go with it.
      CURLM* old = multi;
      multi = newMulti();
      curl_multi_cleanup(old);
      // Every socket in watched is taken out of epoll and the map is cleared, so no descriptor of
      // the old pool stays registered.
      for (auto& [fd, ev] : watched) epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
      watched.clear();
      timerAt.reset();
      recycleWhenIdle = false;
    }
    for (auto& t : in) {
      // A context that ended before the transfer started fails it without creating any curl
      // handle.
      if (t->req->ctx.done()) {
        Error err = contextError(*t);
        finish(std::move(t), err);
        continue;
      }
      if (Error err = setup(*t)) {
        // setup errors get the same prefix as transport errors, for example `Post "<url>": invalid
        // method ...`.
        finish(std::move(t), errorf("%s %q: %w", methodWord(t->req->method), t->req->url, err));
        continue;
      }
      uint64_t id = t->id;
      // raw stays valid after the move into running because the Transfer lives on the heap. It is
      // needed to store ctxCallback after ownership has moved.
      Transfer* raw = t.get();
      curl_multi_add_handle(multi, raw->easy);
      // If the context ends before the callback is registered, onDone runs it at once, and the
      // queued cancel is handled on the next turn.
      running.emplace(id, std::move(t));
      // The context may end from now on: the worker aborts the transfer when it does.
      raw->ctxCallback = raw->req->ctx.onDone([this, id] { cancel(id); });
    }
  }

  // Completes the transfers curl has finished.
  void takeDone() {
    int left = 0;
    // Reads curl's completion messages until none remain.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      CURLcode code = msg->data.result;
      auto it = running.find(raw->id);
      // An id not in running is skipped, so no transfer is finished twice.
      if (it == running.end()) continue;
      auto t = std::move(it->second);
      running.erase(it);
      // A write error caused by onBody's limit counts as a truncated success. The status is curl's
      // record of the last response code.
      if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t->limitHit)) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->resp.status = int(status);
        t->resp.truncated = t->limitHit;
        finish(std::move(t), Error());
      } else {
        Error err = transportError(*t, code);
        finish(std::move(t), err);
      }
    }
  }

  // Each turn checks for stop, takes queued work, runs an overdue curl time-out, collects
  // completions, and then makes one epoll_wait. That wait is bounded by curl's next time-out and
  // by 1000 ms.
  void loop() {
    using Clock = std::chrono::steady_clock;
    std::vector<epoll_event> evs(64);
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (stopping) break;
      }
      takeIncoming();
      int still = 0;
      if (timerAt && *timerAt <= Clock::now()) {
        timerAt.reset();  // curl sets the next one from inside the call
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &still);
      }
      takeDone();
      // With a recycle pending and nothing running, the wait is skipped so that takeIncoming
      // performs the recycle at once.
      if (recycleWhenIdle && running.empty()) continue;  // recycle on the next turn
      int waitMs = 1000;
      if (timerAt) {
        // Rounding up keeps the worker from waking before timerAt; for example 2.3 ms left gives
        // 3. A timerAt in the past clamps to 0, and epoll_wait returns at once.
        auto d = std::chrono::ceil<std::chrono::milliseconds>(*timerAt - Clock::now()).count();
        waitMs = int(std::clamp<int64_t>(d, 0, waitMs));
      }
      int n = epoll_wait(epollFd, evs.data(), int(evs.size()), waitMs);
      for (int i = 0; i < n; i++) {
        int fd = evs[i].data.fd;
        if (fd == wakeFd) {
          uint64_t v;
          // Reading resets the eventfd counter so the next wait blocks again; the wake only needs
          // the loop to run another turn.
          while (read(wakeFd, &v, sizeof v) < 0 && errno == EINTR) {
          }
          continue;
        }
        int flags = 0;
        // A hang-up is passed to curl as readable, so curl reads and sees the close.
        if (evs[i].events & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
        if (evs[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (evs[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, fd, flags, &still);
      }
      takeDone();
    }
    // Closing: every exchange still waiting fails.
    takeIncomingForClose();
  }

  // Runs on the worker after the loop ends. Queued transfers join running, and each one fails with
  // `<Method> "<url>": http client closed`; finish() frees any curl handle before ~Impl cleans up
  // the multi handle.
  void takeIncomingForClose() {
    std::deque<std::unique_ptr<Transfer>> in;
    {
      std::lock_guard<std::mutex> l(mu);
      in.swap(incoming);
    }
    for (auto& t : in) running.emplace(t->id, std::move(t));
    for (auto& [id, t] : running) {
      Error err = errorf("%s %q: %w", methodWord(t->req->method), t->req->url, newError("http client closed"));
      finish(std::move(t), err);
    }
    running.clear();
  }
};

HttpClient::HttpClient(HttpClientOptions opts) : opts_(opts) {
  // globalInit must run before Impl, whose constructor creates the multi handle.
  globalInit();
  impl_ = std::make_unique<Impl>(std::move(opts));
}

HttpClient::~HttpClient() = default;

awaitable<std::pair<HttpResponse, Error>> HttpClient::send(HttpRequest req) {
  auto t = std::make_unique<Transfer>();
  // inFlight rises before submit, so active() never misses a queued exchange.
  t->id = impl_->nextID++;
  t->req = std::make_shared<const HttpRequest>(std::move(req));
  auto out = std::make_shared<Pending>();
  t->out = out;
  impl_->inFlight++;
  impl_->submit(std::move(t));
  // The coroutine waits only on the Pending event. finish() writes resp or err on the worker
  // before setting it, and out is shared so the result outlives the Transfer.
  std::vector<detail::EventPtr> evs{out->ev};
  co_await detail::asyncWaitAny(std::move(evs), asio::as_tuple(use_awaitable));
  co_return std::pair<HttpResponse, Error>{std::move(out->resp), std::move(out->err)};
}

void HttpClient::closeIdle() { impl_->requestCloseIdle(); }

size_t HttpClient::active() const { return impl_->inFlight.load(); }

}  // namespace vc
