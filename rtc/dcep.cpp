/*
 * Builds and reads DATA_CHANNEL_OPEN messages: a 12-byte header (message type, channel type,
 * priority, 32-bit reliability parameter, label and protocol lengths, all big-endian) followed by
 * the label and protocol bytes. Parsing checks the header before it trusts the lengths.
 */
#include "rtc/dcep.h"

namespace vc::rtc {

namespace {
// The unordered bit is ORed onto the reliability type, so 0x81 means unordered with a retransmit
// limit.
constexpr uint8_t kReliable = 0x00, kRexmit = 0x01, kTimed = 0x02, kUnorderedBit = 0x80;
}

std::vector<uint8_t> encodeDcepOpen(const DcepOpen& o) {
  uint8_t type = kReliable;
  uint32_t param = 0;
  // When both limits are set, maxRetransmits wins and maxPacketLifeTime is not sent.
  if (o.maxRetransmits) {
    type = kRexmit;
    param = *o.maxRetransmits;
  } else if (o.maxPacketLifeTime) {
    type = kTimed;
    param = *o.maxPacketLifeTime;
  }
  if (!o.ordered) type |= kUnorderedBit;
  // For example, label "chat" with an empty protocol gives 12 + 4 + 0 = 16 bytes.
  std::vector<uint8_t> m(12 + o.label.size() + o.protocol.size());
  m[0] = kDcepOpen;
  m[1] = type;
  m[2] = uint8_t(o.priority >> 8);
  m[3] = uint8_t(o.priority);
  for (int i = 0; i < 4; i++) m[4 + i] = uint8_t(param >> (24 - 8 * i));
  m[8] = uint8_t(o.label.size() >> 8);
  m[9] = uint8_t(o.label.size());
  m[10] = uint8_t(o.protocol.size() >> 8);
  m[11] = uint8_t(o.protocol.size());
  std::copy(o.label.begin(), o.label.end(), m.begin() + 12);
  std::copy(o.protocol.begin(), o.protocol.end(), m.begin() + 12 + o.label.size());
  return m;
}

std::pair<DcepOpen, Error> parseDcepOpen(std::span<const uint8_t> m) {
  DcepOpen o;
  if (m.size() < 12) return {o, newError("dcep: open message too short")};
  if (m[0] != kDcepOpen) return {o, newError("dcep: not an open message")};
  uint8_t type = m[1];
  o.ordered = !(type & kUnorderedBit);
  uint32_t param = (uint32_t(m[4]) << 24) | (uint32_t(m[5]) << 16) | (uint32_t(m[6]) << 8) | m[7];
  // The unordered bit is masked off so that only the reliability type picks the case.
  switch (type & ~kUnorderedBit) {
    case kReliable: break;
    case kRexmit: o.maxRetransmits = param; break;
    case kTimed: o.maxPacketLifeTime = param; break;
    default: return {o, newError("dcep: unknown channel type")};
  }
  o.priority = uint16_t((m[2] << 8) | m[3]);
  size_t ll = (size_t(m[8]) << 8) | m[9];
  size_t pl = (size_t(m[10]) << 8) | m[11];
  // The length must match exactly, so trailing bytes are rejected as well as missing ones.
  if (m.size() != 12 + ll + pl) return {o, newError("dcep: open message length mismatch")};
  o.label.assign(reinterpret_cast<const char*>(m.data() + 12), ll);
  o.protocol.assign(reinterpret_cast<const char*>(m.data() + 12 + ll), pl);
  return {o, {}};
}

}  // namespace vc::rtc
