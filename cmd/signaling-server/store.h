// Where the server keeps its mailbox state: queued payloads with their bounds and expiry,
// revocations and the contacts kept for them. The memory store holds it in this process
// (one machine); the Redis store holds it in a Redis server shared by any number of
// instances. Waiting receives stay with the instance that holds their connection: a store
// only tells the server when a mailbox may have something new (onArrival).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>

#include <nlohmann/json.hpp>

#include "cmd/signaling-server/redis_link.h"
#include "cmd/signaling-server/server.h"

namespace vcsig {

enum class PutStatus {
  ok,
  full,              // the mailbox's bounds
  overloaded,        // the state budget of the whole store
  unavailable,       // the store cannot be reached
  senderRevoked,
  recipientRevoked,
};

struct TakeResult {
  enum Kind { found, empty, revoked, unavailable } kind = empty;
  std::string payload;
  // What putBack needs to restore the entry as it was (its age included).
  std::string entry;
};

class Store {
 public:
  using LogFn = std::function<void(const char* level, const std::string& text)>;
  virtual ~Store() = default;

  // Called on the server's executor with the id of a mailbox that may hold a new payload.
  std::function<void(const std::string& id)> onArrival;
  // Called when every waiting receive should look again (arrivals may have been missed).
  std::function<void()> onWakeAll;

  virtual void start() {}
  // Ends timers and connections so that the io_context can run dry.
  virtual void stop() {}

  // Queues payload (a JSON object's text) for mailbox to, on behalf of from, and remembers
  // that the two talked. A refused payload leaves nothing behind.
  virtual asio::awaitable<PutStatus> put(const std::string& from, const std::string& to, std::string payload) = 0;
  // Takes the oldest unexpired payload of mailbox id.
  virtual asio::awaitable<TakeResult> take(const std::string& id) = 0;
  // Puts an entry that take gave out but that never reached its client back at the head of
  // its mailbox. It was accepted once, so bounds do not refuse it.
  virtual asio::awaitable<void> putBack(const std::string& id, std::string entry) = 0;
  // Revokes peer (a wire id or a base id) and queues a "revoke" for every endpoint that
  // talked to it; the number notified, or nullopt when the store cannot be reached.
  virtual asio::awaitable<std::optional<size_t>> revoke(const std::string& peer) = 0;
  // Whether id was revoked before; nullopt when the store cannot be reached.
  virtual asio::awaitable<std::optional<bool>> unrevoke(const std::string& id) = 0;

  // A receive starts or stops waiting on mailbox id; beginWait refuses when the state
  // budget has no room for the mailbox.
  virtual bool beginWait(const std::string& id) { return true; }
  virtual void endWait(const std::string& id) {}

  virtual void fill(Stats& st) const = 0;
  // "in memory" or "in Redis at ..." for the start-up line.
  virtual std::string describe() const = 0;
};

// The notice queued for to when peer, whom it talked to, is revoked.
inline std::string revokeNotice(const std::string& to, const std::string& peer) {
  nlohmann::ordered_json j;
  j["type"] = "revoke";
  j["to"] = to;
  j["from"] = "_server";
  j["peer"] = peer;
  return j.dump();
}

// The Redis the options name, for the mailboxes and the control plane alike.
inline RedisSettings redisSettings(const Options& o) {
  return RedisSettings{o.redisURL, o.redisPassword, o.redisPrefix, o.redisTimeout, o.redisConnections};
}

std::unique_ptr<Store> makeMemoryStore(asio::io_context& ioc, const Options& opts, Store::LogFn log);
// nullptr and an error text when the URL is not one the store understands.
std::unique_ptr<Store> makeRedisStore(asio::io_context& ioc, const Options& opts, Store::LogFn log, std::string& err);

}  // namespace vcsig
