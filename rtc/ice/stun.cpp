/*
 * Encodes and decodes STUN messages and TURN ChannelData frames over raw byte spans. Reading goes
 * through checkHeader and then walk. findAttribute stops at the first match on the caller's bytes,
 * while Message::parse records every counted attribute, verifies a trailing FINGERPRINT and copies
 * the datagram so the getters can return spans into raw_. Writing goes through Builder, whose grow
 * appends a zero-padded attribute and rewrites the header length on each call. The closing
 * attributes hash or checksum the buffer as it stands, which is why closing_ forbids plain
 * attributes after them. The HMAC and CRC helpers patch a copy of the header's length field so
 * that writer and reader compute over the same bytes.
 */
#include "rtc/ice/stun.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vc::rtc::ice::stun {

namespace asio = boost::asio;

// Built once at static initialization. The header and walk checks return these same objects, while
// attribute getters build new errors through missing and badLength on each call.
const Error errTooShort = newError("stun: message shorter than its header");
const Error errNotStun = newError("stun: first two bits are not zero");
const Error errBadCookie = newError("stun: wrong magic cookie");
const Error errLengthUnaligned = newError("stun: length is not a multiple of 4");
const Error errLengthMismatch = newError("stun: length field does not match the message size");
const Error errAttrHeader = newError("stun: attribute header truncated");
const Error errAttrValue = newError("stun: attribute value truncated");
const Error errAfterFingerprint = newError("stun: attribute after FINGERPRINT");
const Error errFingerprintLength = newError("stun: FINGERPRINT has a wrong length");
const Error errFingerprint = newError("stun: FINGERPRINT mismatch");
const Error errIntegrityLength = newError("stun: MESSAGE-INTEGRITY has a wrong length");
const Error errIntegrity256Length = newError("stun: MESSAGE-INTEGRITY-SHA256 has a wrong length");
const Error errNoIntegrity = newError("stun: no MESSAGE-INTEGRITY");
const Error errIntegrity = newError("stun: MESSAGE-INTEGRITY mismatch");

