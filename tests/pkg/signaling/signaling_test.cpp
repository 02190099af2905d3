// The signal message, the mailbox exchanges against real HTTP servers, the status mapping,
// the retry delays, the back-off and the HTTP client.
#include <gtest/gtest.h>

#include "pkg/backoff.h"
#include "base/http.h"
#include "pkg/session.h"
#include "pkg/signaling.h"
#include "tests/pkg/signaling/fixture.h"
#include "tests/pkg/signaling/stub_server.h"

using namespace vc;
using namespace std::chrono_literals;
using vctest::runOn;
using vctest::StubReply;
using vctest::StubRequest;
using vctest::StubServer;

// ---- back-off -----------------------------------------------------------------------------

TEST(Backoff, DrawsLieInHalfOpenRangesThatDouble) {
  // Extreme random sources show both ends of each range.
  for (int64_t pick : {0, 1}) {
    // The source maps n to a value in [0, n); pick 0 returns 0 and pick 1 returns n - 1, giving
    // the two ends of each range.
    backoff b(200ms, 10s, [pick](int64_t n) { return pick ? n - 1 : 0; });
    Duration lo = 200ms;
    for (int i = 0; i < 10; i++) {
      Duration d = b.next();
      // Each draw lies in [cur/2, cur) where cur doubles from 200 ms and is capped at 10 s: the
      // first gives 100 ms or 200 ms - 1 ns, and the seventh, at 200 ms x 64 = 12.8 s, is capped
      // to 10 s.
      Duration cur = std::min<Duration>(lo, 10s);
      if (pick == 0) {
        EXPECT_EQ(d, cur / 2) << i;
      } else {
        EXPECT_EQ(d, cur - 1ns) << i;
      }
      lo *= 2;
    }
  }
  backoff b(200ms, 10s);
  // Six draws bring the range to the cap, so every later draw lies in [5 s, 10 s).
  for (int i = 0; i < 6; i++) b.next();
  for (int i = 0; i < 50; i++) {
    Duration d = b.next();
    EXPECT_GE(d, 5s);
    EXPECT_LT(d, 10s);
  }
  // reset returns the range to the start, [100 ms, 200 ms).
  b.reset();
  Duration d = b.next();
  EXPECT_GE(d, 100ms);
  EXPECT_LT(d, 200ms);
}

TEST(Backoff, ConnectionLoopSequenceAndTinyDelay) {
  // With 500 ms and 30 s the ranges double from [250 ms, 500 ms) to [8 s, 16 s); the next, 32 s,
  // is capped to 30 s, giving [15 s, 30 s) from then on.
  backoff b(500ms, 30s);
  std::vector<std::pair<Duration, Duration>> want = {{250ms, 500ms}, {500ms, 1s}, {1s, 2s},   {2s, 4s},
                                                     {4s, 8s},       {8s, 16s},   {15s, 30s}, {15s, 30s}};
  for (auto [lo, hi] : want) {
    Duration d = b.next();
    EXPECT_GE(d, lo);
    EXPECT_LT(d, hi);
  }
  bool consulted = false;
  // At 1 ns, half the range is 0 ns, so the draw is 0 and the random source is never called.
  backoff tiny(1ns, 1ns, [&](int64_t) {
    consulted = true;
    return int64_t(0);
  });
  EXPECT_EQ(tiny.next(), 0ns);
  EXPECT_FALSE(consulted);
}

// ---- the message ----------------------------------------------------------------------------

