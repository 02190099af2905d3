// The signaling server: one mailbox per endpoint id. POST /send queues a payload for the
// mailbox named by "to"; GET /receive?id= hands out the oldest payload, holding the request
// open until one arrives (204 when none does). Bearer tokens, optionally bound to ids;
// revocation through an admin endpoint. Single-threaded: every connection, timer and store
// operation lives on one io_context. The mailbox state sits behind a store (store.h): in
// memory, or in Redis shared with other instances.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "cmd/signaling-server/control.h"

#include "cmd/signaling-server/turn.h"

namespace vcsig {

namespace asio = boost::asio;
using Duration = std::chrono::nanoseconds;

struct Options {
  std::string listen = "127.0.0.1:8765";
  // How long a receive is held open when nothing is waiting.
  Duration hold = std::chrono::seconds(25);
  // Undelivered payloads are dropped after this time.
  Duration ttl = std::chrono::seconds(60);
  // Per-mailbox bounds; a send beyond them is refused with 429.
  size_t mailboxMaxMessages = 256;
  size_t mailboxMaxBytes = 4 << 20;
  // Largest request body accepted (413 beyond).
  size_t maxBody = 256 << 10;
  // Memory of the mailbox state together: queued payloads, the mailboxes themselves and
  // the contacts kept for revocations. A send that would go beyond it gets 503; contacts
  // take at most a quarter of it (the oldest are forgotten first).
  size_t maxTotalBytes = 256 << 20;
  // Open connections; beyond it new ones get a short 503 at accept and are closed without
  // being read. Lowered at start to fit the process's open-file limit.
  size_t maxConnections = 20000;
  // Request bodies being received at once, counted by their announced length (the body
  // limit for chunked ones); a request beyond it gets 503 before its body is read.
  size_t maxBodyBytesInFlight = 32 << 20;
  // A new connection must deliver its request head within headerTimeout; a kept-alive one
  // may stay silent for idleTimeout, then its next head must arrive within headerTimeout;
  // a body must arrive within bodyTimeout; a response must be taken within writeTimeout.
  // Held receives keep their own time (hold).
  Duration headerTimeout = std::chrono::seconds(5);
  Duration idleTimeout = std::chrono::seconds(30);
  Duration bodyTimeout = std::chrono::seconds(10);
  Duration writeTimeout = std::chrono::seconds(10);
  // Seconds suggested in Retry-After when overloaded.
  int retryAfterSeconds = 5;
  // How long the server remembers who talked to whom (for revocations).
  Duration contactTTL = std::chrono::hours(24);
  // Bearer tokens; empty means an open server.
  struct Token {
    std::string token;
    std::vector<std::string> ids;  // empty: any id
  };
  std::vector<Token> tokens;
  // The admin token; empty disables the admin endpoints.
  std::string adminToken;
  // Reports and the agent state document.
  ControlOptions control;
  // TURN credentials handed out on GET /turn-credentials?id= (404 without a secret).
  TurnOptions turn;
  bool verbose = false;
  // Mailboxes, revocations and contacts in the Redis server at this URL
  // (redis://[:password@]host[:port][/db]) instead of in memory; any number of instances
  // with the same URL and prefix serve one mailbox space.
  std::string redisURL;
  // Password for Redis's AUTH from a file or the environment; it takes the place of one in
  // the URL (which the process list shows).
  std::string redisPassword;
  // Prefix of every Redis key and channel of this server.
  std::string redisPrefix = "varnel:";
  // Connections to Redis for commands (one more carries the arrival notices).
  size_t redisConnections = 2;
  // A Redis command without an answer within this time counts its connection as lost.
  Duration redisTimeout = std::chrono::seconds(2);
  // Log sink (one line, without a line break); stderr when unset.
  std::function<void(const std::string&)> logLine;
};

// Reads a token file: one token per line, optionally followed by the ids it may use
// (separated by blanks); blank lines and lines starting with "#" are skipped.
std::optional<std::vector<Options::Token>> readTokenFile(const std::string& path, std::string& err);

struct Stats {
  uint64_t connections = 0;
  uint64_t maxConnections = 0;  // the limit in force (after the open-file clamp)
  uint64_t refusedAtAccept = 0;
  uint64_t contacts = 0;
  uint64_t memoryBytes = 0;  // the mailbox state counted against maxTotalBytes
  uint64_t bodyBytesInFlight = 0;
  uint64_t waiting = 0;
  uint64_t queued = 0;
  uint64_t queuedBytes = 0;
  uint64_t mailboxes = 0;
  uint64_t delivered = 0;
  uint64_t storeUnavailable = 0;  // store operations that failed because it was unreachable
  bool storeReady = true;          // every connection to the store is up
};

class Server {
 public:
  Server(asio::io_context& ioc, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener; an error text on failure.
  std::string start();
  uint16_t port() const;
  // Answers waiting receives with 204, closes every connection and the listener. Call on the
  // io_context's thread (or post it there).
  void shutdown();
  Stats stats() const;
  // Reports and the agent state; use on the io_context's thread.
  ControlPlane& control();
  // Where the mailboxes are kept ("mailboxes in memory", "mailboxes in Redis at ...").
  std::string storeDescription() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Writes "<UTC time> <LEVEL> <text>" to standard error.
void logLine(const char* level, const std::string& text);

// The token of an Authorization header's value: what follows "Bearer " (any case), without
// surrounding blanks; empty when the value is not a bearer credential.
std::string bearerToken(std::string_view authorization);

// The id without its "_t" and two-character connection suffix.
std::string baseID(std::string_view id);

// Longest endpoint id accepted, in bytes.
inline constexpr size_t kMaxIDLength = 256;

// An endpoint id the server accepts: 1 to kMaxIDLength bytes of valid UTF-8 without control
// characters (C0, DEL, C1). Ids are otherwise free text: links may carry blanks, "+" or
// letters of any script, and the engine appends "_t" and the connection number.
bool validID(std::string_view id);

// The text with control characters, backslashes and bytes that are not UTF-8 escaped
// (\n, \t, \xNN, \u2028...), so that a value a client chose stays on its log line.
std::string escapeForLog(std::string_view text);

// The raw text of the value of key in a top-level JSON object (the last one when the key
// repeats); nullopt when absent. The text must be valid JSON.
std::optional<std::string_view> rawMember(std::string_view json, std::string_view key);

}  // namespace vcsig
