// libFuzzer target: SDP, candidate-line, signaling-JSON and DCEP parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/dcep.h"
#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto [info, err] = vc::rtc::parseSdp(s);
  // Writing runs only on a parsed description, which serves as its own remote offer.
  if (!err) (void)vc::rtc::writeSdp(info, vc::rtc::SdpType::Answer, 1, 1, &info);
  auto [c, cerr] = vc::rtc::IceCandidate::parse(s);
  // A parsed candidate's own line is parsed again, so the writer's output meets the parser.
  if (!cerr) (void)vc::rtc::IceCandidate::parse(c.line());
  (void)vc::rtc::parseDcepOpen(std::span<const uint8_t>(data, size));
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (!j.is_discarded()) {
    (void)vc::rtc::IceCandidateInit::fromJSON(j);
    (void)vc::rtc::SessionDescription::fromJSON(j);
  }
  return 0;
}