TEST(SignalJSON, KeyOrderAndOmittedFields) {
  Signal reset;
  reset.Type = "reset";
  reset.V = 2;
  // type, to, from and v are written even when empty, in that order.
  EXPECT_EQ(encodeSignal(reset), R"({"type":"reset","to":"","from":"","v":2})");

  Signal s;
  s.Type = "offer";
  s.SDP = SessionDescription{"offer", "v=0\r\n"};
  s.Candidates.push_back({"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, std::nullopt});
  s.To = "office_t01";
  s.From = "laptop_t01";
  s.V = 2;
  s.Session = "0123456789abcdef";
  s.ICERestart = true;
  s.Peer = "p";
  // Optional fields appear only when set, interleaved in the fixed order type, sdp, candidates,
  // to, from, v, session, ice_restart, peer; a candidate with no ufrag writes usernameFragment as
  // null.
  EXPECT_EQ(encodeSignal(s),
            R"({"type":"offer","sdp":{"type":"offer","sdp":"v=0\r\n"},"candidates":[{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}],"to":"office_t01","from":"laptop_t01","v":2,"session":"0123456789abcdef","ice_restart":true,"peer":"p"})");

  // Decoding the encoded text restores the fields compared here; decodeSignal returns an error, so
  // false means success.
  Signal back;
  ASSERT_FALSE(decodeSignal(encodeSignal(s), back));
  EXPECT_EQ(back.Type, "offer");
  EXPECT_EQ(back.SDP, s.SDP);
  EXPECT_EQ(back.Candidates, s.Candidates);
  EXPECT_EQ(back.Session, s.Session);
  EXPECT_TRUE(back.ICERestart);

  // The payload is placed into the envelope as raw JSON, not as a quoted string.
  EXPECT_EQ(encodeSendRequest({"a", "b", R"({"type":"reset"})"}), R"({"from":"a","to":"b","payload":{"type":"reset"}})");
}

TEST(SignalJSON, DecodingNullsUnknownKeysAndErrors) {
  Signal s;
  // JSON nulls and a missing usernameFragment leave the optionals empty, unknown keys are skipped,
  // and a null v reads as 0.
  ASSERT_FALSE(decodeSignal(
      R"({"type":"candidates","candidates":[{"candidate":"candidate:a","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":"uf"},{"candidate":"candidate:b","sdpMid":"0","sdpMLineIndex":1}],"extra":{"x":1},"from":"h","v":null})",
      s));
  EXPECT_EQ(s.Type, "candidates");
  ASSERT_EQ(s.Candidates.size(), 2u);
  EXPECT_FALSE(s.Candidates[0].sdpMid.has_value());
  EXPECT_FALSE(s.Candidates[0].sdpMLineIndex.has_value());
  EXPECT_EQ(s.Candidates[0].usernameFragment, "uf");
  EXPECT_EQ(s.Candidates[1].sdpMLineIndex, 1);
  EXPECT_EQ(remoteCandidateKey(s.Candidates[0]), "candidate:a|uf");
  // With no ufrag the key ends in a bare '|'.
  EXPECT_EQ(remoteCandidateKey(s.Candidates[1]), "candidate:b|");
  EXPECT_EQ(s.V, 0);

  Signal empty;
  // An empty object decodes without error to an empty type; broken JSON, a non-string type and a
  // top-level array fail.
  ASSERT_FALSE(decodeSignal("{}", empty));
  EXPECT_EQ(empty.Type, "");
  EXPECT_TRUE(decodeSignal("{", empty));
  EXPECT_TRUE(decodeSignal(R"({"type":5})", empty));
  EXPECT_TRUE(decodeSignal("[]", empty));
}

TEST(Signaling, QueryEscapeAndBaseText) {
  // Space becomes '+', '+' becomes %2B and '/' is escaped, while letters, digits and - _ . ~ pass
  // unchanged.
  EXPECT_EQ(queryEscape("a b+c"), "a+b%2Bc");
  EXPECT_EQ(queryEscape("Az09-_.~/"), "Az09-_.~%2F");
}

// ---- reasons and status mapping -----------------------------------------------------------

TEST(Signaling, TruncateReason) {
  // The limit counts bytes: 300 'a' become 197 'a' plus the three-byte suffix, exactly 200.
  EXPECT_EQ(truncateReason("short", 200), "short");
  std::string a300(300, 'a');
  EXPECT_EQ(truncateReason(a300, 200), std::string(197, 'a') + "\xE2\x80\xA6");
  // A cut inside a multi-byte character moves left; trailing spaces go.
  std::string s = std::string(195, 'x') + " \xC3\xA9\xC3\xA9\xC3\xA9";
  std::string t = truncateReason(s, 200);
  EXPECT_LE(t.size(), 200u);
  EXPECT_EQ(t, std::string(195, 'x') + "\xE2\x80\xA6");
  // 196 'x', two spaces and "yyyy" are 202 bytes; keeping 197 leaves one trailing space, which is
  // trimmed.
  std::string u = std::string(196, 'x') + "  yyyy";
  EXPECT_EQ(truncateReason(u, 200), std::string(196, 'x') + "\xE2\x80\xA6");
}

// One scripted reply and what postSend must make of it: message, whether it counts as a refused
// token, and the parsed Retry-After.
struct StatusCase {
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string wantText;
  bool tokenRejected;
  Duration retryAfter;
};

TEST(Signaling, StatusMappingAgainstARealServer) {
  const std::string token = "s3cr3t-token";
  // Bodies are trimmed and their whitespace runs collapse to one space, a body with no text gets a
  // generic hint naming the status, the token is replaced, long bodies are cut as above,
  // Retry-After seconds are capped at 60 and trimmed while zero, negative and date forms give 0,
  // and 200 counts as unexpected for a send.
  std::vector<StatusCase> cases = {
      {401, "The token has expired", {}, "signaling server rejected the token (HTTP 401): The token has expired", true, 0s},
      {401, " \r\n \n\t ", {}, "signaling server rejected the token (HTTP 401/403): check the -token / App.Token setting (status 401)", true, 0s},
      {403, "", {}, "signaling server rejected the token (HTTP 401/403): check the -token / App.Token setting (status 403)", true, 0s},
      {403, "token s3cr3t-token is not valid", {}, "signaling server rejected the token (HTTP 403): token [redacted] is not valid", true, 0s},
      {401, "  line one\r\n\tline two  ", {}, "signaling server rejected the token (HTTP 401): line one line two", true, 0s},
      {401, std::string(300, 'a'), {}, "signaling server rejected the token (HTTP 401): " + std::string(197, 'a') + "\xE2\x80\xA6", true, 0s},
      {401, "a\xE2\x80\x8B\xC2\xA0\x7F" "b", {}, "signaling server rejected the token (HTTP 401): a b", true, 0s},
      {502, "bad gateway", {}, "unexpected status 502 from signaling server", false, 0s},
      {503, "", {{"Retry-After", "120"}}, "unexpected status 503 from signaling server", false, 60s},
      {503, "", {{"Retry-After", " 20 "}}, "unexpected status 503 from signaling server", false, 20s},
      {503, "", {{"Retry-After", "0"}}, "unexpected status 503 from signaling server", false, 0s},
      {503, "", {{"Retry-After", "-3"}}, "unexpected status 503 from signaling server", false, 0s},
      {503, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "unexpected status 503 from signaling server", false, 0s},
      {200, "{}", {}, "unexpected status 200 from signaling server", false, 0s},
  };
  size_t next = 0;
  std::mutex mu;
  // The stub hands out the cases in order; the mutex guards the index against the server's handler
  // thread.
  StubServer srv([&](const StubRequest&) {
    std::lock_guard<std::mutex> l(mu);
    const auto& c = cases[next++];
    return StubReply{c.status, c.body, c.headers};
  });
  App a;
  auto logs = vctest::attachLog(a);
  a.Token = token;
  for (const auto& c : cases) {
    Error err = runOn(a, postSend(a, Context(), srv.url(), "{}"));
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(err.message(), c.wantText);
    EXPECT_EQ(is(err, errTokenRejected()), c.tokenRejected) << c.wantText;
    // For status errors the retry delay is the larger of the fallback and Retry-After: 1 s against
    // 60 s gives 60 s.
    if (auto* se = as<signalingStatusError>(err)) {
      EXPECT_EQ(se->RetryAfter, c.retryAfter) << c.wantText;
      EXPECT_EQ(signalingRetryDelay(err, 1s), std::max<Duration>(1s, c.retryAfter));
    }
    if (auto* ae = as<authError>(err)) {
      EXPECT_EQ(ae->Status, c.status);
    }
    // No message contains the token.
    EXPECT_EQ(err.message().find(token), std::string::npos);
  }
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), cases.size());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/send");
  // The send is a POST to /send carrying the bearer token and a JSON content type.
  EXPECT_EQ(reqs[0].authorization, "Bearer " + token);
  EXPECT_EQ(reqs[0].contentType, "application/json");
}

