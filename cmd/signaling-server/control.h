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

#include "cmd/signaling-server/redis_link.h"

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
  // Reports and the agent state in this Redis (shared by every instance with the same URL
  // and prefix) instead of in memory; an empty URL keeps them in memory.
  RedisSettings redis;
  // Seconds suggested in Retry-After when the store cannot be reached.
  int retryAfterSeconds = 5;
};

// One stored report.
struct StoredReport {
  std::string id;
  std::string body;  // a JSON object, as posted
  std::chrono::system_clock::time_point receivedAt;
  ControlClock::time_point at;
};

// Where reports live: in memory (below) or in Redis. Called on the server's executor.
class ReportStore {
 public:
  virtual ~ReportStore() = default;
  virtual void start() {}
  virtual void stop() {}
  // Keeps body as the latest report of id; false when the store cannot be reached.
  virtual asio::awaitable<bool> put(StoredReport r) = 0;
  // The reports younger than the time to live, least recently posted first; nullopt when the
  // store cannot be reached.
  virtual asio::awaitable<std::optional<std::vector<StoredReport>>> list() = 0;
};

class MemoryReportStore : public ReportStore {
 public:
  explicit MemoryReportStore(const ControlOptions& o) : o_(o) {}
  asio::awaitable<bool> put(StoredReport r) override;
  asio::awaitable<std::optional<std::vector<StoredReport>>> list() override;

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

// The version a new document gets: above the previous one, at least the document's own
// "version" (a JSON object, checked by the caller), and at least the clock in milliseconds
// since 1970, so that a restarted server never hands out a version it used before for other
// content.
int64_t nextAgentStateVersion(std::optional<int64_t> previous, const std::string& doc, int64_t nowMs);
// The document as agents get it: "version" set, "hosts" an array.
std::string agentStateBody(const std::string& doc, int64_t version);
// That text around its version's digits, for a store that works the version out itself.
std::pair<std::string, std::string> agentStateBodyAround(const std::string& doc);

class AgentStateStore {
 public:
  virtual ~AgentStateStore() = default;
  // Called on the server's executor when the state in force may have changed, through this
  // instance or another.
  std::function<void()> onChange;
  virtual void start() {}
  virtual void stop() {}

  struct Read {
    bool reachable = true;
    std::optional<AgentState> state;  // none yet
  };
  // The state in force.
  virtual asio::awaitable<Read> current() = 0;
  // The latest state this instance knows without asking the store; what a woken long poll
  // answers with. Never older than what current() returned.
  virtual std::optional<AgentState> known() = 0;

  struct Replaced {
    int64_t version = 0;
    bool changed = false;
  };
  // Stores a new document (a JSON object, checked by the caller) unless it equals the one
  // in force; the version in force afterwards, or nullopt when the store cannot be reached.
  virtual asio::awaitable<std::optional<Replaced>> replace(const std::string& doc) = 0;
};

class MemoryAgentStateStore : public AgentStateStore {
 public:
  asio::awaitable<Read> current() override { co_return Read{true, cur_}; }
  std::optional<AgentState> known() override { return cur_; }
  asio::awaitable<std::optional<Replaced>> replace(const std::string& doc) override;

 private:
  std::optional<AgentState> cur_;
  std::string source_;  // the document as given, to tell real changes apart
};

// The Redis stores; nullptr and an error text when the URL is not one they understand.
using ControlLogFn = std::function<void(const char* level, const std::string& text)>;
std::unique_ptr<ReportStore> makeRedisReportStore(asio::io_context& ioc, const ControlOptions& o, ControlLogFn log,
                                                  std::string& err);
std::unique_ptr<AgentStateStore> makeRedisAgentStateStore(asio::io_context& ioc, const ControlOptions& o,
                                                          ControlLogFn log, std::string& err);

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

  // Makes the Redis stores when the options name a Redis, checks the state file and starts
  // watching it (its document takes effect as soon as the loop runs); an error text when the
  // file or the URL is unusable.
  std::string start();
  // Ends waiting long polls (they get 304), the file watch and the stores' connections.
  void shutdown();

  // The agent state this instance knows (the one in force, in memory).
  std::optional<AgentState> agentState();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The text of a Prometheus label value: backslash, double quote and line feed escaped.
std::string promLabel(std::string_view v);

}  // namespace vcsig
