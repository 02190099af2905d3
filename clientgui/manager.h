// The connection manager of the desktop client: at most one engine instance at a time, built
// from the current link, with the user's settings, the last start error and the system proxy
// switch; and the log ring that keeps the client's own messages and the engine's lines for the
// page and writes them to "gui.log".
//
// Every front end (start-up, the local API, the tray) acts through the Manager only. Locks:
// Manager::opMu_ (serialises Connect, Stop and Shutdown) comes before Manager::mu_; mu_ is never
// held while calling the engine, the proxy controller, the store, the link registrar or the
// change callback. The ring's own mutex is a leaf.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clientgui/link.h"
#include "clientgui/platform.h"
#include "clientgui/store.h"
#include "pkg/app.h"
#include "base/errors.h"
#include "base/text.h"
#include "pkg/stats.h"

namespace vc::gui {

// The one message for every action that needs a link while none is set up.
inline constexpr std::string_view noLinkText =
    "no connection is set up yet: import the connection link from the panel first";

// ---- log ring ------------------------------------------------------------------------------

struct logEntry {
  uint64_t seq = 0;   // "seq": from 1, strictly increasing
  Time at;            // "at": RFC 3339 with fraction and the local offset
  std::string level;  // "level"
  std::string text;   // "text"
};
void to_json(nlohmann::ordered_json& j, const logEntry& e);

// One line of "gui.log": local "YYYY-MM-DD hh:mm:ss", the level padded to five, the text with
// its control characters escaped.
std::string logFileLine(const Time& at, std::string_view level, std::string_view text);

class ringLog {
 public:
  // keep: entries held (the program keeps 800); out: the log file, or none.
  explicit ringLog(size_t keep, std::shared_ptr<LogFile> out = nullptr) : keep_(keep), out_(std::move(out)) {}
  ringLog(const ringLog&) = delete;
  ringLog& operator=(const ringLog&) = delete;

  void Add(std::string_view level, std::string text);
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Add("info", strf(format, args...));
  }
  // The entries newer than after, oldest first, and the current sequence number.
  std::pair<std::vector<logEntry>, uint64_t> Since(uint64_t after) const;

 private:
  mutable std::mutex mu_;
  std::deque<logEntry> buf_;
  uint64_t seq_ = 0;
  size_t keep_;
  std::shared_ptr<LogFile> out_;
};

// Runs a function on a thread of its own each time it is poked (pokes that come while it runs
// fold into one more run). The engine's status callback pokes it: that callback must return at
// once and never call back into the engine, while the function (the change listeners) reads
// the engine's status.
class changeNotifier {
 public:
  explicit changeNotifier(std::function<void()> fire);
  ~changeNotifier();
  changeNotifier(const changeNotifier&) = delete;
  changeNotifier& operator=(const changeNotifier&) = delete;
  void poke();
  // Waits for a run in progress; later pokes do nothing.
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false, stopping_ = false;
  std::function<void()> fire_;
  std::thread thread_;
};

// The engine's callback: its log lines enter the ring at level "info", prefixes included; a
// change of its connection status pokes the notifier.
class coreCallback : public vc::CoreCallback {
 public:
  coreCallback(std::shared_ptr<ringLog> logs, std::shared_ptr<changeNotifier> notifier = nullptr)
      : logs_(std::move(logs)), notifier_(std::move(notifier)) {}
  int64_t Log(const std::string& text) override;
  int64_t OnEmitStatus(int64_t, const std::string&) override {
    if (notifier_) notifier_->poke();
    return 0;
  }
  int64_t Shutdown() override { return 0; }
  int64_t Startup() override { return 0; }

 private:
  std::shared_ptr<ringLog> logs_;
  std::shared_ptr<changeNotifier> notifier_;
};

// ---- status document -------------------------------------------------------------------------

struct Sessions {
  int64_t live = 0;
  int64_t connected = 0;
  int64_t recovering = 0;
  int64_t connecting = 0;
  uint64_t attempts = 0;
  uint64_t connects = 0;
  std::map<std::string, int64_t> states;
};

