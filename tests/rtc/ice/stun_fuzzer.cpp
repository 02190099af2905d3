// libFuzzer target: STUN parsing, every attribute getter, integrity checks, and a rebuild of
// each parsed message that must parse again with the same attributes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtc/ice/stun.h"

namespace stun = vc::rtc::ice::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stun::Bytes in(data, size);
  (void)stun::isMessage(in);
  (void)stun::messageSize(in);
  (void)stun::findAttribute(in, stun::attr::Username);
  stun::Message m;
  if (stun::Message::parse(in, m)) return 0;

  stun::Endpoint ep;
  std::string s;
  int code;
  uint32_t u32;
  uint64_t u64;
  std::vector<uint16_t> list;
  (void)m.xorMappedAddress(ep);
  (void)m.mappedAddress(ep);
  (void)m.username(s);
  (void)m.software(s);
  (void)m.errorCode(code, s);
  (void)m.unknownAttributes(list);
  (void)m.priority(u32);
  (void)m.iceControlling(u64);
  (void)m.iceControlled(u64);
  (void)m.checkIntegrity("key");
  (void)m.checkIntegritySHA256("key");
  (void)m.unknownComprehensionRequired();

  // Rebuild the attributes before the closing ones; the result must parse to the same table.
  if (m.raw().size() > stun::kHeaderSize + 0xFFFF - 32) return 0;  // no room for ours
  stun::Builder b(m.method(), m.cls(), m.transactionID());
  size_t copied = 0;
  for (const auto& a : m.attributes()) {
    if (a.type == stun::attr::MessageIntegrity || a.type == stun::attr::MessageIntegritySHA256 ||
        a.type == stun::attr::Fingerprint) {
      break;
    }
    b.add(a.type, stun::Bytes(m.raw()).subspan(a.offset + 4, a.length));
    copied++;
  }
  b.addMessageIntegrity("key").addFingerprint();
  stun::Message again;
  if (stun::Message::parse(b.bytes(), again)) abort();
  if (again.attributes().size() != copied + 2 || again.checkIntegrity("key")) abort();
  for (size_t i = 0; i < copied; i++) {
    if (again.attributes()[i].type != m.attributes()[i].type ||
        again.attributes()[i].length != m.attributes()[i].length) {
      abort();
    }
  }
  return 0;
}