TEST(Signaling, ShortTokensAreNotRedacted) {
  // The five-character token stays visible in the body, while the twelve-character token above was
  // replaced.
  StubServer srv([](const StubRequest&) { return StubReply{403, "bad abcde here", {}}; });
  App a;
  vctest::attachLog(a);
  a.Token = "abcde";
  Error err = runOn(a, postSend(a, Context(), srv.url(), "{}"));
  EXPECT_EQ(err.message(), "signaling server rejected the token (HTTP 403): bad abcde here");
}

TEST(Signaling, RetryDelays) {
  // A refused token, whether an authError or errTokenRejected wrapped twice through %w, gets a
  // delay in [15 s, 30 s) over 200 draws, ignoring the 1 s fallback.
  Error refused = makeError<authError>(401, "nope");
  Error wrapped = errorf("x: %w", errorf("%w (status %d)", errTokenRejected(), 401));
  for (const Error& e : {refused, wrapped}) {
    for (int i = 0; i < 200; i++) {
      Duration d = signalingRetryDelay(e, 1s);
      ASSERT_GE(d, 15s);
      ASSERT_LT(d, 30s);
    }
  }
  // A wrapped status error gives max(fallback, Retry-After): 3 s yields 20 s and 25 s yields 25 s;
  // an unrelated error returns the fallback unchanged.
  Error status = errorf("wrapped: %w", makeError<signalingStatusError>(503, 20s));
  EXPECT_EQ(signalingRetryDelay(status, 3s), 20s);
  EXPECT_EQ(signalingRetryDelay(status, 25s), 25s);
  EXPECT_EQ(signalingRetryDelay(newError("network"), 700ms), 700ms);
}

