// Data Channel Establishment Protocol messages (DATA_CHANNEL_OPEN / DATA_CHANNEL_ACK).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace vc::rtc {

// SCTP payload protocol identifiers of WebRTC data channels.
enum : uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinaryPartial = 52,
  kPpidBinary = 53,
  kPpidStringPartial = 54,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

enum : uint8_t { kDcepAck = 0x02, kDcepOpen = 0x03 };

struct DcepOpen {
  bool ordered = true;
  std::optional<uint32_t> maxRetransmits;
  std::optional<uint32_t> maxPacketLifeTime;
  uint16_t priority = 256;
  std::string label;
  std::string protocol;
};

std::vector<uint8_t> encodeDcepOpen(const DcepOpen& o);
// Parses a DATA_CHANNEL_OPEN message; errors for truncated or unknown content.
std::pair<DcepOpen, Error> parseDcepOpen(std::span<const uint8_t> msg);

}  // namespace vc::rtc
