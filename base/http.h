// HttpClient: the instance's HTTP client on the libcurl multi interface.
//
// One worker thread drives curl's multi handle (its connection pool, HTTP/2 multiplexing,
// proxies from the environment, time-outs). Coroutines submit exchanges and await them; the
// worker completes each exchange by setting an event whose waiter resumes on the awaiting
// coroutine's own executor. Every exchange is bound to a Context: when the context ends the
// worker aborts the transfer at once and the exchange fails with an error that wraps the
// context's error (errCanceled or errDeadlineExceeded).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "base/text.h"

namespace vc {

// An ordered list of header fields; names compare without regard to case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void del(std::string_view name);
  // The first value of the field, "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return f_; }

 private:
  std::vector<std::pair<std::string, std::string>> f_;
};

// Checks one header field before it is sent: the name must be an HTTP token, the value must
// hold no control character but horizontal tab (a CR or LF would end the field and start
// another). The error names the field, never its value.
Error checkHeaderField(std::string_view name, std::string_view value);
// The method must be a token; the URL must hold no space or control character.
Error checkRequestLine(std::string_view method, std::string_view url);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // The exchange is aborted when this context ends.
  Context ctx;
  // Keep at most this many bytes of the response body; the rest is not read (the transfer
  // stops there and HttpResponse::truncated is set). Unset: the whole body.
  std::optional<size_t> bodyLimit;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  bool truncated = false;
  // The request this answers (its headers included).
  std::shared_ptr<const HttpRequest> request;
};

struct HttpClientOptions {
  Duration connectTimeout = std::chrono::seconds(10);
  bool keepAlive = true;
  Duration keepAliveIdle = std::chrono::seconds(5);
  Duration keepAliveInterval = std::chrono::seconds(3);
  int keepAliveProbes = 3;
  bool tryHTTP2 = true;
  long maxIdleConnections = 256;
  long maxIdleConnectionsPerHost = 128;
  Duration idleConnectionTimeout = std::chrono::seconds(90);
  Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  Duration expectContinueTimeout = std::chrono::seconds(1);
  // Use the proxy named by the environment (http_proxy, https_proxy, all_proxy, no_proxy).
  bool proxyFromEnvironment = true;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. A transport failure gives an error like `Get "<url>": <reason>`; a status
  // of any value is a response, not an error. A request that fails checkHeaderField or
  // checkRequestLine fails without any byte sent.
  awaitable<std::pair<HttpResponse, Error>> send(HttpRequest req);

  // Closes the pooled connections that no exchange uses. When exchanges are in flight their
  // connections are closed as soon as the last of them ends.
  void closeIdle();

  // Exchanges in flight.
  size_t active() const;
  const HttpClientOptions& options() const { return opts_; }

  struct Impl;

 private:
  HttpClientOptions opts_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vc