// ---- receive ------------------------------------------------------------------------------

TEST(Signaling, PollMailboxOutcomes) {
  // In order: a signal, 204 with no body, an empty object, invalid JSON and a server error.
  std::vector<StubReply> replies = {
      {200, R"({"type":"candidates","candidates":[{"candidate":"candidate:1","sdpMid":null},{"candidate":"candidate:2","sdpMid":"0"}],"from":"laptop_t01","to":"a b+c"})", {}},
      {204, "", {}},
      {200, "{}", {}},
      {200, "not json", {}},
      {500, "oops", {}},
  };
  size_t next = 0;
  std::mutex mu;
  StubServer srv([&](const StubRequest&) {
    std::lock_guard<std::mutex> l(mu);
    return replies[next++];
  });
  App a;
  auto logs = vctest::attachLog(a);
  // The mailbox id is escaped into the query as a+b%2Bc while the log shows it unescaped; with no
  // App.Token set the receive carries no Authorization header.
  auto [s1, e1] = runOn(a, pollMailbox(a, Context(), srv.url(), "a b+c"));
  ASSERT_FALSE(e1) << e1.message();
  EXPECT_EQ(s1.Type, "candidates");
  ASSERT_EQ(s1.Candidates.size(), 2u);
  EXPECT_FALSE(s1.Candidates[0].sdpMid);
  EXPECT_TRUE(logs->contains("[DEBUG] <-- a b+c receive candidates signal from laptop_t01"));
  // Both 204 and an empty object yield an empty type with no error, meaning nothing arrived.
  auto [s2, e2] = runOn(a, pollMailbox(a, Context(), srv.url(), "x"));
  EXPECT_FALSE(e2);
  EXPECT_EQ(s2.Type, "");
  auto [s3, e3] = runOn(a, pollMailbox(a, Context(), srv.url(), "x"));
  EXPECT_FALSE(e3);
  EXPECT_EQ(s3.Type, "");
  auto [s4, e4] = runOn(a, pollMailbox(a, Context(), srv.url(), "x"));
  EXPECT_TRUE(e4.message().starts_with("signal JSON unmarshal error: ")) << e4.message();
  auto [s5, e5] = runOn(a, pollMailbox(a, Context(), srv.url(), "x"));
  EXPECT_EQ(e5.message(), "unexpected status 500 from signaling server");
  EXPECT_EQ(srv.requests()[0].target, "/receive?id=a+b%2Bc");
  EXPECT_EQ(srv.requests()[0].authorization, "");

  // Nothing listens on this port: a transport failure.
  auto [s6, e6] = runOn(a, pollMailbox(a, Context(), "http://127.0.0.1:1", "x"));
  EXPECT_TRUE(e6.message().starts_with("receive request failed: Get \"http://127.0.0.1:1/receive?id=x\": "))
      << e6.message();
}