namespace {

// Network byte order readers and writers. None of them test bounds, so callers must already know
// that 2 or 4 bytes are in range.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
// Rounds up to the next multiple of 4, the padding unit of attribute values and of stream
// ChannelData: 0→0, 5→8, 8→8.
size_t padded(size_t n) { return (n + 3) & ~size_t(3); }

// Header checks shared by every reader; returns the attribute length or an error.
Error checkHeader(Bytes b) {
  // An empty Error means success. Unlike isMessage, the length must account for every byte: a
  // header with length 8 needs exactly 28 bytes, and one extra trailing byte gives
  // errLengthMismatch.
  if (b.size() < kHeaderSize) return errTooShort;
  // The top two bits must be zero. A first byte with bits 01 there would be a ChannelData frame.
  if (b[0] & 0xC0) return errNotStun;
  if (be32(b.data() + 4) != kMagicCookie) return errBadCookie;
  size_t len = be16(b.data() + 2);
  if (len % 4) return errLengthUnaligned;
  if (kHeaderSize + len != b.size()) return errLengthMismatch;
  return {};
}

// The walk over the attribute table: calls f(type, length, offset) for each attribute that
// counts (stops after FINGERPRINT; after MESSAGE-INTEGRITY only -SHA256 and FINGERPRINT count).
template <class F>
Error walk(Bytes b, F&& f) {
  // Attributes start right after the 20-byte header. integrity and fingerprint track which closing
  // attributes have already been seen.
  size_t off = kHeaderSize;
  bool integrity = false;
  bool fingerprint = false;
  while (off < b.size()) {
    // Meeting any attribute after FINGERPRINT fails, so a FINGERPRINT that passes the walk is the
    // last attribute.
    if (fingerprint) return errAfterFingerprint;
    if (b.size() - off < 4) return errAttrHeader;
    uint16_t type = be16(b.data() + off);
    uint16_t len = be16(b.data() + off + 2);
    // The value plus its padding must fit: a length of 5 needs 8 bytes after the 4-byte attribute
    // header. The check above keeps b.size() - off - 4 from wrapping.
    if (b.size() - off - 4 < padded(len)) return errAttrValue;
    // Once an integrity attribute has been seen, only MESSAGE-INTEGRITY-SHA256 and FINGERPRINT
    // reach f. Other types are still bounds-checked and skipped.
    bool counts = !integrity || type == attr::MessageIntegritySHA256 || type == attr::Fingerprint;
    if (type == attr::Fingerprint) {
      if (len != 4) return errFingerprintLength;
      fingerprint = true;
    } else if (type == attr::MessageIntegrity && !integrity) {
      if (len != 20) return errIntegrityLength;
      integrity = true;
    } else if (type == attr::MessageIntegritySHA256 && counts) {
      // The accepted lengths are 16, 20, 24, 28 and 32 bytes.
      if (len < 16 || len > 32 || len % 4) return errIntegrity256Length;
      integrity = true;
    }
    // When f returns false, the walk ends with success, even if later attributes are malformed.
    if (counts && !f(type, len, off)) return {};
    off += 4 + padded(len);
  }
  return {};
}

// CRC-32 over the header and every attribute before FINGERPRINT, with the length field patched to
// end after the FINGERPRINT attribute, then XORed with kFingerprintXor. For example, FINGERPRINT
// at offset 52 gives a length of 52 + 8 - 20 = 40. parse and addFingerprint both use it.
uint32_t fingerprintOf(Bytes b, size_t fpOffset) {
  uint8_t hdr[kHeaderSize];
  std::memcpy(hdr, b.data(), kHeaderSize);
  put16(hdr + 2, uint16_t(fpOffset + 8 - kHeaderSize));
  uLong crc = crc32(0L, hdr, kHeaderSize);
  crc = crc32(crc, b.data() + kHeaderSize, uInt(fpOffset - kHeaderSize));
  return uint32_t(crc) ^ kFingerprintXor;
}

EVP_MAC* hmacAlgorithm() {
  // Fetched once, on first use, under the language's thread-safe static initialization, and kept
  // for the life of the process. Each hmacOf call builds its own context from it.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// HMAC over the message up to `upTo` with the length field set to `length`.
size_t hmacOf(const char* digest, std::string_view key, Bytes b, size_t upTo, size_t length,
              uint8_t out[EVP_MAX_MD_SIZE]) {
  // Works on a copy of the header so the caller's bytes stay as they are. For MESSAGE-INTEGRITY at
  // offset 44, upTo is 44 and length is 44 + 24 - 20 = 48, so the MAC covers bytes 0..43 with a
  // length that already counts the 24-byte integrity attribute.
  uint8_t hdr[kHeaderSize];
  std::memcpy(hdr, b.data(), kHeaderSize);
  put16(hdr + 2, uint16_t(length));
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmacAlgorithm());
  // A context that cannot be created is reported as an allocation failure. Failing init, update or
  // final steps become a runtime_error further down.
  if (!ctx) throw std::bad_alloc();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // An empty key is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const uint8_t none = 0;
  const uint8_t* k = key.empty() ? &none : reinterpret_cast<const uint8_t*>(key.data());
  size_t n = 0;
  // The && chain stops at the first failing OpenSSL step. The context is freed before ok is
  // tested, so it is released on success and failure alike.
  bool ok = EVP_MAC_init(ctx, k, key.size(), params) == 1 &&
            EVP_MAC_update(ctx, hdr, kHeaderSize) == 1 &&
            EVP_MAC_update(ctx, b.data() + kHeaderSize, upTo - kHeaderSize) == 1 &&
            EVP_MAC_final(ctx, out, &n, EVP_MAX_MD_SIZE) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("stun: HMAC failed");
  // n is the digest size, 20 for SHA1 and 32 for SHA256. Callers compare or copy only the bytes
  // they need.
  return n;
}

// Returns nullptr for types not listed. attributeName and unknownComprehensionRequired both rely
// on that, so adding a case here also stops that type from being reported as unknown.
const char* knownName(uint16_t t) {
  switch (t) {
    case attr::MappedAddress: return "MAPPED-ADDRESS";
    case attr::Username: return "USERNAME";
    case attr::MessageIntegrity: return "MESSAGE-INTEGRITY";
    case attr::ErrorCode: return "ERROR-CODE";
    case attr::UnknownAttributes: return "UNKNOWN-ATTRIBUTES";
    case attr::ChannelNumber: return "CHANNEL-NUMBER";
    case attr::Lifetime: return "LIFETIME";
    case attr::XorPeerAddress: return "XOR-PEER-ADDRESS";
    case attr::Data: return "DATA";
    case attr::Realm: return "REALM";
    case attr::Nonce: return "NONCE";
    case attr::XorRelayedAddress: return "XOR-RELAYED-ADDRESS";
    case attr::RequestedTransport: return "REQUESTED-TRANSPORT";
    case attr::MessageIntegritySHA256: return "MESSAGE-INTEGRITY-SHA256";
    case attr::PasswordAlgorithm: return "PASSWORD-ALGORITHM";
    case attr::Userhash: return "USERHASH";
    case attr::XorMappedAddress: return "XOR-MAPPED-ADDRESS";
    case attr::Priority: return "PRIORITY";
    case attr::UseCandidate: return "USE-CANDIDATE";
    case attr::PasswordAlgorithms: return "PASSWORD-ALGORITHMS";
    case attr::AlternateDomain: return "ALTERNATE-DOMAIN";
    case attr::Software: return "SOFTWARE";
    case attr::AlternateServer: return "ALTERNATE-SERVER";
    case attr::Fingerprint: return "FINGERPRINT";
    case attr::IceControlled: return "ICE-CONTROLLED";
    case attr::IceControlling: return "ICE-CONTROLLING";
  }
  return nullptr;
}

// Built per call, because the text carries the attribute name and, for badLength, the length
// found.
Error missing(uint16_t type) { return newError("stun: no " + attributeName(type)); }
Error badLength(uint16_t type, size_t len) {
  return newError("stun: " + attributeName(type) + " has a wrong length " + std::to_string(len));
}

}  // namespace

