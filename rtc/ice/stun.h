// STUN messages (RFC 8489) with the attributes ICE (RFC 8445) and TURN (RFC 8656) use.
//
// Message::parse checks a datagram strictly (header, length, padding, the attribute table,
// FINGERPRINT when present) and keeps a copy of its bytes; attribute getters decode and check
// one attribute each. Builder writes a message attribute by attribute and closes it with
// MESSAGE-INTEGRITY (HMAC-SHA1), MESSAGE-INTEGRITY-SHA256 and FINGERPRINT, in that order.
// findAttribute and isMessage look into a datagram without copying it, for the demultiplexer's
// hot path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/errors.h"

namespace vc::rtc::ice::stun {

using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::span<const uint8_t>;

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kMaxUsername = 513;
constexpr size_t kMaxReason = 763;

enum class Class : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

// Methods (12 bits).
constexpr uint16_t kBinding = 0x001;
constexpr uint16_t kAllocate = 0x003;
constexpr uint16_t kRefresh = 0x004;
constexpr uint16_t kSend = 0x006;
constexpr uint16_t kData = 0x007;
constexpr uint16_t kCreatePermission = 0x008;
constexpr uint16_t kChannelBind = 0x009;

// Attribute types. 0x0000-0x7FFF are comprehension-required, 0x8000-0xFFFF optional.
namespace attr {
constexpr uint16_t MappedAddress = 0x0001;
constexpr uint16_t Username = 0x0006;
constexpr uint16_t MessageIntegrity = 0x0008;
constexpr uint16_t ErrorCode = 0x0009;
constexpr uint16_t UnknownAttributes = 0x000A;
constexpr uint16_t ChannelNumber = 0x000C;
constexpr uint16_t Lifetime = 0x000D;
constexpr uint16_t XorPeerAddress = 0x0012;
constexpr uint16_t Data = 0x0013;
constexpr uint16_t Realm = 0x0014;
constexpr uint16_t Nonce = 0x0015;
constexpr uint16_t XorRelayedAddress = 0x0016;
constexpr uint16_t RequestedTransport = 0x0019;
constexpr uint16_t MessageIntegritySHA256 = 0x001C;
constexpr uint16_t PasswordAlgorithm = 0x001D;
constexpr uint16_t Userhash = 0x001E;
constexpr uint16_t XorMappedAddress = 0x0020;
constexpr uint16_t Priority = 0x0024;
constexpr uint16_t UseCandidate = 0x0025;
constexpr uint16_t PasswordAlgorithms = 0x8002;
constexpr uint16_t AlternateDomain = 0x8003;
constexpr uint16_t Software = 0x8022;
constexpr uint16_t AlternateServer = 0x8023;
constexpr uint16_t Fingerprint = 0x8028;
constexpr uint16_t IceControlled = 0x8029;
constexpr uint16_t IceControlling = 0x802A;
}  // namespace attr

// The attribute's registered name ("XOR-MAPPED-ADDRESS"), or "0x%04X" for others.
std::string attributeName(uint16_t type);

using TransactionID = std::array<uint8_t, 12>;

// A fresh transaction id from the CSPRNG.
TransactionID newTransactionID();

// The message type field for a method and class, and back.
uint16_t messageType(uint16_t method, Class cls);
uint16_t methodOf(uint16_t type);
Class classOf(uint16_t type);

// Parse errors (fixed values; tell them apart with vc::is).
extern const Error errTooShort;          // "stun: message shorter than its header"
extern const Error errNotStun;           // "stun: first two bits are not zero"
extern const Error errBadCookie;         // "stun: wrong magic cookie"
extern const Error errLengthUnaligned;   // "stun: length is not a multiple of 4"
extern const Error errLengthMismatch;    // "stun: length field does not match the message size"
extern const Error errAttrHeader;        // "stun: attribute header truncated"
extern const Error errAttrValue;         // "stun: attribute value truncated"
extern const Error errAfterFingerprint;  // "stun: attribute after FINGERPRINT"
extern const Error errFingerprintLength; // "stun: FINGERPRINT has a wrong length"
extern const Error errFingerprint;       // "stun: FINGERPRINT mismatch"
extern const Error errIntegrityLength;   // "stun: MESSAGE-INTEGRITY has a wrong length"
extern const Error errIntegrity256Length;  // "stun: MESSAGE-INTEGRITY-SHA256 has a wrong length"
extern const Error errNoIntegrity;       // "stun: no MESSAGE-INTEGRITY"
extern const Error errIntegrity;         // "stun: MESSAGE-INTEGRITY mismatch"

// True when the bytes start like a STUN message: at least a header, the first two bits zero,
// the magic cookie, and a length that is a multiple of 4 and fits in the bytes. Cheap; used to
// tell STUN from DTLS and media on a shared socket (RFC 7983).
bool isMessage(Bytes b);

// The whole size of the STUN message at the start of b (header plus length field), or 0 when b
// holds less than a header or does not start like STUN. For stream framing.
size_t messageSize(Bytes b);

// The value of the first attribute of type `type` in a datagram, without copying; nothing when
// the datagram is not a well-formed STUN message or has no such attribute. Attributes after
// MESSAGE-INTEGRITY are not looked at, as the protocol says to ignore them. A lookup, not a
// validation: the walk stops at the first match and FINGERPRINT is not checked (Message::parse
// does both).
std::optional<Bytes> findAttribute(Bytes datagram, uint16_t type);

// TURN channels (RFC 8656 section 12): numbers 0x4000-0x4FFF; a ChannelData message is the
// channel number, the payload length and the payload, padded to 4 bytes over a stream only.
constexpr uint16_t kChannelMin = 0x4000;
constexpr uint16_t kChannelMax = 0x4FFF;
constexpr uint8_t kProtocolUDP = 17;
constexpr size_t kChannelDataHeader = 4;

// True when the bytes start with a ChannelData header (first two bits 01) whose length fits.
// The padding of stream framing is allowed after the payload.
bool isChannelData(Bytes b);
// The channel number and payload of a ChannelData message; false when b is not one or holds
// less than the length field says, or the channel number is outside the range.
bool parseChannelData(Bytes b, uint16_t& channel, Bytes& payload);
// Appends a ChannelData message to out; `pad` adds the zero bytes a stream transport needs.
void appendChannelData(std::vector<uint8_t>& out, uint16_t channel, Bytes payload, bool pad);
// The size of the next frame on a TURN stream (a STUN message, or a ChannelData message with
// its padding) from its first 4 bytes; 0 when b holds fewer, or when its first two bits start
// neither (a broken stream: b.size() >= 4 and 0 back).
size_t frameSize(Bytes b);

// One attribute of a parsed message.
struct Attribute {
  uint16_t type = 0;
  uint16_t length = 0;  // value length, without padding
  size_t offset = 0;    // offset of the attribute header in the message
};

class Message {
 public:
  // Parses one datagram holding exactly one STUN message. A FINGERPRINT, when present, must be
  // the last attribute and must match. Attributes that follow MESSAGE-INTEGRITY, other than
  // MESSAGE-INTEGRITY-SHA256 and FINGERPRINT, are ignored (left out of attributes()).
  static Error parse(Bytes datagram, Message& out);