TEST(Signaling, CancellingAHeldReceiveEndsItAtOnce) {
  // The server never answers within the test.
  std::atomic<bool> release{false};
  // The handler holds each request up to 5 s (500 steps of 10 ms) unless released.
  StubServer srv([&](const StubRequest&) {
    for (int i = 0; i < 500 && !release; i++) std::this_thread::sleep_for(10ms);
    return StubReply{204, "", {}};
  });
  App a;
  vctest::attachLog(a);
  Context ctx = Context::withCancel(Context());
  auto fut = boost::asio::co_spawn(a.executor(), pollMailbox(a, ctx, srv.url(), "x"), boost::asio::use_future);
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  // Cancelling after 100 ms ends the held receive with errCanceled within 500 ms; the flag then
  // lets the handler thread finish.
  ctx.cancel();
  auto [sig, err] = fut.get();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(err == errCanceled()) << err.message();
  EXPECT_LT(took, 500ms);
  release = true;
}

// ---- send ---------------------------------------------------------------------------------

TEST(Signaling, SendSignalRetriesA200AndStopsOnRefusal) {
  std::atomic<int> n{0};
  // The first reply is 200, which send treats as unexpected: it logs a warning and retries, and
  // the 202 that follows ends the send after two requests.
  StubServer srv([&](const StubRequest&) {
    int k = n++;
    if (k == 0) return StubReply{200, "ok", {}};
    return StubReply{202, "", {}};
  });
  App a;
  auto logs = vctest::attachLog(a);
  auto cfgs = a.buildConfigs("client", "laptop", "office", "", "127.0.0.1:0", srv.url(), 1, "client");
  auto [s, err] = newSession(Context(), *cfgs[0], "00000000000000aa");
  ASSERT_FALSE(err);
  Signal sig;
  sig.Type = "offer";
  sig.To = "office_t01";
  sig.From = "laptop_t01";
  sig.SDP = SessionDescription{"offer", "v=0"};
  Error e = runOn(a, s->sendSignalCtx(Context(), sig));
  EXPECT_FALSE(e) << e.message();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The payload is stamped with v 2 and the session's id.
  EXPECT_EQ(reqs[1].body,
            R"({"from":"laptop_t01","to":"office_t01","payload":{"type":"offer","sdp":{"type":"offer","sdp":"v=0"},"to":"office_t01","from":"laptop_t01","v":2,"session":"00000000000000aa"}})");
  EXPECT_TRUE(logs->contains("[WARN] server returned non-202 status: 200"));
  EXPECT_TRUE(logs->contains("[DEBUG] --> laptop_t01@office_t01 send offer signal to office_t01"));

  // A 401 is not retried: one request, an error log and errTokenRejected.
  StubServer refusing([](const StubRequest&) { return StubReply{401, "expired", {}}; });
  cfgs[0]->SigBaseURL = refusing.url();
  Error r = runOn(a, s->sendSignalCtx(Context(), sig));
  EXPECT_TRUE(is(r, errTokenRejected()));
  EXPECT_TRUE(logs->contains("[ERROR] laptop_t01@office_t01: signaling server rejected the token (HTTP 401): expired"));
  EXPECT_EQ(refusing.requests().size(), 1u);

  // A context that ends during the retries ends the send.
  StubServer failing([](const StubRequest&) { return StubReply{500, "", {}}; });
  cfgs[0]->SigBaseURL = failing.url();
  Context c = Context::withTimeout(Context(), 300ms);
  Error ce = runOn(a, s->sendSignalCtx(c, sig));
  EXPECT_TRUE(ce.message() == "laptop_t01@office_t01 sending signal cancelled by context" ||
              ce.message() == "laptop_t01@office_t01 context cancelled http post req")
      << ce.message();
}

