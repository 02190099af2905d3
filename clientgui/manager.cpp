/*
 * Implements the connection manager, the log ring, the change notifier and the JSON forms of the
 * status document. Connect stops any previous engineRun under opMu_, builds a new App from the
 * link and the engine options, and publishes it in app_. It may then switch the system proxy, and
 * finally starts a thread that runs runEngine, which launches the instance and waits on it. Status
 * copies the shared fields under mu_ and queries the engine, the proxy controller and the link
 * registrar outside that lock. Every change ends in changed(), which calls the onChange_ callback;
 * the engine's status callbacks reach it through the notifier's own thread.
 */
#include "clientgui/manager.h"

#include <ctime>

#include "internal/version/version.h"
#include "pkg/log.h"

namespace vc::gui {

using ojson = nlohmann::ordered_json;

// ---- JSON forms ------------------------------------------------------------------------------

void to_json(ojson& j, const proxyStatus& s) {
  j = ojson::object();
  j["supported"] = s.supported;
  j["enabled"] = s.enabled;
  j["mine"] = s.mine;
  j["leftover"] = s.leftover;
  // An empty address or detail is left out of the object, so the key appears only when there is
  // something to show.
  if (!s.address.empty()) j["address"] = s.address;
  if (!s.detail.empty()) j["detail"] = s.detail;
}

void to_json(ojson& j, const logEntry& e) {
  j = ojson::object();
  j["seq"] = e.seq;
  j["at"] = e.at.rfc3339();
  j["level"] = e.level;
  j["text"] = e.text;
}

void to_json(ojson& j, const Sessions& s) {
  j = ojson::object();
  j["live"] = s.live;
  j["connected"] = s.connected;
  j["recovering"] = s.recovering;
  j["connecting"] = s.connecting;
  j["attempts"] = s.attempts;
  j["connects"] = s.connects;
  ojson states = ojson::object();
  // std::map iterates in key order and ordered_json keeps insertion order, so the state names
  // always come out sorted.
  for (auto& [k, v] : s.states) states[k] = v;
  j["states"] = std::move(states);
}

void to_json(ojson& j, const Traffic& t) {
  j = ojson::object();
  j["bytes_in"] = t.bytes_in;
  j["bytes_out"] = t.bytes_out;
  j["active_streams"] = t.active_streams;
  j["streams_total"] = t.streams_total;
}

void to_json(ojson& j, const LinkHandlerStatus& s) {
  j = ojson::object();
  j["supported"] = s.supported;
  j["registered"] = s.registered;
  if (!s.detail.empty()) j["detail"] = s.detail;
}

void to_json(ojson& j, const Status& s) {
  j = ojson::object();
  j["version"] = s.version;
  j["running"] = s.running;
  j["since"] = s.since.rfc3339();
  j["uptime_seconds"] = s.uptime_seconds;
  // The link key is present only once a link has been imported, loaded or connected.
  if (s.link) j["link"] = *s.link;
  j["sessions"] = s.sessions;
  j["traffic"] = s.traffic;
  j["proxy"] = s.proxy;
  j["link_handler"] = s.link_handler;
  j["settings"] = s.settings;
  if (!s.error.empty()) j["error"] = s.error;
  j["data_dir"] = s.data_dir;
}

// ---- log ring --------------------------------------------------------------------------------

std::string logFileLine(const Time& at, std::string_view level, std::string_view text) {
  // Division truncates toward zero, so a negative time with a fraction is moved down one second.
  // For example, -1.5 s gives -1 and then -2, the floor.
  time_t secs = time_t(at.unixNano() / 1000000000);
  if (at.unixNano() < 0 && at.unixNano() % 1000000000 != 0) secs--;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char stamp[80];  // room for any year the fields can hold
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += ' ';
  line += level;
  // Pads the level to five characters: "info" gets one space, then the separating space follows.
  for (size_t n = level.size(); n < 5; n++) line += ' ';
  line += ' ';
  // One entry, one line: control characters (a multi-line engine banner, or a line break
  // smuggled in through a link field) are written escaped, so no text can forge an entry.
  line += escapeControl(text);
  line += '\n';
  return line;
}

void ringLog::Add(std::string_view level, std::string text) {
  std::lock_guard<std::mutex> l(mu_);
  logEntry e;
  // Pre-increment makes the first entry seq 1, so Since(0) returns everything held.
  e.seq = ++seq_;
  e.at = Time::now();
  e.level = std::string(level);
  e.text = std::move(text);
  // The file is written under the ring's lock, so file lines appear in seq order; a write failure
  // is ignored and the entry still enters the ring.
  if (out_) (void)out_->write(logFileLine(e.at, e.level, e.text));
  buf_.push_back(std::move(e));
  while (buf_.size() > keep_) buf_.pop_front();
}

std::pair<std::vector<logEntry>, uint64_t> ringLog::Since(uint64_t after) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<logEntry> out;
  // Entries are numbered without gaps, so the first newer one is found by its distance.
  size_t skip = 0;
  // Example: the ring holds seq 201..1000 and after is 500, so skip is 500-201+1 = 300 and the
  // result starts at 501. An after below 201 skips nothing, and one at or past 1000 is clamped to
  // the size, giving an empty result.
  if (!buf_.empty() && after >= buf_.front().seq) {
    skip = size_t(std::min<uint64_t>(after - buf_.front().seq + 1, buf_.size()));
  }
  out.assign(buf_.begin() + ptrdiff_t(skip), buf_.end());
  return {std::move(out), seq_};
}