  uint16_t type() const { return type_; }
  uint16_t method() const { return methodOf(type_); }
  Class cls() const { return classOf(type_); }
  const TransactionID& transactionID() const { return tid_; }
  const std::vector<uint8_t>& raw() const { return raw_; }
  const std::vector<Attribute>& attributes() const { return attrs_; }

  // The first attribute of this type; nothing when absent.
  std::optional<Bytes> find(uint16_t type) const;
  bool has(uint16_t type) const { return find(type).has_value(); }
  bool hasFingerprint() const { return has(attr::Fingerprint); }

  // Comprehension-required attribute types this implementation does not know, in message
  // order without repeats (for a 420 answer's UNKNOWN-ATTRIBUTES).
  std::vector<uint16_t> unknownComprehensionRequired() const;

  // Checks MESSAGE-INTEGRITY (HMAC-SHA1) with the key: the password for short-term credentials
  // (ICE), longTermKey() for long-term ones (TURN).
  Error checkIntegrity(std::string_view key) const;
  // Checks MESSAGE-INTEGRITY-SHA256 (HMAC-SHA256, possibly truncated to 16..32 bytes).
  Error checkIntegritySHA256(std::string_view key) const;

  Error xorMappedAddress(Endpoint& out) const { return xorAddress(attr::XorMappedAddress, out); }
  Error xorAddress(uint16_t type, Endpoint& out) const;
  Error mappedAddress(Endpoint& out) const;
  Error username(std::string& out) const;
  Error software(std::string& out) const;
  Error errorCode(int& code, std::string& reason) const;
  Error unknownAttributes(std::vector<uint16_t>& out) const;
  Error priority(uint32_t& out) const;
  bool useCandidate() const { return has(attr::UseCandidate); }
  Error iceControlling(uint64_t& tieBreaker) const;
  Error iceControlled(uint64_t& tieBreaker) const;
  Error u32(uint16_t type, uint32_t& out) const;
  Error u64(uint16_t type, uint64_t& out) const;