TEST(Signaling, SendResetGivesUpAfterFiveAttempts) {
  std::atomic<int> n{0};
  StubServer srv([&](const StubRequest&) {
    n++;
    return StubReply{500, "", {}};
  });
  App a;
  vctest::attachLog(a);
  auto cfgs = a.buildConfigs("host", "office", "laptop", "t:1", "", srv.url(), 1, "client");
  auto t0 = std::chrono::steady_clock::now();
  // With every reply 500 the reset gives up after five tries, well within 10 s; with an empty
  // session id the payload has no session key.
  runOn(a, cfgs[0]->sendReset(Context(), ""));
  EXPECT_EQ(n.load(), 5);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(srv.requests()[0].body,
            R"({"from":"office_t01","to":"laptop_t01","payload":{"type":"reset","to":"laptop_t01","from":"office_t01","v":2}})");
}

// ---- the HTTP client itself ------------------------------------------------------------------

TEST(HttpClient, GeneralExchangeLimitsAndCloseIdle) {
  // The reply body is 10000 'z' followed by the method and request body, showing that both were
  // sent.
  StubServer srv([](const StubRequest& r) {
    return StubReply{201, std::string(10000, 'z') + r.method + r.body, {{"X-Test", "yes"}}};
  });
  App a;
  HttpClient c;
  HttpRequest req;
  req.method = "PUT";
  req.url = srv.url() + "/thing";
  req.body = "hello";
  req.headers.set("X-Req", "1");
  auto [resp, err] = runOn(a, c.send(req));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.status, 201);
  // Header lookup ignores case, and the response keeps the request it answers.
  EXPECT_EQ(resp.headers.get("x-test"), "yes");
  EXPECT_EQ(resp.body, std::string(10000, 'z') + "PUThello");
  ASSERT_TRUE(resp.request);
  EXPECT_EQ(resp.request->headers.get("X-Req"), "1");

  // With a 100-byte limit the body is cut to 100 bytes and marked truncated, without an error.
  req.bodyLimit = 100;
  auto [r2, e2] = runOn(a, c.send(req));
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(r2.body.size(), 100u);
  EXPECT_TRUE(r2.truncated);

  // After closeIdle the client still sends, and once the exchange completes no exchange is active.
  c.closeIdle();
  req.bodyLimit.reset();
  auto [r3, e3] = runOn(a, c.send(req));
  EXPECT_FALSE(e3);
  EXPECT_EQ(r3.status, 201);
  EXPECT_EQ(c.active(), 0u);

  // An already-ended context never starts the exchange.
  Context done = Context::withCancel(Context());
  done.cancel();
  req.ctx = done;
  auto [r4, e4] = runOn(a, c.send(req));
  EXPECT_TRUE(is(e4, errCanceled()));
  EXPECT_EQ(e4.message(), "Put \"" + srv.url() + "/thing\": context canceled");
}

// Many exchanges held open by the server at once (an engine keeps a long poll open for each of
// its connections): a quick exchange beside them completes at once, and each held one gets its
// own answer when the server lets them go.
TEST(HttpClient, HeldExchangesLeaveOthersOnTime) {
  std::atomic<bool> release{false};
  // Requests under /hold wait up to 10 s unless released; any other path is answered at once with
  // its own target.
  StubServer srv([&](const StubRequest& r) {
    for (int i = 0; i < 1000 && r.target.starts_with("/hold") && !release; i++) std::this_thread::sleep_for(10ms);
    return StubReply{200, r.target, {}};
  });
  App a;
  HttpClient c;
  auto get = [&](std::string path) {
    HttpRequest req;
    req.url = srv.url() + path;
    return boost::asio::co_spawn(a.executor(), c.send(req), boost::asio::use_future);
  };
  std::vector<std::future<std::pair<HttpResponse, Error>>> held;
  // Forty exchanges are held open at once before the quick ones start.
  for (int i = 0; i < 40; i++) held.push_back(get("/hold/" + std::to_string(i)));
  std::this_thread::sleep_for(300ms);  // every held exchange reached the server
  // Three times over, a quick exchange must finish within 500 ms while all forty are held.
  for (int k = 0; k < 3; k++) {
    auto t0 = std::chrono::steady_clock::now();
    auto f = get("/quick");
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "a quick exchange waits behind held ones";
    auto [resp, err] = f.get();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.body, "/quick");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  }
  // Once released, each held exchange gets the body naming its own path, so replies never cross
  // between exchanges.
  release = true;
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(held[i].wait_for(10s), std::future_status::ready) << i;
    auto [resp, err] = held[i].get();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.body, "/hold/" + std::to_string(i));
  }
  EXPECT_EQ(c.active(), 0u);
}