// Known types give their registered name; others are formatted as four upper-case hex digits, so
// 0x0030 becomes "0x0030". buf holds those 6 characters plus the terminator.
std::string attributeName(uint16_t type) {
  if (const char* n = knownName(type)) return n;
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", type);
  return buf;
}

TransactionID newTransactionID() {
  TransactionID t;
  // Fills all 12 bytes from OpenSSL's generator, and throws when the generator reports failure
  // rather than return an incomplete id.
  if (RAND_bytes(t.data(), int(t.size())) != 1) throw std::runtime_error("stun: no random bytes");
  return t;
}

// Spreads the 12 method bits around the two class bits. Method bits 0-3 stay, bits 4-6 move up one
// and bits 7-11 move up two, which frees bit 4 for the low class bit and bit 8 for the high one.
// Binding (0x001) as Success (2) gives 0x0101; Allocate (0x003) as Error (3) gives 0x0113.
uint16_t messageType(uint16_t m, Class cls) {
  unsigned c = unsigned(cls);
  return uint16_t((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                  ((c & 2) << 7));
}
// Reverses messageType: 0x0113 gives method 0x003 and class 3 (Error).
uint16_t methodOf(uint16_t t) { return uint16_t((t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80)); }
Class classOf(uint16_t t) { return Class(((t >> 4) & 1) | ((t >> 7) & 2)); }

// Unlike checkHeader, trailing bytes are accepted: 30 bytes holding a message whose length field
// says 8 still return true, since 28 ≤ 30.
bool isMessage(Bytes b) {
  if (b.size() < kHeaderSize || (b[0] & 0xC0) || be32(b.data() + 4) != kMagicCookie) return false;
  size_t len = be16(b.data() + 2);
  return len % 4 == 0 && kHeaderSize + len <= b.size();
}

// Only the header is read, so the result may exceed b.size(). A length field of 0x0010 gives 36.
size_t messageSize(Bytes b) {
  if (b.size() < kHeaderSize || (b[0] & 0xC0) || be32(b.data() + 4) != kMagicCookie) return 0;
  size_t len = be16(b.data() + 2);
  if (len % 4) return 0;
  return kHeaderSize + len;
}

// Walks the caller's bytes in place and returns a span into them, valid only while those bytes
// are. A header or walk error yields nothing, the same as an absent attribute.
std::optional<Bytes> findAttribute(Bytes b, uint16_t type) {
  if (checkHeader(b)) return std::nullopt;
  std::optional<Bytes> found;
  Error err = walk(b, [&](uint16_t t, uint16_t len, size_t off) {
    if (t != type) return true;
    found = b.subspan(off + 4, len);
    return false;
  });
  if (err) return std::nullopt;
  return found;
}

// Here the lambda never stops the walk, so a malformed attribute anywhere fails the parse. out is
// written only after every check passes, so on error it keeps its previous contents.
Error Message::parse(Bytes b, Message& out) {
  if (Error e = checkHeader(b)) return e;
  std::vector<Attribute> attrs;
  Error err = walk(b, [&](uint16_t t, uint16_t len, size_t off) {
    attrs.push_back({t, len, off});
    return true;
  });
  if (err) return err;
  // The walk allows a FINGERPRINT only in last place, so looking at the last recorded entry finds
  // it whenever one was counted.
  if (!attrs.empty() && attrs.back().type == attr::Fingerprint) {
    size_t off = attrs.back().offset;
    if (be32(b.data() + off + 4) != fingerprintOf(b, off)) return errFingerprint;
  }
  out.type_ = be16(b.data());
  std::memcpy(out.tid_.data(), b.data() + 8, out.tid_.size());
  // Copies the datagram so that find and the getters return spans into raw_. Those spans stay
  // valid while this Message is neither reassigned nor destroyed.
  out.raw_.assign(b.begin(), b.end());
  out.attrs_ = std::move(attrs);
  return {};
}

// Searches only attrs_, so attributes the walk skipped after MESSAGE-INTEGRITY are never found.
// With duplicates, the first in message order wins.
std::optional<Bytes> Message::find(uint16_t type) const {
  for (const Attribute& a : attrs_) {
    if (a.type == type) return Bytes(raw_).subspan(a.offset + 4, a.length);
  }
  return std::nullopt;
}

// Types from 0x8000 up are optional and skipped. A lower type missing from knownName is reported
// once, in first-seen order: attributes 0x0030, 0x0031, 0x0030 give {0x0030, 0x0031}.
std::vector<uint16_t> Message::unknownComprehensionRequired() const {
  std::vector<uint16_t> out;
  for (const Attribute& a : attrs_) {
    if (a.type >= 0x8000 || knownName(a.type)) continue;
    if (std::find(out.begin(), out.end(), a.type) == out.end()) out.push_back(a.type);
  }
  return out;
}

// Uses the first MESSAGE-INTEGRITY in attrs_. The MAC covers the header and the attributes before
// it, with the length set to end just after it, as addMessageIntegrity computes. CRYPTO_memcmp
// compares the 20 bytes in constant time.
Error Message::checkIntegrity(std::string_view key) const {
  for (const Attribute& a : attrs_) {
    if (a.type != attr::MessageIntegrity) continue;
    uint8_t mac[EVP_MAX_MD_SIZE];
    hmacOf("SHA1", key, raw_, a.offset, a.offset + 24 - kHeaderSize, mac);
    if (CRYPTO_memcmp(mac, raw_.data() + a.offset + 4, 20) != 0) return errIntegrity;
    return {};
  }
  return errNoIntegrity;
}

// The stored value may be a truncated MAC, so only its a.length bytes (16 to 32, checked by walk)
// are compared with the start of the full HMAC-SHA256 output.
Error Message::checkIntegritySHA256(std::string_view key) const {
  for (const Attribute& a : attrs_) {
    if (a.type != attr::MessageIntegritySHA256) continue;
    uint8_t mac[EVP_MAX_MD_SIZE];
    hmacOf("SHA256", key, raw_, a.offset, a.offset + 4 + a.length - kHeaderSize, mac);
    if (CRYPTO_memcmp(mac, raw_.data() + a.offset + 4, a.length) != 0) return errIntegrity;
    return {};
  }
  return errNoIntegrity;
}

// The port is XORed with the cookie's high 16 bits, an IPv4 address with the whole cookie, and an
// IPv6 address with header bytes 4..19. The first value byte is not read. Example: port bytes 0xA1
// 0x47 decode to 0xA147 ^ 0x2112 = 0x8055 = 32853.
Error Message::xorAddress(uint16_t type, Endpoint& out) const {
  auto v = find(type);
  if (!v) return missing(type);
  // Family and port must be present before any byte is read. The exact size for each family is
  // checked below.
  if (v->size() < 4) return badLength(type, v->size());
  uint8_t family = (*v)[1];
  uint16_t port = be16(v->data() + 2) ^ uint16_t(kMagicCookie >> 16);
  if (family == 0x01) {
    if (v->size() != 8) return badLength(type, v->size());
    uint32_t a = be32(v->data() + 4) ^ kMagicCookie;
    out = Endpoint(asio::ip::address_v4(a), port);
    return {};
  }
  if (family == 0x02) {
    if (v->size() != 20) return badLength(type, v->size());
    asio::ip::address_v6::bytes_type a;
    for (size_t i = 0; i < 16; i++) a[i] = (*v)[4 + i] ^ raw_[4 + i];  // cookie, then tid
    out = Endpoint(asio::ip::address_v6(a), port);
    return {};
  }
  return newError("stun: " + attributeName(type) + " has an unknown address family " +
                  std::to_string(family));
}

// Same layout as the XOR form but stored plainly. A known family with the wrong size gives a
// length error; any other family gives an unknown-family error.
Error Message::mappedAddress(Endpoint& out) const {
  auto v = find(attr::MappedAddress);
  if (!v) return missing(attr::MappedAddress);
  if (v->size() < 4) return badLength(attr::MappedAddress, v->size());
  uint8_t family = (*v)[1];
  uint16_t port = be16(v->data() + 2);
  if (family == 0x01 && v->size() == 8) {
    out = Endpoint(asio::ip::address_v4(be32(v->data() + 4)), port);
    return {};
  }
  if (family == 0x02 && v->size() == 20) {
    asio::ip::address_v6::bytes_type a;
    std::memcpy(a.data(), v->data() + 4, 16);
    out = Endpoint(asio::ip::address_v6(a), port);
    return {};
  }
  if (family == 0x01 || family == 0x02) return badLength(attr::MappedAddress, v->size());
  return newError("stun: MAPPED-ADDRESS has an unknown address family " + std::to_string(family));
}

Error Message::username(std::string& out) const {
  auto v = find(attr::Username);
  if (!v) return missing(attr::Username);
  // The limit counts bytes of the value, not characters.
  if (v->size() > kMaxUsername) return newError("stun: USERNAME longer than 513 bytes");
  out.assign(v->begin(), v->end());
  return {};
}

Error Message::software(std::string& out) const {
  auto v = find(attr::Software);
  if (!v) return missing(attr::Software);
  out.assign(v->begin(), v->end());
  return {};
}

Error Message::errorCode(int& code, std::string& reason) const {
  auto v = find(attr::ErrorCode);
  if (!v) return missing(attr::ErrorCode);
  if (v->size() < 4) return badLength(attr::ErrorCode, v->size());
  // The reason is whatever follows the 4-byte prefix. The subtraction cannot wrap after the size
  // check above.
  if (v->size() - 4 > kMaxReason) return newError("stun: ERROR-CODE reason longer than 763 bytes");
  // The class sits in the low 3 bits of the third byte and the number in the fourth: bytes 0x04,
  // 0x26 give 4 * 100 + 38 = 438. The first two bytes and the upper bits of the third are not
  // read.
  int cls = (*v)[2] & 0x07;
  int number = (*v)[3];
  // Numbers above 99 are rejected before the class check, so such a value never reaches the
  // 300..699 error.
  if (number > 99) return newError("stun: ERROR-CODE number " + std::to_string(number) + " above 99");
  if (cls < 3 || cls > 6) {
    return newError("stun: ERROR-CODE " + std::to_string(cls * 100 + number) + " outside 300..699");
  }
  code = cls * 100 + number;
  reason.assign(v->begin() + 4, v->end());
  return {};
}

Error Message::unknownAttributes(std::vector<uint16_t>& out) const {
  auto v = find(attr::UnknownAttributes);
  if (!v) return missing(attr::UnknownAttributes);
  // Each entry is a 16-bit type, so an odd length is malformed. out is cleared only after the
  // length passes, and an empty value gives an empty list.
  if (v->size() % 2) return badLength(attr::UnknownAttributes, v->size());
  out.clear();
  for (size_t i = 0; i < v->size(); i += 2) out.push_back(be16(v->data() + i));
  return {};
}

// Shared by PRIORITY, LIFETIME and any other 4-byte attribute the caller names. The value must be
// exactly 4 bytes, read big-endian.
Error Message::u32(uint16_t type, uint32_t& out) const {
  auto v = find(type);
  if (!v) return missing(type);
  if (v->size() != 4) return badLength(type, v->size());
  out = be32(v->data());
  return {};
}

// The value must be exactly 8 bytes, read as two big-endian 32-bit halves, high half first.
Error Message::u64(uint16_t type, uint64_t& out) const {
  auto v = find(type);
  if (!v) return missing(type);
  if (v->size() != 8) return badLength(type, v->size());
  out = uint64_t(be32(v->data())) << 32 | be32(v->data() + 4);
  return {};
}

Error Message::realm(std::string& out) const {
  auto v = find(attr::Realm);
  if (!v) return missing(attr::Realm);
  // REALM and NONCE share the ERROR-CODE reason limit of kMaxReason bytes.
  if (v->size() > kMaxReason) return newError("stun: REALM longer than 763 bytes");
  out.assign(v->begin(), v->end());
  return {};
}

Error Message::nonce(std::string& out) const {
  auto v = find(attr::Nonce);
  if (!v) return missing(attr::Nonce);
  if (v->size() > kMaxReason) return newError("stun: NONCE longer than 763 bytes");
  out.assign(v->begin(), v->end());
  return {};
}

// The span points into raw_, so it lives only as long as this Message's bytes.
Error Message::data(Bytes& out) const {
  auto v = find(attr::Data);
  if (!v) return missing(attr::Data);
  out = *v;
  return {};
}

Error Message::requestedTransport(uint8_t& protocol) const {
  auto v = find(attr::RequestedTransport);
  if (!v) return missing(attr::RequestedTransport);
  if (v->size() != 4) return badLength(attr::RequestedTransport, v->size());
  // Only the first byte carries the protocol number; the other three are not read.
  protocol = (*v)[0];
  return {};
}

Error Message::channelNumber(uint16_t& out) const {
  auto v = find(attr::ChannelNumber);
  if (!v) return missing(attr::ChannelNumber);
  if (v->size() != 4) return badLength(attr::ChannelNumber, v->size());
  uint16_t c = be16(v->data());
  // Any value outside 0x4000..0x4FFF is rejected here, whatever its first two bits.
  if (c < kChannelMin || c > kChannelMax) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "stun: CHANNEL-NUMBER 0x%04X outside 0x4000..0x4FFF", c);
    return newError(buf);
  }
  out = c;
  return {};
}

