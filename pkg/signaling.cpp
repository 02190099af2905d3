/*
 * Turns signals into the JSON the signaling server carries and back, and runs the two HTTP
 * exchanges with its mailboxes: a long-polled GET of /receive and a POST of /send that counts only
 * 202 as success. An outgoing signal goes through encodeSignal, is wrapped by encodeSendRequest,
 * is posted by postSend, and on failure is mapped by statusError to an error type whose wait
 * before a retry signalingRetryDelay chooses. Refusals carry the server's explanation, with the
 * request's token redacted and invisible characters folded. Every exchange shares one lazily
 * created HTTP client of the App, and session and reset senders retry with backoff until success,
 * a refused token, or the end of their context.
 */
#include "pkg/signaling.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "pkg/app.h"
#include "pkg/backoff.h"
#include "pkg/session.h"

namespace vc {

using ojson = nlohmann::ordered_json;

// ---- JSON ----------------------------------------------------------------------------------

const char* jsonKindName(const nlohmann::json& v) {
  // The default branch catches the integer, unsigned and float kinds, and any other kind the
  // library has, so all of them are named "number".
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

Error jsonTypeError(const nlohmann::json& v, std::string_view field, std::string_view want) {
  return errorf("cannot unmarshal %s into field %s of type %s", jsonKindName(v), field, want);
}

namespace {

// Indent -1 gives compact one-line output; the replace handler writes invalid UTF-8 as U+FFFD
// instead of throwing, and ensure_ascii false keeps other non-ASCII text as it is.
std::string dumpJSON(const ojson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

ojson candidateJSON(const ICECandidateInit& c) {
  ojson j = ojson::object();
  j["candidate"] = c.candidate;
  // Unset optionals are written as explicit nulls, so all four keys are always present in each
  // candidate object.
  j["sdpMid"] = c.sdpMid ? ojson(*c.sdpMid) : ojson(nullptr);
  j["sdpMLineIndex"] = c.sdpMLineIndex ? ojson(*c.sdpMLineIndex) : ojson(nullptr);
  j["usernameFragment"] = c.usernameFragment ? ojson(*c.usernameFragment) : ojson(nullptr);
  return j;
}

// Field readers: null or missing leaves the target as it is.
Error readString(const nlohmann::json& obj, const char* key, std::string_view field, std::string& out) {
  auto it = obj.find(key);
  // A missing or null key returns no error and leaves out untouched, so a field's earlier value
  // survives.
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return jsonTypeError(*it, field, "string");
  out = it->get<std::string>();
  return Error();
}

Error readOptString(const nlohmann::json& obj, const char* key, std::string_view field,
                    std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return jsonTypeError(*it, field, "string");
  out = it->get<std::string>();
  return Error();
}

Error decodeCandidate(const nlohmann::json& v, ICECandidateInit& c) {
  // A null array element yields a candidate with all fields empty, which the caller still appends.
  if (v.is_null()) return Error();
  if (!v.is_object()) return jsonTypeError(v, "candidates", "ICECandidateInit");
  if (Error e = readString(v, "candidate", "candidate", c.candidate)) return e;
  if (Error e = readOptString(v, "sdpMid", "sdpMid", c.sdpMid)) return e;
  if (Error e = readOptString(v, "usernameFragment", "usernameFragment", c.usernameFragment)) return e;
  auto it = v.find("sdpMLineIndex");
  if (it != v.end() && !it->is_null()) {
    // Only a non-negative integer up to 65535 is accepted; -1, 70000 and 1.5 all give the uint16
    // type error.
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 65535)
      return jsonTypeError(*it, "sdpMLineIndex", "uint16");
    c.sdpMLineIndex = uint16_t(it->get<int64_t>());
  }
  return Error();
}

}  // namespace

std::string remoteCandidateKey(const ICECandidateInit& c) {
  // For example, "candidate:1 1 udp ..." with fragment "abc" gives "candidate:1 1 udp ...|abc"; an
  // unset fragment and an empty one give the same key.
  return c.candidate + "|" + c.usernameFragment.value_or(std::string());
}

std::string encodeSignal(const Signal& s) {
  // ordered_json keeps insertion order, so keys come out in the order they are set below.
  ojson j = ojson::object();
  j["type"] = s.Type;
  if (s.SDP) {
    ojson d = ojson::object();
    d["type"] = s.SDP->type;
    d["sdp"] = s.SDP->sdp;
    j["sdp"] = std::move(d);
  }
  if (!s.Candidates.empty()) {
    ojson a = ojson::array();
    for (const auto& c : s.Candidates) a.push_back(candidateJSON(c));
    j["candidates"] = std::move(a);
  }
  // "to" and "from" are written even when empty, while "v" is left out when 0 and the other
  // optional keys when empty or false.
  j["to"] = s.To;
  j["from"] = s.From;
  if (s.V != 0) j["v"] = s.V;
  if (!s.Session.empty()) j["session"] = s.Session;
  if (s.ICERestart) j["ice_restart"] = true;
  if (!s.Peer.empty()) j["peer"] = s.Peer;
  return dumpJSON(j);
}

Error decodeSignal(std::string_view text, Signal& out) {
  nlohmann::json j;
  try {
    // Malformed JSON returns the library exception's message as the error.
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return newError(e.what());
  }
  Signal s;
  // The text "null" decodes as an empty Signal with no error.
  if (j.is_null()) {
    out = std::move(s);
    return Error();
  }
  if (!j.is_object()) return jsonTypeError(j, "signal", "Signal");
  if (Error e = readString(j, "type", "type", s.Type)) return e;
  if (auto it = j.find("sdp"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return jsonTypeError(*it, "sdp", "SessionDescription");
    SessionDescription d;
    if (Error e = readString(*it, "type", "sdp.type", d.type)) return e;
    if (Error e = readString(*it, "sdp", "sdp.sdp", d.sdp)) return e;
    s.SDP = std::move(d);
  }
  if (auto it = j.find("candidates"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return jsonTypeError(*it, "candidates", "[]ICECandidateInit");
    for (const auto& v : *it) {
      ICECandidateInit c;
      if (Error e = decodeCandidate(v, c)) return e;
      s.Candidates.push_back(std::move(c));
    }
  }
  if (Error e = readString(j, "to", "to", s.To)) return e;
  if (Error e = readString(j, "from", "from", s.From)) return e;
  if (auto it = j.find("v"); it != j.end() && !it->is_null()) {
    // Only an integer is accepted; a float such as 2.0 is a type error.
    if (!it->is_number_integer()) return jsonTypeError(*it, "v", "int");
    s.V = it->get<int64_t>();
  }
  if (Error e = readString(j, "session", "session", s.Session)) return e;
  if (auto it = j.find("ice_restart"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return jsonTypeError(*it, "ice_restart", "bool");
    s.ICERestart = it->get<bool>();
  }
  if (Error e = readString(j, "peer", "peer", s.Peer)) return e;
  out = std::move(s);
  return Error();
}

std::string encodeSendRequest(const SendRequest& r) {
  // Payload is inserted as raw JSON text, not quoted, so it must already be JSON such as
  // encodeSignal's output; an empty payload becomes null.
  std::string out = "{\"from\":";
  out += dumpJSON(ojson(r.From));
  out += ",\"to\":";
  out += dumpJSON(ojson(r.To));
  out += ",\"payload\":";
  out += r.Payload.empty() ? std::string("null") : r.Payload;
  out += "}";
  return out;
}

// ---- errors --------------------------------------------------------------------------------

const Error& errTokenRejected() {
  static const Error e =
      newError("signaling server rejected the token (HTTP 401/403): check the -token / App.Token setting");
  return e;
}

std::string authError::message() const {
  return strf("signaling server rejected the token (HTTP %d): %s", Status, Reason);
}

std::string signalingStatusError::message() const { return strf("unexpected status %d from signaling server", Code); }

// ---- helpers -------------------------------------------------------------------------------

std::string queryEscape(std::string_view s) {
  // For example, "a b/c" becomes "a+b%2Fc".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string requestBearerToken(const HttpRequest& req) {
  std::string h(trimSpace(req.headers.get("Authorization")));
  // The prefix is compared case-insensitively on the trimmed header, and something must follow it:
  // "Bearer" alone, or followed only by spaces, yields "".
  if (h.size() <= 7 || toLower(h.substr(0, 7)) != "bearer ") return std::string();
  return std::string(trimSpace(std::string_view(h).substr(7)));
}

std::string truncateReason(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With limit 200 and 300 bytes of text, cut starts at 197 and steps back over continuation bytes
  // so no character is split; trailing spaces are dropped and the 3-byte ellipsis keeps the result
  // within 200 bytes.
  size_t cut = limit >= 3 ? limit - 3 : 0;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  std::string out(text.substr(0, cut));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += "\xE2\x80\xA6";
  return out;
}

namespace {

// Decodes one UTF-8 character at s[i]; an invalid byte decodes as U+FFFD of width 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& width) {
  // The caller must ensure i < s.size(); the cont checks bound the following bytes.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  width = 1;
  if (c < 0x80) return c;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Overlong forms are rejected (lead bytes C0 and C1 here, results below 0x800 or 0x10000 below),
  // as are surrogates and values above 0x10FFFF; an invalid byte keeps width 1, so decoding
  // resumes at the next byte.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    width = 2;
    return char32_t(((c & 0x1F) << 6) | (b(i + 1) & 0x3F));
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      width = 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      width = 4;
      return r;
    }
  }
  return 0xFFFD;
}

void appendRune(std::string& out, char32_t r) {
  // Expects a valid scalar value, as decodeRune produces, and writes its shortest UTF-8 form.
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

bool isUnicodeSpace(char32_t r) {
  // The Unicode White_Space set: the listed characters plus U+2000 to U+200A.
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isBlank(char32_t r) {
  // Blanks are C0 controls, DEL and C1 controls, zero-width and bidirectional format characters,
  // U+2060 to U+2064, the byte-order mark, and all whitespace.
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF || isUnicodeSpace(r);
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Advancing past the inserted text keeps a replacement that contains from from being matched
    // again.
    pos += to.size();
  }
  return s;
}

}  // namespace

std::string authFailureReason(const HttpResponse& resp) {
  // At most the first 4096 bytes of the body are examined.
  std::string raw = resp.body.substr(0, std::min<size_t>(resp.body.size(), 4096));
  if (raw.empty()) return std::string();
  if (resp.request) {
    std::string token = requestBearerToken(*resp.request);
    // The token is redacted only when it is longer than 5 characters.
    if (token.size() > 5) raw = replaceAll(std::move(raw), token, "[redacted]");
  }
  std::string out;
  // Runs of blanks fold to one space, and leading and trailing blanks vanish because a space is
  // written only between two kept characters: "\n  bad\ttoken \n" becomes "bad token". Invalid
  // bytes become U+FFFD and are kept.
  bool pendingBlank = false;
  for (size_t i = 0; i < raw.size();) {
    size_t w = 1;
    char32_t r = decodeRune(raw, i, w);
    i += w;
    if (isBlank(r)) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    appendRune(out, r);
  }
  return truncateReason(out, 200);
}

Error statusError(const HttpResponse& resp) {
  // Both 401/403 outcomes satisfy is(err, errTokenRejected()): authError unwraps to it, and the
  // fallback wraps it with %w.
  if (resp.status == 401 || resp.status == 403) {
    std::string reason = authFailureReason(resp);
    if (!reason.empty()) return makeError<authError>(resp.status, std::move(reason));
    return errorf("%w (status %d)", errTokenRejected(), resp.status);
  }
  Duration retryAfter{0};
  // Only the delta-seconds form is read: "+5" gives 5 s and "120" is capped to 60 s, while "0",
  // "-3", "5s" and an HTTP date all give 0.
  const std::string header = resp.headers.get("Retry-After");  // the view below points into it
  std::string_view ra = trimSpace(header);
  std::string_view digits = ra;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && secs > 0)
    retryAfter = std::min<Duration>(std::chrono::seconds(std::min<int64_t>(secs, 60)), std::chrono::seconds(60));
  return makeError<signalingStatusError>(resp.status, retryAfter);
}

Duration signalingRetryDelay(const Error& err, Duration fallback) {
  // A refused token waits 15 s plus a random extra from randomBelow over a 15 s span, ignoring
  // fallback.
  if (is(err, errTokenRejected())) {
    Duration span = std::chrono::seconds(15);
    return std::chrono::seconds(15) + Duration(randomBelow(span.count()));
  }
  // Retry-After only lengthens the wait: fallback 400 ms with Retry-After 5 s gives 5 s, and a
  // Retry-After of 0 keeps the fallback.
  if (auto* se = as<signalingStatusError>(err)) return std::max(fallback, se->RetryAfter);
  return fallback;
}

// ---- exchanges -----------------------------------------------------------------------------

std::shared_ptr<HttpClient> App::signalingClient() {
  // The client is created on first use under httpMu, so concurrent callers get the same one.
  std::lock_guard<std::mutex> l(httpMu);
  if (!httpClient) httpClient = std::make_shared<HttpClient>();
  return httpClient;
}

HttpRequest newSignalingRequest(App& a, const Context& ctx, std::string method, std::string url, std::string body) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.ctx = ctx;
  if (!a.Token.empty()) req.headers.set("Authorization", "Bearer " + a.Token);
  return req;
}

awaitable<std::pair<Signal, Error>> pollMailbox(App& a, Context ctx, std::string baseURL, std::string id) {
  // Each long poll is bounded by 55 s; c is cancelled once the exchange ends, whatever its
  // outcome.
  Context c = Context::withTimeout(ctx, std::chrono::seconds(55));
  HttpRequest req = newSignalingRequest(a, c, "GET", baseURL + "/receive?id=" + queryEscape(id), "");
  auto client = a.signalingClient();
  auto [resp, err] = co_await client->send(std::move(req));
  c.cancel();
  if (err) {
    // When the caller's context has ended, its error is returned instead of the request failure,
    // which lets callers tell a stop from a network fault.
    if (ctx.done()) co_return std::pair<Signal, Error>{Signal(), ctx.err()};
    co_return std::pair<Signal, Error>{Signal(), errorf("receive request failed: %w", err)};
  }
  if (resp.status == 200) {
    Signal s;
    if (Error e = decodeSignal(resp.body, s))
      co_return std::pair<Signal, Error>{Signal(), errorf("signal JSON unmarshal error: %w", e)};
    // Peer-supplied strings are passed through escapeControl before logging.
    a.debug("<-- %s receive %s signal from %s", escapeControl(id), escapeControl(s.Type), escapeControl(s.From));
    co_return std::pair<Signal, Error>{std::move(s), Error()};
  }
  // A 204 means the mailbox was empty: an empty Signal and no error.
  if (resp.status == 204) co_return std::pair<Signal, Error>{Signal(), Error()};
  co_return std::pair<Signal, Error>{Signal(), statusError(resp)};
}

awaitable<Error> postSend(App& a, Context ctx, std::string baseURL, std::string body) {
  // Each attempt is bounded by 15 s on top of the caller's context.
  Context c = Context::withTimeout(ctx, std::chrono::seconds(15));
  HttpRequest req = newSignalingRequest(a, c, "POST", baseURL + "/send", std::move(body));
  req.headers.set("Content-Type", "application/json");
  // A 202's body is discarded; an error's explanation is read up to 4096 bytes (plus as
  // many again to let the connection be reused).
  req.bodyLimit = 8192;
  auto client = a.signalingClient();
  auto [resp, err] = co_await client->send(std::move(req));
  c.cancel();
  if (err) co_return err;
  // Only 202 counts; any other status, 200 included, becomes a statusError.
  if (resp.status == 202) co_return Error();
  co_return statusError(resp);
}

// ---- senders -------------------------------------------------------------------------------

awaitable<Error> session::sendSignalCtx(Context ctx, Signal sig) {
  App& a = *app;
  const std::string& name = cfg->channelName;
  // Version and session id are stamped before encoding, and the body is built once and reposted
  // unchanged on each retry.
  sig.V = 2;
  sig.Session = id;
  SendRequest env{sig.From, sig.To, encodeSignal(sig)};
  std::string body = encodeSendRequest(env);
  // Waits start at 200 ms and grow to at most 10 s, and signalingRetryDelay can lengthen each one.
  backoff bo(std::chrono::milliseconds(200), std::chrono::seconds(10));
  while (!ctx.done()) {
    Error err = co_await postSend(a, ctx, cfg->SigBaseURL, body);
    if (!err) {
      a.debug("--> %s send %s signal to %s", escapeControl(name), sig.Type, escapeControl(sig.To));
      co_return Error();
    }
    // A failure after the context ended is reported as cancellation, not as the HTTP error.
    if (ctx.done()) co_return errorf("%s context cancelled http post req", name);
    // A refused token, or an authError that unwraps to it, stops the retries at once.
    if (is(err, errTokenRejected())) {
      a.logErr("%s: %s", escapeControl(name), escapeControl(err.message()));
      co_return err;
    }
    if (auto* se = as<signalingStatusError>(err)) a.warn("server returned non-202 status: %d", se->Code);
    // sleepCtx returns false when ctx ends during the wait, which leaves the loop with the
    // cancellation error.
    if (!co_await sleepCtx(ctx, signalingRetryDelay(err, bo.next()))) break;
  }
  co_return errorf("%s sending signal cancelled by context", name);
}

awaitable<void> Config::sendReset(Context ctx, std::string sessionID) {
  App& a = *app;
  Signal sig;
  sig.Type = "reset";
  sig.V = 2;
  sig.To = PeerID;
  sig.From = ClientID;
  sig.Session = std::move(sessionID);
  std::string body = encodeSendRequest(SendRequest{sig.From, sig.To, encodeSignal(sig)});
  backoff bo(std::chrono::milliseconds(300), std::chrono::seconds(3));
  // The reset is sent at most five times, and success is not reported: every outcome returns
  // nothing.
  for (int attempt = 0; attempt < 5 && !ctx.done(); attempt++) {
    Error err = co_await postSend(a, ctx, SigBaseURL, body);
    if (!err) {
      a.debug("--> %s send reset signal to %s", channelName, PeerID);
      co_return;
    }
    // A refused token ends the attempts without logging.
    if (is(err, errTokenRejected())) co_return;
    // No wait follows the fifth failed attempt.
    if (attempt == 4) break;
    if (!co_await sleepCtx(ctx, signalingRetryDelay(err, bo.next()))) co_return;
  }
}

}  // namespace vc
