// The link of one io_context to one Redis server: a few connections that carry every
// command (pipelined, never blocking the thread) and one subscribed connection that hands
// channel messages to whoever listens on this instance. Everything of a server that lives in
// Redis (the mailboxes, the reports, the agent state) shares the link of its io_context,
// URL and prefix, so one instance keeps a small fixed number of connections however many
// requests and waiting polls it carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

namespace vcsig {

namespace asio = boost::asio;

// A reply copied out of hiredis (its own is freed when the callback returns).
struct RReply {
  enum Kind { none, error, integer, string, array, nil } kind = none;  // none: no connection
  long long integer_ = 0;
  std::string str;
  std::vector<RReply> elements;
};

// A Lua script, sent by its digest and whole once when Redis does not know it yet.
struct RedisScript {
  explicit RedisScript(const std::string& text);
  std::string text, sha;
};

struct RedisSettings {
  std::string url;       // redis://[:password@]host[:port][/db]
  std::string password;  // takes the place of one in the URL
  std::string prefix;    // of every key and channel
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
  size_t connections = 2;  // for commands; one more carries the subscriptions
};

class RedisLink {
 public:
  using LogFn = std::function<void(const char* level, const std::string& text)>;

  // The link of ioc to the Redis of s (address, database, password and prefix), made on
  // first use and shared while anyone holds it; nullptr and an error text when the URL is
  // not one the link understands.
  static std::shared_ptr<RedisLink> get(asio::io_context& ioc, const RedisSettings& s, LogFn log, std::string& err);

  virtual ~RedisLink() = default;

  // Every user starts the link once and stops it once: the first start connects, the last
  // stop closes the connections (pending commands fail at once) so the io_context can run dry.
  virtual void start() = 0;
  virtual void stop() = 0;

  // Whether every connection (the subscription's too) is up.
  virtual bool ready() const = 0;
  // "host:port/db", without the password.
  virtual std::string shown() const = 0;
  const std::string& prefix() const { return prefix_; }
  // Redis's clock minus this machine's, in ms, measured at each connect; unset before.
  virtual std::optional<long long> clockOffset() const = 0;

  // One command; a reply of kind none when no connection is up or it broke first.
  virtual asio::awaitable<RReply> command(std::vector<std::string> args) = 0;
  virtual asio::awaitable<RReply> eval(const RedisScript& s, std::vector<std::string> keys,
                                       std::vector<std::string> args) = 0;

  // Hands every message of channel to onMessage, and calls onSubscribed each time the
  // subscription is made (again): messages sent while it was down are missed, so the
  // listener looks at the state afresh. Both run on the io_context. The number returned
  // ends the listening (unsubscribe).
  virtual size_t subscribe(const std::string& channel, std::function<void(const std::string&)> onMessage,
                           std::function<void()> onSubscribed) = 0;
  virtual void unsubscribe(size_t listener) = 0;

 protected:
  std::string prefix_;
};

// Milliseconds since 1970 on this machine's clock.
long long wallClockMs();

// The SHA-1 digest of s in lower-case hex.
std::string sha1Hex(std::string_view s);

}  // namespace vcsig