// Accepts any first byte with top bits 01, that is numbers 0x4000..0x7FFF; parseChannelData
// narrows that range. Bytes past the stated length, such as stream padding, are allowed.
bool isChannelData(Bytes b) {
  if (b.size() < kChannelDataHeader || (b[0] & 0xC0) != 0x40) return false;
  return kChannelDataHeader + be16(b.data() + 2) <= b.size();
}

bool parseChannelData(Bytes b, uint16_t& channel, Bytes& payload) {
  if (!isChannelData(b)) return false;
  uint16_t c = be16(b.data());
  // isChannelData's 01 bits already imply at least 0x4000, so only the upper bound remains: 0x5000
  // is rejected.
  if (c > kChannelMax) return false;
  channel = c;
  // The payload excludes padding: a length field of 5 yields 5 bytes even when 8 follow.
  payload = b.subspan(kChannelDataHeader, be16(b.data() + 2));
  return true;
}

// The length field holds 16 bits, hence the limit. Resizing with zeros supplies the padding: a
// 5-byte payload takes 4 + 8 = 12 bytes with pad and 9 without. Earlier contents of out are kept.
void appendChannelData(std::vector<uint8_t>& out, uint16_t channel, Bytes payload, bool pad) {
  if (payload.size() > 0xFFFF) throw std::logic_error("stun: ChannelData payload too long");
  size_t off = out.size();
  size_t total = kChannelDataHeader + (pad ? padded(payload.size()) : payload.size());
  out.resize(off + total, 0);
  put16(out.data() + off, channel);
  put16(out.data() + off + 2, uint16_t(payload.size()));
  if (!payload.empty()) std::memcpy(out.data() + off + kChannelDataHeader, payload.data(), payload.size());
}