int64_t coreCallback::Log(const std::string& text) {
  // The text goes through "%s", so percent signs in an engine line are never read as format
  // directives.
  logs_->Printf("%s", text);
  return 0;
}

changeNotifier::changeNotifier(std::function<void()> fire) : fire_(std::move(fire)) {
  // A stop wins over a pending poke. Pending is cleared before the lock is released, so pokes that
  // arrive during fire_ produce exactly one more run.
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      pending_ = false;
      l.unlock();
      fire_();
      l.lock();
    }
  });
}

changeNotifier::~changeNotifier() { stop(); }

void changeNotifier::poke() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // After stop, pokes are dropped, so no run starts once stopping is set.
    if (stopping_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

void changeNotifier::stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (!thread_.joinable()) return;
  // When the last owner lets go from inside fire_, stop runs on the notifier's own thread, and
  // joining itself would fail with std::system_error.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the last owner let go from inside a run: the thread ends after it
  } else {
    thread_.join();
  }
}

// ---- status ----------------------------------------------------------------------------------

void fillEngineStatus(Status& st, const vc::Stats& s, Time now) {
  st.running = s.Running;
  st.traffic.bytes_in = s.BytesIn;
  st.traffic.bytes_out = s.BytesOut;
  st.traffic.active_streams = s.ActiveStreams;
  st.traffic.streams_total = s.StreamsTotal;
  st.sessions.live = s.LiveSessions;
  for (auto& c : s.Connections) {
    // Connections with an empty state are still counted for attempts, connects and sessions, but
    // not in the states map.
    if (!c.State.empty()) st.sessions.states[c.State]++;
    st.sessions.attempts += c.Attempts;
    st.sessions.connects += c.Connects;
    if (c.Session) {
      // A recovering session counts as both recovering and connected; a connection without a
      // session adds nothing to these three counts.
      if (c.Session->Recovering) {
        st.sessions.recovering++;
        st.sessions.connected++;
      } else if (c.Session->Connected) {
        st.sessions.connected++;
      } else {
        st.sessions.connecting++;
      }
    }
  }
  // Example: since is 10:00:00, now is 10:00:04 and the instance is not running, so the
  // not-running text is set; a recorded launch error takes precedence.
  if (st.error.empty() && !st.running && !st.since.isZero() && now.since(st.since) > notRunningAfter) {
    st.error = std::string(notRunningText);
  }
}

// ---- manager ---------------------------------------------------------------------------------

Manager::Manager(Store store, std::shared_ptr<proxyController> proxy, std::shared_ptr<linkHandler> links,
                 std::shared_ptr<ringLog> logs, gui::Settings settings, engineOptions engine)
    : store_(std::move(store)),
      proxy_(std::move(proxy)),
      links_(std::move(links)),
      logs_(std::move(logs)),
      engine_(std::move(engine)),
      settings_(settings),
      notifier_(std::make_shared<changeNotifier>([this] { changed(); })) {}

Manager::~Manager() {
  // Taking opMu_ keeps Connect and Stop out. onChange_ is cleared first, so the final changed() of
  // the run reaches no listener; the notifier is stopped last.
  std::lock_guard<std::mutex> op(opMu_);
  std::shared_ptr<engineRun> run;
  {
    std::lock_guard<std::mutex> l(mu_);
    run = std::move(app_);
    onChange_ = nullptr;
  }
  if (run) stopRun(run);
  notifier_->stop();
}

void Manager::stopRun(const std::shared_ptr<engineRun>& run) {
  {
    // Taken while the instance launches: after this, either it has launched (and Stop below
    // ends it) or its task sees the request and never launches it.
    std::lock_guard<std::mutex> l(run->mu);
    run->stopRequested = true;
  }
  run->app->Stop();
  // Joining waits for runEngine to return, including its last changed().
  if (run->task.joinable()) run->task.join();
}

