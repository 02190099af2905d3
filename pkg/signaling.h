// The signal message, its envelope, and the two exchanges with the signaling server's
// mailboxes: the long-polled receive and the send. Also the request builder, the mapping of
// unwanted statuses to errors and the retry delays that every user of the server shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors.h"
#include "base/http.h"
#include "base/sync.h"
#include "base/text.h"

namespace vc {

class App;
class Config;

// The session description dictionary: {"type": "offer"|"answer", "sdp": text}.
struct SessionDescription {
  std::string type;
  std::string sdp;
  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

// The ICE candidate dictionary; unset optional members are written as null.
struct ICECandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
  friend bool operator==(const ICECandidateInit&, const ICECandidateInit&) = default;
};

// The candidate line, "|", and the username fragment (empty when unset).
std::string remoteCandidateKey(const ICECandidateInit& c);

// One signaling message.
struct Signal {
  std::string Type;  // "offer", "answer", "candidates", "reset" or "revoke"
  std::optional<SessionDescription> SDP;
  std::vector<ICECandidateInit> Candidates;
  std::string To;
  std::string From;
  int64_t V = 0;
  std::string Session;
  bool ICERestart = false;
  std::string Peer;
};

// The JSON text of a signal: keys in the order type, sdp, candidates, to, from, v, session,
// ice_restart, peer; empty ones left out except "to" and "from".
// The JSON kind of v as decoding errors name it ("object", "array", "string", "bool", "null",
// "number"), and the error for a field of the wrong kind.
const char* jsonKindName(const nlohmann::json& v);
Error jsonTypeError(const nlohmann::json& v, std::string_view field, std::string_view want);
std::string encodeSignal(const Signal& s);
// Reads a signal; unknown keys are ignored, missing or null ones leave their field empty.
Error decodeSignal(std::string_view text, Signal& out);

// The envelope posted to /send; payload is an encoded Signal, embedded as a JSON value.
struct SendRequest {
  std::string From;
  std::string To;
  std::string Payload;
};
std::string encodeSendRequest(const SendRequest& r);

// ---- errors --------------------------------------------------------------------------------

// "signaling server rejected the token (HTTP 401/403): check the -token / App.Token setting".
const Error& errTokenRejected();

// A 401/403 with the server's explanation. Counts as errTokenRejected().
class authError : public ErrorBase {
 public:
  authError(int64_t status, std::string reason) : Status(status), Reason(std::move(reason)) {}
  std::string message() const override;
  Error unwrap() const override { return errTokenRejected(); }
  int64_t Status;
  std::string Reason;
};

// Any other unwanted status; RetryAfter is the server's "Retry-After" (capped at 60 s), or 0.
class signalingStatusError : public ErrorBase {
 public:
  signalingStatusError(int64_t code, Duration retryAfter) : Code(code), RetryAfter(retryAfter) {}
  std::string message() const override;
  int64_t Code;
  Duration RetryAfter;
};

// ---- helpers -------------------------------------------------------------------------------

// Query-component escaping: unreserved bytes stay, a space becomes "+", the rest %XX.
std::string queryEscape(std::string_view s);

// The bearer token a request carried ("" when none).
std::string requestBearerToken(const HttpRequest& req);

// A text of at most limit bytes, cut at a character boundary and ended with "…" when cut.
std::string truncateReason(std::string_view text, size_t limit);

// The server's explanation of a refusal: the first 4096 bytes of the body with the
// request's token redacted, blanks folded, at most 200 bytes.
std::string authFailureReason(const HttpResponse& resp);

// Maps an unwanted status to authError, the token-rejected error, or signalingStatusError.
Error statusError(const HttpResponse& resp);

// The wait before retrying after err: 15 s plus up to 15 s for a refused token; at least the
// server's Retry-After for a status error; fallback otherwise.
Duration signalingRetryDelay(const Error& err, Duration fallback);

// An HTTP request bound to ctx, with "Authorization: Bearer <token>" when the instance has one.
HttpRequest newSignalingRequest(App& a, const Context& ctx, std::string method, std::string url, std::string body);

// One receive exchange for mailbox id. An empty Type with no error: nothing arrived.
awaitable<std::pair<Signal, Error>> pollMailbox(App& a, Context ctx, std::string baseURL, std::string id);

// One send exchange with an encoded SendRequest; success only on 202.
awaitable<Error> postSend(App& a, Context ctx, std::string baseURL, std::string body);

}  // namespace vc