// Reads only the first 4 bytes and does not check the magic cookie. ChannelData adds its padding,
// so length 5 gives 4 + 8 = 12. A STUN length of 8 gives 28. Top bits 10 or 11 give 0.
size_t frameSize(Bytes b) {
  if (b.size() < 4) return 0;
  if ((b[0] & 0xC0) == 0x40) return kChannelDataHeader + padded(be16(b.data() + 2));
  if ((b[0] & 0xC0) == 0) return kHeaderSize + be16(b.data() + 2);
  return 0;
}

// Wrappers that fix the attribute type for u32 and u64.
Error Message::priority(uint32_t& out) const { return u32(attr::Priority, out); }
Error Message::iceControlling(uint64_t& t) const { return u64(attr::IceControlling, t); }
Error Message::iceControlled(uint64_t& t) const { return u64(attr::IceControlled, t); }

// The key is the raw 16-byte MD5 digest, not hex text, and may contain zero bytes, which
// std::string carries by length. The MD5 implementation is fetched and released on every call.
std::string longTermKey(std::string_view username, std::string_view realm,
                        std::string_view password) {
  std::string input;
  input.reserve(username.size() + realm.size() + password.size() + 2);
  input.append(username).append(":").append(realm).append(":").append(password);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  bool ok = md5 && EVP_Digest(input.data(), input.size(), md, &n, md5, nullptr) == 1;
  EVP_MD_free(md5);
  if (!ok) throw std::runtime_error("stun: MD5 unavailable");
  return std::string(reinterpret_cast<char*>(md), n);
}

