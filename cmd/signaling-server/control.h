// The control plane beside the mailboxes: the statistics reports that engines post (the
// latest one per base id, bounded and expiring, shown to the operator as JSON and as
// Prometheus text) and the agent state document that host agents long-poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

namespace vcsig {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using ControlRequest = http::request<http::string_body>;
using ControlResponse = http::response<http::string_body>;
using ControlClock = std::chrono::steady_clock;

struct ControlOptions {
  // Reports: largest body, ids kept, bytes kept, age at which a report is forgotten.
  size_t reportMaxBytes = 256 << 10;
  size_t reportMaxCount = 10000;
  size_t reportMaxTotalBytes = 256 << 20;
  std::chrono::nanoseconds reportTTL = std::chrono::minutes(30);
  // Agent state: the file the operator edits (empty: none), whether the admin API may replace
  // the state, the tokens agents present, how often the file is looked at, the longest wait a
  // long poll gets, and the largest document taken from the file or the API.
  std::string agentStateFile;
  bool agentStateAPI = false;
  std::vector<std::string> agentTokens;
  std::chrono::nanoseconds agentReload = std::chrono::seconds(1);
  std::chrono::nanoseconds agentMaxWait = std::chrono::seconds(60);
  size_t agentStateMaxBytes = 64 << 20;
};

// One stored report.
struct StoredReport {
  std::string id;
  std::string body;  // a JSON object, as posted
  std::chrono::system_clock::time_point receivedAt;
  ControlClock::time_point at;
};

// Where reports live. The memory store below; a shared store can take its place.
class ReportStore {
 public:
  virtual ~ReportStore() = default;
  // Keeps body as the latest report of id.
  virtual void put(StoredReport r) = 0;
  // The reports younger than the time to live, oldest first.
  virtual std::vector<StoredReport> list() = 0;
  virtual size_t size() = 0;
};

class MemoryReportStore : public ReportStore {
 public:
  explicit MemoryReportStore(const ControlOptions& o) : o_(o) {}
  void put(StoredReport r) override;
  std::vector<StoredReport> list() override;
  size_t size() override;

 private:
  void expire();
  void dropOldest();
  const ControlOptions& o_;
  std::list<StoredReport> order_;  // least recently posted first
  std::unordered_map<std::string, std::list<StoredReport>::iterator> index_;
  size_t bytes_ = 0;
};

// The agent state: a JSON document and its version.
struct AgentState {
  int64_t version = 0;
  std::string body;  // the document with "version" set to version
};

class AgentStateStore {
 public:
  virtual ~AgentStateStore() = default;
  virtual std::optional<AgentState> current() = 0;
  // Stores a new document (a JSON object, checked by the caller) unless it equals the current
  // one; returns the version in force afterwards.
  virtual int64_t replace(const std::string& doc) = 0;
};

class MemoryAgentStateStore : public AgentStateStore {
 public:
  std::optional<AgentState> current() override { return cur_; }
  int64_t replace(const std::string& doc) override;

 private:
  std::optional<AgentState> cur_;
  std::string source_;  // the document as given, to tell real changes apart
};

// What the server lends the control plane: its token rules and its log.
struct ControlHooks {
  // The mailbox rules for a request that acts for id: nullopt when allowed, else the refusal.
  std::function<std::optional<ControlResponse>(const ControlRequest&, const std::string& id)> mailboxAuth;
  // Whether admin endpoints exist (an admin token is configured), and whether the request
  // carries the admin token.
  bool adminEnabled = false;
  std::function<bool(const ControlRequest&)> adminAuth;
  // True when the server takes requests without any token.
  bool openServer = false;
  std::function<void(const char* level, const std::string& text)> log;
};

class ControlPlane {
 public:
  ControlPlane(asio::io_context& ioc, ControlOptions o, ControlHooks hooks,
               std::unique_ptr<ReportStore> reports = nullptr, std::unique_ptr<AgentStateStore> state = nullptr);
  ~ControlPlane();

  // Paths this control plane answers.
  static bool owns(std::string_view path);
  // Largest request body accepted on path.
  size_t bodyLimit(std::string_view path) const;
  // Checks the head of a request (method, token, id) before its body is read.
  std::optional<ControlResponse> screen(const ControlRequest& head);
  // Answers a screened request; an agent state long poll waits here.
  asio::awaitable<ControlResponse> handle(ControlRequest& req);

  // Loads the state file and starts watching it; an error text when the file is unusable.
  std::string start();
  // Ends waiting long polls (they get 304) and the file watch.
  void shutdown();

  // Replaces the agent state (a JSON object with a "hosts" array); the version in force, or
  // an error text.
  std::pair<int64_t, std::string> replaceAgentState(const std::string& doc);
  std::optional<AgentState> agentState();
  size_t reportCount();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The text of a Prometheus label value: backslash, double quote and line feed escaped.
std::string promLabel(std::string_view v);

}  // namespace vcsig