  // TURN (RFC 8656).
  Error lifetime(uint32_t& seconds) const { return u32(attr::Lifetime, seconds); }
  Error realm(std::string& out) const;
  Error nonce(std::string& out) const;
  Error data(Bytes& out) const;  // points into raw()
  Error requestedTransport(uint8_t& protocol) const;
  Error channelNumber(uint16_t& out) const;
  Error xorPeerAddress(Endpoint& out) const { return xorAddress(attr::XorPeerAddress, out); }
  Error xorRelayedAddress(Endpoint& out) const { return xorAddress(attr::XorRelayedAddress, out); }

 private:
  uint16_t type_ = 0;
  TransactionID tid_{};
  std::vector<uint8_t> raw_;
  std::vector<Attribute> attrs_;
};

// The long-term credential key (RFC 8489 section 9.2.2): MD5(username ":" realm ":" password).
// The password is used as given (no SASLprep beyond what the caller did).
std::string longTermKey(std::string_view username, std::string_view realm,
                        std::string_view password);

// Writes a message. Attribute values are padded with zero bytes. MESSAGE-INTEGRITY,
// MESSAGE-INTEGRITY-SHA256 and FINGERPRINT close the message in that order; adding anything
// else after them, or growing the message past 65535 bytes of attributes, throws
// std::logic_error (a caller's fault, not a peer's).
class Builder {
 public:
  Builder(uint16_t method, Class cls, const TransactionID& tid);

  Builder& add(uint16_t type, Bytes value);
  Builder& addString(uint16_t type, std::string_view value);
  Builder& addU32(uint16_t type, uint32_t value);
  Builder& addU64(uint16_t type, uint64_t value);
  Builder& addFlag(uint16_t type) { return add(type, {}); }
  Builder& addXorAddress(uint16_t type, const Endpoint& ep);
  Builder& addXorMappedAddress(const Endpoint& ep) { return addXorAddress(attr::XorMappedAddress, ep); }
  Builder& addMappedAddress(const Endpoint& ep);
  Builder& addUsername(std::string_view u) { return addString(attr::Username, u); }
  Builder& addSoftware(std::string_view s) { return addString(attr::Software, s); }
  Builder& addErrorCode(int code, std::string_view reason);
  Builder& addUnknownAttributes(const std::vector<uint16_t>& types);
  Builder& addPriority(uint32_t p) { return addU32(attr::Priority, p); }
  Builder& addUseCandidate() { return addFlag(attr::UseCandidate); }
  Builder& addIceControlling(uint64_t tieBreaker) { return addU64(attr::IceControlling, tieBreaker); }
  Builder& addIceControlled(uint64_t tieBreaker) { return addU64(attr::IceControlled, tieBreaker); }
  // TURN (RFC 8656).
  Builder& addLifetime(uint32_t seconds) { return addU32(attr::Lifetime, seconds); }
  Builder& addRealm(std::string_view r) { return addString(attr::Realm, r); }
  Builder& addNonce(std::string_view n) { return addString(attr::Nonce, n); }
  Builder& addData(Bytes d) { return add(attr::Data, d); }
  Builder& addRequestedTransport(uint8_t protocol = kProtocolUDP);
  // Throws std::logic_error for a number outside kChannelMin..kChannelMax.
  Builder& addChannelNumber(uint16_t channel);
  Builder& addXorPeerAddress(const Endpoint& ep) { return addXorAddress(attr::XorPeerAddress, ep); }
  Builder& addXorRelayedAddress(const Endpoint& ep) { return addXorAddress(attr::XorRelayedAddress, ep); }

  Builder& addMessageIntegrity(std::string_view key);
  Builder& addMessageIntegritySHA256(std::string_view key);
  Builder& addFingerprint();

  const std::vector<uint8_t>& bytes() const { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }

 private:
  uint8_t* grow(uint16_t type, size_t length);
  void setLength(size_t attrBytes);

  std::vector<uint8_t> buf_;
  int closing_ = 0;  // 0 open, 1 after MESSAGE-INTEGRITY, 2 after -SHA256, 3 after FINGERPRINT
};

}  // namespace vc::rtc::ice::stun