// resize zero-fills, so the header starts with length 0 and is already a complete message with no
// attributes.
Builder::Builder(uint16_t method, Class cls, const TransactionID& tid) {
  buf_.resize(kHeaderSize);
  put16(buf_.data(), messageType(method, cls));
  put32(buf_.data() + 4, kMagicCookie);
  std::memcpy(buf_.data() + 8, tid.data(), tid.size());
}

void Builder::setLength(size_t attrBytes) { put16(buf_.data() + 2, uint16_t(attrBytes)); }

// total is the attribute section size after this attribute. Both limits are checked before
// resizing, so a throw leaves buf_ unchanged. The returned pointer points into buf_ and is
// invalidated by the next growth.
uint8_t* Builder::grow(uint16_t type, size_t length) {
  size_t total = buf_.size() - kHeaderSize + 4 + padded(length);
  if (length > 0xFFFF || total > 0xFFFF) throw std::logic_error("stun: message too long");
  size_t off = buf_.size();
  buf_.resize(off + 4 + padded(length), 0);
  put16(buf_.data() + off, type);
  put16(buf_.data() + off + 2, uint16_t(length));
  setLength(total);
  return buf_.data() + off + 4;
}

Builder& Builder::add(uint16_t type, Bytes value) {
  // Any closing attribute blocks further plain ones, because their MACs and CRC cover only the
  // bytes before them.
  if (closing_) throw std::logic_error("stun: attribute added after MESSAGE-INTEGRITY or FINGERPRINT");
  uint8_t* p = grow(type, value.size());
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  return *this;
}

