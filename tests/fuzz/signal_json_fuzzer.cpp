// The signal JSON a peer (through the signaling server) hands to the engine: decodeSignal on
// any bytes. Besides memory errors, exceptions escaping and hangs, a signal that decodes must
// survive a round trip unchanged: encoding it and decoding the text again gives the same
// signal and the same text, and the /send envelope around it is one JSON object whose
// "payload" is that signal.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/signaling.h"

using namespace vc;

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& more) {
  std::fprintf(stderr, "property violated: %s\ninput: %.*s\n%s\n", what, int(std::min<size_t>(input.size(), 2000)),
               input.data(), more.c_str());
  std::abort();
}

bool same(const Signal& a, const Signal& b) {
  return a.Type == b.Type && a.SDP == b.SDP && a.Candidates == b.Candidates && a.To == b.To && a.From == b.From &&
         a.V == b.V && a.Session == b.Session && a.ICERestart == b.ICERestart && a.Peer == b.Peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 262144) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Signal s;
  if (decodeSignal(in, s)) return 0;

  std::string text = encodeSignal(s);
  Signal again;
  if (Error e = decodeSignal(text, again)) fail("the encoding of a decoded signal does not decode", in, text + "\n" + e.message());
  if (!same(s, again)) fail("a decoded signal changed in a round trip", in, text);
  if (encodeSignal(again) != text) fail("encoding is not stable", in, text);
  for (const auto& c : s.Candidates) (void)remoteCandidateKey(c);

  std::string env = encodeSendRequest({s.From, s.To, text});
  nlohmann::json j = nlohmann::json::parse(env, nullptr, false);
  if (j.is_discarded() || !j.is_object()) fail("the /send envelope is not one JSON object", in, env);
  if (j.value("from", std::string("\x01")) != s.From || j.value("to", std::string("\x01")) != s.To)
    fail("the /send envelope changed from or to", in, env);
  if (!j.contains("payload") || j["payload"] != nlohmann::json::parse(text)) fail("the /send payload is not the signal", in, env);
  return 0;
}