// A header value with a line break would end its field and start another of the sender's
// choosing: such a request fails before any byte is sent, and its error never shows the value.
TEST(HttpClient, ControlCharactersInHeadersAreNeverSent) {
  StubServer srv([](const StubRequest&) { return StubReply{202, "", {}}; });
  App a;
  // CR LF, a lone LF, a NUL (the length 8 keeps it in the string) and DEL each make the token
  // unusable as a header value.
  const std::string tokens[] = {"SECRET\r\nX-Evil: 1", "SECRET\nX", std::string("SECRET\0X", 8), "SECRET\x7f"};
  for (const std::string& token : tokens) {
    a.Token = token;
    // The send fails before reaching the server, and its message names the header but not its
    // value.
    Error err = runOn(a, postSend(a, Context(), srv.url(), "{}"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Post \"" + srv.url() +
                                 "/send\": the value of header field \"Authorization\" holds a control character "
                                 "(CR, LF, NUL, ...)");
    // With a token set, the receive also sends it, so the poll fails the same way and never shows
    // the token.
    auto [sig, perr] = runOn(a, pollMailbox(a, Context(), srv.url(), "box_t01"));
    ASSERT_TRUE(perr);
    EXPECT_EQ(perr.message().find("SECRET"), std::string::npos) << perr.message();
  }
  EXPECT_TRUE(srv.requests().empty());

  HttpClient c;
  // A CR or BEL in a value is refused, as is a name holding a space, a colon or CR LF, or an empty
  // name; a CR LF in a name is shown escaped in the message.
  struct {
    std::string name, value, err;
  } cases[] = {
      {"X-A", "one\rtwo", "the value of header field \"X-A\" holds a control character (CR, LF, NUL, ...)"},
      {"X-A", "bell\a", "the value of header field \"X-A\" holds a control character (CR, LF, NUL, ...)"},
      {"X A", "v", "invalid header field name \"X A\""},
      {"X-A:", "v", "invalid header field name \"X-A:\""},
      {"X\r\nEvil", "v", "invalid header field name \"X\\r\\nEvil\""},
      {"", "v", "empty header field name"},
  };
  for (auto& cs : cases) {
    HttpRequest req;
    req.url = srv.url() + "/x";
    req.headers.add(cs.name, cs.value);
    auto [resp, err] = runOn(a, c.send(req));
    EXPECT_EQ(err.message(), "Get \"" + srv.url() + "/x\": " + cs.err) << cs.name;
  }
  // A CR LF in the method or the URL also fails, and the server still has seen no request.
  HttpRequest bad;
  bad.method = "GET /x HTTP/1.1\r\nX:";
  bad.url = srv.url() + "/x";
  EXPECT_TRUE(runOn(a, c.send(bad)).second);
  bad.method = "GET";
  bad.url = srv.url() + "/x\r\nX-Evil: 1";
  EXPECT_TRUE(runOn(a, c.send(bad)).second);
  EXPECT_TRUE(srv.requests().empty());

  // A tab is a legal part of a value, and the same client goes on working.
  HttpRequest ok;
  ok.url = srv.url() + "/ok";
  ok.headers.add("Authorization", "Bearer a\tb");
  auto [resp, err] = runOn(a, c.send(ok));
  ASSERT_FALSE(err) << err.message();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/ok");
}