void Manager::runEngine(std::shared_ptr<engineRun> run) {
  Error err;
  {
    std::lock_guard<std::mutex> l(run->mu);
    // A stop that came first means the instance is never launched, and the task returns without
    // calling changed().
    if (run->stopRequested) return;
    err = run->app->Launch();
  }
  if (!err) {
    changed();  // running now
    run->app->Wait();
  }
  // Only a launch error is handled here. The error is recorded and the proxy restored only if this
  // run is still app_; a newer Connect keeps its own state.
  if (err) {
    bool current;
    {
      std::lock_guard<std::mutex> l(mu_);
      current = app_ == run;
      if (current) err_ = err.message();
    }
    logs_->Printf("connect failed: %v", err);
    if (current) (void)restoreProxy();
  }
  changed();
}

Error Manager::Connect(Link link) {
  // Normalising and saving both happen before the old run is stopped, so an invalid link or a
  // failed save leaves the current connection running.
  if (Error err = link.normalize()) return err;
  std::lock_guard<std::mutex> op(opMu_);
  if (Error err = store_.SaveProfile(link)) return errorf("cannot save the profile: %w", err);

  std::shared_ptr<engineRun> old;
  bool autoProxy;
  {
    std::lock_guard<std::mutex> l(mu_);
    old = std::move(app_);
    autoProxy = settings_.AutoProxy;
  }
  // The old run is stopped outside mu_, as the lock order requires, because stopRun joins a task
  // whose runEngine takes mu_.
  if (old) stopRun(old);

  auto run = std::make_shared<engineRun>();
  run->app = std::make_unique<App>();
  App& a = *run->app;
  a.CoreCallback = std::make_shared<coreCallback>(logs_, notifier_);
  a.ReportInterval = std::chrono::seconds(15);
  a.LogLevel = ParseLogLevel("info").first;
  if (engine_.stunURLs) a.STUNURLs = engine_.stunURLs;
  a.iceLoopbackOnly = engine_.iceLoopbackOnly;
  // A local link passes Listen as the first address; otherwise a fixed "localhost:8080" comes
  // first and Listen second.
  if (link.Local()) {
    a.SetConfig("host", link.ClientID, link.HostID, link.Listen, "", link.SigURL, link.Count, "client");
  } else {
    a.SetConfig("client", link.ClientID, link.HostID, "localhost:8080", link.Listen, link.SigURL, link.Count,
                "client");
  }
  a.Token = link.Token;

  {
    std::lock_guard<std::mutex> l(mu_);
    // Published before the task starts, so runEngine's check that the run is still current matches
    // this run, and Status sees it at once.
    app_ = run;
    link_ = link;
    err_.clear();
    since_ = Time::now();
  }
  logs_->Printf("connect: client %s -> host %s via %s, %s %s, %d connections", link.ClientID, link.HostID,
                link.SigURL, link.Local() ? "local service" : "local proxy", link.Listen, link.Count);
  // The proxy is switched before the engine task starts, so that an engine failing at once
  // restores it afterwards rather than before.
  if (autoProxy && !link.Local()) {
    if (Error err = enableProxy()) logs_->Printf("system proxy not set: %v", err);
  }
  // The lambda holds its own shared_ptr, so the engineRun outlives its removal from app_ until the
  // task is joined.
  run->task = std::thread([this, run] { runEngine(run); });
  changed();
  return Error();
}

void Manager::Stop() {
  std::lock_guard<std::mutex> op(opMu_);
  std::shared_ptr<engineRun> run;
  {
    std::lock_guard<std::mutex> l(mu_);
    run = std::move(app_);
  }
  if (run) {
    stopRun(run);
    logs_->Printf("connection stopped");
  }
  (void)restoreProxy();
  changed();
}

void Manager::Shutdown() {
  Stop();
  // The runtime record is removed only after the engine has stopped.
  store_.ClearRuntime();
}

std::pair<Link, Error> Manager::Import(std::string_view text) {
  auto [link, err] = ParseImport(text);
  if (err) return {Link{}, err};
  if (Error e = store_.SaveProfile(link)) return {Link{}, errorf("cannot save the profile: %w", e)};
  // Import only saves and remembers the link; it never connects.
  remember(link);
  changed();
  return {link, Error()};
}

std::pair<std::optional<Link>, Error> Manager::LoadProfile() {
  auto [link, err] = store_.LoadProfile();
  // No saved profile gives an empty optional without an error, and link_ is left as it was.
  if (err || !link) return {link, err};
  remember(*link);
  return {link, Error()};
}