struct Traffic {
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  int64_t active_streams = 0;
  uint64_t streams_total = 0;
};

struct LinkHandlerStatus {
  bool supported = false;
  bool registered = false;
  std::string detail;  // left out when empty
};

struct Status {
  std::string version;
  bool running = false;
  Time since;
  int64_t uptime_seconds = 0;
  std::optional<View> link;
  Sessions sessions;
  Traffic traffic;
  proxyStatus proxy;
  LinkHandlerStatus link_handler;
  gui::Settings settings;
  std::string error;  // left out when empty
  std::string data_dir;
};
void to_json(nlohmann::ordered_json& j, const Sessions& s);
void to_json(nlohmann::ordered_json& j, const Traffic& t);
void to_json(nlohmann::ordered_json& j, const LinkHandlerStatus& s);
void to_json(nlohmann::ordered_json& j, const Status& s);

inline constexpr std::string_view notRunningText = "the connection is not running (see the log)";
// How long a connect may take to report running before the status calls it not running.
inline constexpr Duration notRunningAfter = std::chrono::seconds(3);

// The engine part of the status: running, traffic and session counts from a statistics
// snapshot, and the not-running error when the instance is still not running 3 s after since.
void fillEngineStatus(Status& st, const vc::Stats& s, Time now);

// ---- manager ---------------------------------------------------------------------------------

// Engine settings every instance of this run gets (single-machine runs and tests: no STUN
// server, loopback candidates only).
struct engineOptions {
  std::optional<std::vector<std::string>> stunURLs;  // absent: the engine's built-in server
  bool iceLoopbackOnly = false;
};

class Manager {
 public:
  Manager(Store store, std::shared_ptr<proxyController> proxy, std::shared_ptr<linkHandler> links,
          std::shared_ptr<ringLog> logs, gui::Settings settings, engineOptions engine = {});
  // Stops the engine instance if one is left (the proxy is not touched: Shutdown does that).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Saves and starts the link; a previous instance is stopped first. Success means configured
  // and started, not connected.
  Error Connect(Link link);
  // Stops the instance (if any), restores the system proxy.
  void Stop();
  // Stop, then delete "runtime.json".
  void Shutdown();

  std::pair<Link, Error> Import(std::string_view text);
  std::pair<std::optional<Link>, Error> LoadProfile();
  void remember(const Link& link);
  std::pair<std::string, Error> ExportLink();

  gui::Settings Settings();
  Error SetSettings(bool autoConnect, bool autoProxy);

  Error ProxyToggle(bool on);
  Error enableProxy();
  Error restoreProxy();

  Error SetLinkHandler(bool on);
  LinkHandlerStatus linkHandlerStatus();

  gui::Status Status();

  void SetOnChange(std::function<void()> callback);
  void changed();

  ringLog& logs() { return *logs_; }
  const Store& store() const { return store_; }
  proxyController& proxy() { return *proxy_; }

 private:
  // One engine instance and the task that runs it.
  struct engineRun {
    std::unique_ptr<App> app;
    std::mutex mu;               // held while the instance launches
    bool stopRequested = false;  // under mu
    std::thread task;
  };
  // Stops the instance and waits for its task; the caller has taken it out of app_.
  static void stopRun(const std::shared_ptr<engineRun>& run);
  void runEngine(std::shared_ptr<engineRun> run);

  Store store_;
  std::shared_ptr<proxyController> proxy_;
  std::shared_ptr<linkHandler> links_;
  std::shared_ptr<ringLog> logs_;
  engineOptions engine_;

  std::mutex opMu_;  // serialises Connect, Stop and Shutdown: one engine instance at most
  std::mutex mu_;    // the fields below
  std::shared_ptr<engineRun> app_;
  std::optional<Link> link_;
  std::string err_;
  Time since_;
  gui::Settings settings_;
  std::function<void()> onChange_;
  bool proxyOn_ = false;
  // Tells the change listeners when an engine's sessions connect or all go away.
  std::shared_ptr<changeNotifier> notifier_;
};

}  // namespace vc::gui