Builder& Builder::addString(uint16_t type, std::string_view v) {
  // The string's bytes are copied as they are, without a terminator.
  return add(type, Bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

Builder& Builder::addU32(uint16_t type, uint32_t value) {
  uint8_t b[4];
  put32(b, value);
  return add(type, b);
}

Builder& Builder::addU64(uint16_t type, uint64_t value) {
  uint8_t b[8];
  put32(b, uint32_t(value >> 32));
  put32(b + 4, uint32_t(value));
  return add(type, b);
}

// A v4-mapped IPv6 address is encoded as IPv4 (family 0x01, 8 bytes). IPv6 is XORed with
// buf_[4..19], the cookie and transaction id the constructor wrote, mirroring xorAddress. Port
// 32853 is stored as 32853 ^ 0x2112 = 0xA147.
Builder& Builder::addXorAddress(uint16_t type, const Endpoint& ep) {
  uint8_t b[20] = {};
  put16(b + 2, uint16_t(ep.port() ^ (kMagicCookie >> 16)));
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    b[1] = 0x01;
    put32(b + 4, a.to_v4().to_uint() ^ kMagicCookie);
    return add(type, Bytes(b, 8));
  }
  b[1] = 0x02;
  auto v6 = a.to_v6().to_bytes();
  for (size_t i = 0; i < 16; i++) b[4 + i] = v6[i] ^ buf_[4 + i];
  return add(type, Bytes(b, 20));
}

// No XOR and no v4-mapped conversion: a v4-mapped IPv6 endpoint is written as family 0x02 with 16
// bytes.
Builder& Builder::addMappedAddress(const Endpoint& ep) {
  uint8_t b[20] = {};
  put16(b + 2, ep.port());
  if (ep.address().is_v4()) {
    b[1] = 0x01;
    put32(b + 4, ep.address().to_v4().to_uint());
    return add(attr::MappedAddress, Bytes(b, 8));
  }
  b[1] = 0x02;
  auto v6 = ep.address().to_v6().to_bytes();
  std::memcpy(b + 4, v6.data(), 16);
  return add(attr::MappedAddress, Bytes(b, 20));
}

Builder& Builder::addRequestedTransport(uint8_t protocol) {
  // Protocol in the first byte followed by three zero bytes, matching what requestedTransport
  // reads back.
  uint8_t b[4] = {protocol, 0, 0, 0};
  return add(attr::RequestedTransport, b);
}

Builder& Builder::addChannelNumber(uint16_t channel) {
  if (channel < kChannelMin || channel > kChannelMax) throw std::logic_error("stun: channel number outside 0x4000..0x4FFF");
  uint8_t b[4] = {};
  put16(b, channel);
  return add(attr::ChannelNumber, b);
}

// Code 438 is stored as 4 and 38. A reason longer than kMaxReason is cut to that many bytes, while
// an out-of-range code throws.
Builder& Builder::addErrorCode(int code, std::string_view reason) {
  if (code < 300 || code > 699) throw std::logic_error("stun: error code outside 300..699");
  if (reason.size() > kMaxReason) reason = reason.substr(0, kMaxReason);
  std::vector<uint8_t> v(4 + reason.size());
  v[2] = uint8_t(code / 100);
  v[3] = uint8_t(code % 100);
  std::memcpy(v.data() + 4, reason.data(), reason.size());
  return add(attr::ErrorCode, v);
}

// Types are written in the given order, duplicates included. An empty list gives a zero-length
// attribute.
Builder& Builder::addUnknownAttributes(const std::vector<uint16_t>& types) {
  std::vector<uint8_t> v(types.size() * 2);
  for (size_t i = 0; i < types.size(); i++) put16(v.data() + 2 * i, types[i]);
  return add(attr::UnknownAttributes, v);
}

// Allowed only before any closing attribute. grow runs first, so the header length already counts
// the 24-byte attribute. The MAC is then taken over the bytes before it and written into its
// zeroed value.
Builder& Builder::addMessageIntegrity(std::string_view key) {
  if (closing_ >= 1) throw std::logic_error("stun: MESSAGE-INTEGRITY out of order");
  size_t off = buf_.size();
  uint8_t* p = grow(attr::MessageIntegrity, 20);
  uint8_t mac[EVP_MAX_MD_SIZE];
  hmacOf("SHA1", key, buf_, off, off + 24 - kHeaderSize, mac);
  p = buf_.data() + off + 4;
  std::memcpy(p, mac, 20);
  closing_ = 1;
  return *this;
}

// Allowed after MESSAGE-INTEGRITY, but not after itself or FINGERPRINT. It writes the full 32-byte
// MAC, and the length passed to hmacOf counts the 36-byte attribute, as checkIntegritySHA256
// expects.
Builder& Builder::addMessageIntegritySHA256(std::string_view key) {
  if (closing_ >= 2) throw std::logic_error("stun: MESSAGE-INTEGRITY-SHA256 out of order");
  size_t off = buf_.size();
  grow(attr::MessageIntegritySHA256, 32);
  uint8_t mac[EVP_MAX_MD_SIZE];
  hmacOf("SHA256", key, buf_, off, off + 36 - kHeaderSize, mac);
  std::memcpy(buf_.data() + off + 4, mac, 32);
  closing_ = 2;
  return *this;
}

// Allowed after either integrity attribute; closing_ 3 then blocks everything, including a second
// FINGERPRINT. The CRC covers every byte before the attribute, with the length already counting
// its 8 bytes.
Builder& Builder::addFingerprint() {
  if (closing_ >= 3) throw std::logic_error("stun: FINGERPRINT added twice");
  size_t off = buf_.size();
  grow(attr::Fingerprint, 4);
  put32(buf_.data() + off + 4, fingerprintOf(buf_, off));
  closing_ = 3;
  return *this;
}

}  // namespace vc::rtc::ice::stun