void Manager::remember(const Link& link) {
  std::lock_guard<std::mutex> l(mu_);
  link_ = link;
}

std::pair<std::string, Error> Manager::ExportLink() {
  std::optional<Link> link;
  {
    std::lock_guard<std::mutex> l(mu_);
    link = link_;
  }
  if (!link) return {"", newError(std::string(noLinkText))};
  return {link->URL(), Error()};
}

gui::Settings Manager::Settings() {
  std::lock_guard<std::mutex> l(mu_);
  return settings_;
}

Error Manager::SetSettings(bool autoConnect, bool autoProxy) {
  gui::Settings s{autoConnect, autoProxy};
  {
    std::lock_guard<std::mutex> l(mu_);
    // The in-memory settings change even when saving them fails.
    settings_ = s;
  }
  if (Error err = store_.SaveSettings(s)) return errorf("cannot save the settings: %w", err);
  // Turning AutoProxy off restores the system proxy at once.
  if (!autoProxy) (void)restoreProxy();
  changed();
  return Error();
}

Error Manager::enableProxy() {
  std::string address;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (link_) address = link_->Listen;
  }
  if (address.empty()) return newError(std::string(noLinkText));
  if (Error err = proxy_->Enable(address)) return err;
  {
    std::lock_guard<std::mutex> l(mu_);
    proxyOn_ = true;
  }
  logs_->Printf("system proxy -> %s", address);
  changed();
  return Error();
}

Error Manager::restoreProxy() {
  if (Error err = proxy_->Disable()) return err;
  bool was;
  {
    std::lock_guard<std::mutex> l(mu_);
    was = proxyOn_;
    proxyOn_ = false;
  }
  if (was) logs_->Printf("system proxy restored");
  changed();
  return Error();
}

Error Manager::ProxyToggle(bool on) {
  if (!on) {
    if (Error err = SetSettings(Settings().AutoConnect, false)) return err;
    return restoreProxy();
  }
  std::string address;
  bool autoConnect;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (link_) address = link_->Listen;
    autoConnect = settings_.AutoConnect;
  }
  if (address.empty()) return newError(std::string(noLinkText));
  // Unlike enableProxy, this neither logs nor calls changed() itself; the SetSettings call below
  // calls changed().
  if (Error err = proxy_->Enable(address)) return err;
  {
    std::lock_guard<std::mutex> l(mu_);
    proxyOn_ = true;
  }
  return SetSettings(autoConnect, true);
}

Error Manager::SetLinkHandler(bool on) {
  if (!links_->Supported()) return newError(std::string(linkHandlerUnsupportedText));
  Error err = on ? links_->Register() : links_->Unregister();
  changed();
  return err;
}

LinkHandlerStatus Manager::linkHandlerStatus() {
  LinkHandlerStatus s;
  if (!links_->Supported()) {
    s.detail = std::string(linkHandlerUnsupportedText);
    return s;
  }
  s.supported = true;
  // A failing query puts its message in detail and leaves registered false.
  auto [registered, err] = links_->Registered();
  if (err) {
    s.detail = err.message();
  } else {
    s.registered = registered;
  }
  return s;
}

gui::Status Manager::Status() {
  std::shared_ptr<engineRun> run;
  std::optional<Link> link;
  gui::Status st;
  {
    std::lock_guard<std::mutex> l(mu_);
    run = app_;
    link = link_;
    st.error = err_;
    st.since = since_;
    st.settings = settings_;
  }
  Time now = Time::now();
  st.version = version::string();
  st.data_dir = store_.Dir();
  if (link) st.link = link->view();
  if (!st.since.isZero()) {
    int64_t ns = now.since(st.since).count();
    // Example: since 90.7 s ago gives 90; a clock that went back gives 0.
    st.uptime_seconds = ns > 0 ? ns / 1000000000 : 0;
  }
  if (run) fillEngineStatus(st, run->app->Stats(), now);
  // With no link, the controller is asked about an empty address.
  auto [ps, perr] = proxy_->Status(link ? link->Listen : std::string());
  st.proxy = ps;
  if (perr) st.proxy.detail = perr.message();
  st.link_handler = linkHandlerStatus();
  return st;
}

void Manager::SetOnChange(std::function<void()> callback) {
  std::lock_guard<std::mutex> l(mu_);
  onChange_ = std::move(callback);
}

void Manager::changed() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(mu_);
    f = onChange_;
  }
  // The callback is copied under mu_ and called outside it, so a listener may call Status or other
  // Manager methods without deadlock.
  if (f) f();
}

}  // namespace vc::gui
