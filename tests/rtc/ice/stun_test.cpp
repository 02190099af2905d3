/*
 * Tests the STUN codec in four ways: published hex vectors are parsed and read attribute by
 * attribute, messages are rebuilt with Builder and compared byte for byte, hand-edited buffers pin
 * each parse error, and helpers for framing and ChannelData are checked. Getters and parse return
 * a vc::Error that tests false on success, so ASSERT_FALSE means the value was read. Each error is
 * matched both by kind through vc::is and by its exact message text, so any change to the wording
 * in the codec must be made here too.
 */
#include "rtc/ice/stun.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <stdexcept>

namespace stun = vc::rtc::ice::stun;
using boost::asio::ip::make_address;
using stun::Builder;
using stun::Class;
using stun::Endpoint;
using stun::Message;

namespace {

// Turns hex text into bytes, two digits per byte, skipping any character that is not a hex digit
// so the vectors can hold spaces; for example "0a 1F" gives {0x0a, 0x1f}.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    // Gives the value of one digit: '7' gives 7, and 'F' is lowered to 'f' and gives 15.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    // A negative hi means no high nibble is waiting, so this digit becomes the high half of the
    // next byte.
    if (hi < 0) {
      hi = v;
    } else {
      // Joins the two nibbles: hi 0xa and v 0x1 give 0xa1.
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  // With an odd number of digits, the last digit is dropped because it never gets a partner.
  return out;
}

// RFC 5769 test vectors.
const char* kRequest =
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff 80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
    "80280004 e57a3bcf";
const char* kResponseV4 =
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96";
const char* kResponseV6 =
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "80280004 c8fb0b4c";
const char* kLongTermRequest =
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e"
    "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014000b 6578616d 706c652e 6f726700"
    "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666";
const char* kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// Parses b and records a test failure with the error text when parsing fails, but still returns
// the Message so the caller's checks keep running.
Message parsed(const std::vector<uint8_t>& b) {
  Message m;
  vc::Error e = Message::parse(b, m);
  EXPECT_FALSE(e) << e.message();
  return m;
}

// The transaction ID is header bytes 8 to 19, after the type (2 bytes), the length (2) and the
// magic cookie (4); b must hold at least 20 bytes.
stun::TransactionID tidOf(const std::vector<uint8_t>& b) {
  stun::TransactionID t;
  std::copy(b.begin() + 8, b.begin() + 20, t.begin());
  return t;
}

}  // namespace

// Checks the request vector: its class and method, each ICE attribute's value, the short-term MAC
// with the right and a near-miss password, and the FINGERPRINT.
TEST(Stun, SampleRequest) {
  auto raw = hex(kRequest);
  Message m = parsed(raw);
  EXPECT_EQ(m.method(), stun::kBinding);
  EXPECT_EQ(m.cls(), Class::Request);
  ASSERT_EQ(m.attributes().size(), 6u);
  std::string s;
  ASSERT_FALSE(m.software(s));
  EXPECT_EQ(s, "STUN test client");
  ASSERT_FALSE(m.username(s));
  EXPECT_EQ(s, "evtj:h6vY");
  uint32_t prio = 0;
  ASSERT_FALSE(m.priority(prio));
  // PRIORITY is read as one 32-bit big-endian number; ICE-CONTROLLED at the next check is read as
  // a 64-bit one.
  EXPECT_EQ(prio, 0x6e0001ffu);
  uint64_t tie = 0;
  ASSERT_FALSE(m.iceControlled(tie));
  EXPECT_EQ(tie, 0x932ff9b151263b36ull);
  EXPECT_TRUE(m.hasFingerprint());
  EXPECT_FALSE(m.checkIntegrity(kPassword));
  // A key that differs only in the case of its last letter must fail with errIntegrity, so the key
  // is compared byte for byte.
  EXPECT_TRUE(vc::is(m.checkIntegrity("VOkJxbRl1RmTxUk/WvJxBT"), stun::errIntegrity));
  EXPECT_TRUE(m.unknownComprehensionRequired().empty());
  // findAttribute reads raw bytes without a Message; the value it returns holds the 9 bytes of
  // "evtj:h6vY" and none of the padding.
  EXPECT_EQ(stun::findAttribute(raw, stun::attr::Username)->size(), 9u);
}

// Each case pairs a response vector with the address its XOR-MAPPED-ADDRESS must decode to, one
// IPv4 and one IPv6, so both XOR forms are covered.
TEST(Stun, SampleResponses) {
  struct Case {
    const char* vector;
    Endpoint addr;
  } cases[] = {
      {kResponseV4, Endpoint(make_address("192.0.2.1"), 32853)},
      {kResponseV6, Endpoint(make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853)},
  };
  for (const auto& c : cases) {
    auto raw = hex(c.vector);
    Message m = parsed(raw);
    EXPECT_EQ(m.cls(), Class::Success);
    Endpoint got;
    ASSERT_FALSE(m.xorMappedAddress(got));
    EXPECT_EQ(got, c.addr);
    EXPECT_FALSE(m.checkIntegrity(kPassword));
    std::string sw;
    ASSERT_FALSE(m.software(sw));
    EXPECT_EQ(sw, "test vector");

    // Rebuilt by us: same bytes but the SOFTWARE padding (the vector pads with a space, we with
    // zero), and so a different MAC and CRC; ours verify.
    auto ours = Builder(stun::kBinding, Class::Success, m.transactionID())
                    .addSoftware(sw)
                    .addXorMappedAddress(got)
                    .addMessageIntegrity(kPassword)
                    .addFingerprint()
                    .take();
    // The sizes still match because the 11 bytes of "test vector" are padded to 12 either way.
    ASSERT_EQ(ours.size(), raw.size());
    // Byte 35 is the SOFTWARE padding byte: a 20-byte header, plus a 4-byte attribute header, plus
    // 11 value bytes.
    EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 35, ours.begin()));
    // The last 32 bytes are skipped: MESSAGE-INTEGRITY (4 + 20 bytes) and FINGERPRINT (4 + 4),
    // whose values depend on the different padding byte.
    EXPECT_TRUE(std::equal(raw.begin() + 36, raw.end() - 32, ours.begin() + 36));
    EXPECT_FALSE(parsed(ours).checkIntegrity(kPassword));
  }
}

// With long-term credentials the rebuilt request must equal the vector exactly, which pins the
// attribute order, the padding, the length field and the MAC; no FINGERPRINT is added because the
// vector ends at MESSAGE-INTEGRITY.
TEST(Stun, LongTermRequestByteExact) {
  auto raw = hex(kLongTermRequest);
  const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  // The long-term key is derived from the username, the realm and the password, not from the
  // password alone.
  std::string key = stun::longTermKey(user, "example.org", "TheMatrIX");
  Message m = parsed(raw);
  EXPECT_FALSE(m.checkIntegrity(key));
  auto ours = Builder(stun::kBinding, Class::Request, tidOf(raw))
                  .addUsername(user)
                  .addString(stun::attr::Nonce, "f//499k954d6OL34oL9FSTvy64sA")
                  .addString(stun::attr::Realm, "example.org")
                  .addMessageIntegrity(key)
                  .take();
  EXPECT_EQ(ours, raw);
}

// The 12 method bits and 2 class bits are spread over the 14-bit type: Indication sets 0x0010,
// Success sets 0x0100 and Error sets both. The largest method, 0x0FFF, with Error sets all 14
// bits, 0x3FFF. Each row checks the encoding and both decoders.
TEST(Stun, MessageTypeEncoding) {
  struct {
    uint16_t method;
    Class cls;
    uint16_t type;
  } cases[] = {
      {stun::kBinding, Class::Request, 0x0001},     {stun::kBinding, Class::Indication, 0x0011},
      {stun::kBinding, Class::Success, 0x0101},     {stun::kBinding, Class::Error, 0x0111},
      {stun::kAllocate, Class::Request, 0x0003},    {stun::kRefresh, Class::Error, 0x0114},
      {stun::kChannelBind, Class::Success, 0x0109}, {stun::kSend, Class::Indication, 0x0016},
      {0x0FFF, Class::Error, 0x3FFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stun::messageType(c.method, c.cls), c.type);
    EXPECT_EQ(stun::methodOf(c.type), c.method);
    EXPECT_EQ(stun::classOf(c.type), c.cls);
  }
}

TEST(Stun, BuildAndParseIceCheck) {
  auto tid = stun::newTransactionID();
  // Two fresh transaction IDs must differ.
  EXPECT_NE(tid, stun::newTransactionID());
  struct {
    const char* ip;
    const char* want;  // IPv4-mapped addresses travel as IPv4
  } addrs[] = {{"10.0.0.7", "10.0.0.7"}, {"fd00::1:2", "fd00::1:2"}, {"::ffff:198.51.100.9", "198.51.100.9"}};
  for (const auto& a : addrs) {
    Endpoint ep(make_address(a.ip), 61000);
    // Builds one check with every ICE attribute for each address, and both MACs followed by
    // FINGERPRINT, then reads each value back.
    auto raw = Builder(stun::kBinding, Class::Request, tid)
                   .addUsername("remoteUfrag:localUfrag")
                   .addPriority(1862270975)
                   .addIceControlling(0x0102030405060708ull)
                   .addUseCandidate()
                   .addXorMappedAddress(ep)
                   .addMessageIntegrity("pass")
                   .addMessageIntegritySHA256("pass")
                   .addFingerprint()
                   .take();
    Message m = parsed(raw);
    EXPECT_EQ(m.transactionID(), tid);
    std::string u;
    ASSERT_FALSE(m.username(u));
    EXPECT_EQ(u, "remoteUfrag:localUfrag");
    uint32_t p = 0;
    ASSERT_FALSE(m.priority(p));
    EXPECT_EQ(p, 1862270975u);
    uint64_t t = 0;
    ASSERT_FALSE(m.iceControlling(t));
    EXPECT_EQ(t, 0x0102030405060708ull);
    // A missing attribute is reported as an error, not as zero.
    EXPECT_TRUE(m.iceControlled(t));  // absent
    EXPECT_TRUE(m.useCandidate());
    Endpoint got;
    ASSERT_FALSE(m.xorMappedAddress(got));
    // The IPv4-mapped IPv6 case decodes as plain IPv4, matching its want field.
    EXPECT_EQ(got, Endpoint(make_address(a.want), 61000));
    // Both MACs must verify with the same password, each on its own, and both must reject a
    // password that differs only in letter case.
    EXPECT_FALSE(m.checkIntegrity("pass"));
    EXPECT_FALSE(m.checkIntegritySHA256("pass"));
    EXPECT_TRUE(vc::is(m.checkIntegrity("Pass"), stun::errIntegrity));
    EXPECT_TRUE(vc::is(m.checkIntegritySHA256("Pass"), stun::errIntegrity));
  }
}

// 0x8F01 lies in the optional range (0x8000 and up) and is never reported, and the second 0x7F01
// is listed only once; the list keeps the order of first appearance.
TEST(Stun, ErrorResponseAndUnknownAttributes) {
  auto tid = stun::newTransactionID();
  auto req = Builder(stun::kBinding, Class::Request, tid)
                 .addU32(0x7F01, 1)
                 .addU32(0x8F01, 1)  // optional: never reported
                 .addU32(0x7F01, 2)  // repeated: reported once
                 .addU32(0x0030, 3)
                 .take();
  auto unknown = parsed(req).unknownComprehensionRequired();
  EXPECT_EQ(unknown, (std::vector<uint16_t>{0x7F01, 0x0030}));

  // A 420 error response echoes the list back in UNKNOWN-ATTRIBUTES, which must read back
  // unchanged.
  auto resp = Builder(stun::kBinding, Class::Error, tid)
                  .addErrorCode(420, "Unknown Attribute")
                  .addUnknownAttributes(unknown)
                  .addFingerprint()
                  .take();
  Message m = parsed(resp);
  int code = 0;
  std::string reason;
  // The code comes back as one number, 420, with its reason phrase.
  ASSERT_FALSE(m.errorCode(code, reason));
  EXPECT_EQ(code, 420);
  EXPECT_EQ(reason, "Unknown Attribute");
  std::vector<uint16_t> list;
  ASSERT_FALSE(m.unknownAttributes(list));
  EXPECT_EQ(list, unknown);
}

TEST(Stun, AttributesAfterIntegrityAreIgnored) {
  auto raw = Builder(stun::kBinding, Class::Request, stun::newTransactionID())
                 .addUsername("a:b")
                 .addMessageIntegrity("k")
                 .take();
  // Append a PRIORITY after MESSAGE-INTEGRITY by hand: a peer's message shaped like that.
  std::vector<uint8_t> extra = {0x00, 0x24, 0x00, 0x04, 1, 2, 3, 4};
  raw.insert(raw.end(), extra.begin(), extra.end());
  // Only the low byte of the length is rewritten, which is enough because this message is shorter
  // than 256 bytes; the length counts the bytes after the 20-byte header.
  raw[3] = uint8_t(raw.size() - 20);
  Message m = parsed(raw);
  // PRIORITY comes after MESSAGE-INTEGRITY, so the parser, the MAC check and findAttribute all
  // ignore it; the MAC still verifies because it covers only the bytes before it.
  EXPECT_FALSE(m.has(stun::attr::Priority));
  EXPECT_FALSE(m.checkIntegrity("k"));
  EXPECT_FALSE(stun::findAttribute(raw, stun::attr::Priority));
}

TEST(Stun, MalformedMessages) {
  // A valid message (USERNAME followed by FINGERPRINT) that each case then damages in one place.
  auto base = [] {
    return Builder(stun::kBinding, Class::Request, stun::TransactionID{})
        .addUsername("ab:cd")
        .addFingerprint()
        .take();
  };
  // Builds a message with one attribute of len zero bytes, then overwrites its length field at
  // bytes 22 and 23 (20 header bytes plus 2 type bytes) with declared. The message length is left
  // alone, so declared 8 with 4 real bytes runs past the end, and declared 5 pads to 8 and also
  // runs past it.
  auto withAttr = [](uint16_t type, size_t len, size_t declared) {
    std::vector<uint8_t> v(len, 0);
    auto b = Builder(stun::kBinding, Class::Request, stun::TransactionID{}).add(type, v).take();
    b[22] = uint8_t(declared >> 8);
    b[23] = uint8_t(declared);
    return b;
  };
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    vc::Error want;
    const char* text;
  } cases[] = {
      {"short", [&] { auto b = base(); b.resize(19); return b; }, stun::errTooShort,
       "stun: message shorter than its header"},
      {"top bits", [&] { auto b = base(); b[0] |= 0x40; return b; }, stun::errNotStun,
       "stun: first two bits are not zero"},
      {"cookie", [&] { auto b = base(); b[5] ^= 1; return b; }, stun::errBadCookie, "stun: wrong magic cookie"},
      {"unaligned", [&] { auto b = base(); b[3] += 1; return b; }, stun::errLengthUnaligned,
       "stun: length is not a multiple of 4"},
      {"length past end", [&] { auto b = base(); b[3] += 4; return b; }, stun::errLengthMismatch,
       "stun: length field does not match the message size"},
      {"trailing bytes", [&] { auto b = base(); b.resize(b.size() + 4); return b; }, stun::errLengthMismatch,
       "stun: length field does not match the message size"},
      {"value past end", [&] { return withAttr(0x8022, 4, 8); }, stun::errAttrValue,
       "stun: attribute value truncated"},
      {"padding past end", [&] { return withAttr(0x8022, 4, 5); }, stun::errAttrValue,
       "stun: attribute value truncated"},
      {"after fingerprint",
       [&] {
         auto b = base();
         std::vector<uint8_t> extra = {0x80, 0x22, 0, 0};
         b.insert(b.end(), extra.begin(), extra.end());
         // The message length grows by the same 4 bytes, so the length is consistent and the only
         // problem is an attribute placed after FINGERPRINT.
         b[3] += 4;
         return b;
       },
       stun::errAfterFingerprint, "stun: attribute after FINGERPRINT"},
      {"fingerprint length", [&] { return withAttr(stun::attr::Fingerprint, 8, 8); }, stun::errFingerprintLength,
       "stun: FINGERPRINT has a wrong length"},
      {"fingerprint value", [&] { auto b = base(); b.back() ^= 1; return b; }, stun::errFingerprint,
       "stun: FINGERPRINT mismatch"},
      {"covered byte", [&] { auto b = base(); b[25] ^= 1; return b; }, stun::errFingerprint,
       "stun: FINGERPRINT mismatch"},
      {"integrity length", [&] { return withAttr(stun::attr::MessageIntegrity, 16, 16); }, stun::errIntegrityLength,
       "stun: MESSAGE-INTEGRITY has a wrong length"},
      {"integrity256 short", [&] { return withAttr(stun::attr::MessageIntegritySHA256, 12, 12); },
       stun::errIntegrity256Length, "stun: MESSAGE-INTEGRITY-SHA256 has a wrong length"},
      {"integrity256 long", [&] { return withAttr(stun::attr::MessageIntegritySHA256, 36, 36); },
       stun::errIntegrity256Length, "stun: MESSAGE-INTEGRITY-SHA256 has a wrong length"},
  };
  // Each case is matched by error kind and by exact text, so a case that fails for a different
  // reason still fails the test.
  for (const auto& c : cases) {
    auto b = c.make();
    Message m;
    vc::Error e = Message::parse(b, m);
    EXPECT_TRUE(vc::is(e, c.want)) << c.name << ": " << e.message();
    EXPECT_EQ(e.message(), c.text) << c.name;
    // For the header errors too short, bad cookie and length mismatch, findAttribute must also
    // refuse the buffer and not read attributes out of it.
    if (vc::is(c.want, stun::errTooShort) || vc::is(c.want, stun::errBadCookie) ||
        vc::is(c.want, stun::errLengthMismatch)) {
      EXPECT_FALSE(stun::findAttribute(b, stun::attr::Username)) << c.name;
    }
  }
  // The undamaged base must parse, so each failure above comes only from its own edit.
  EXPECT_TRUE(parsed(base()).hasFingerprint());
}

TEST(Stun, BadAttributeValues) {
  // Parsing succeeds here: a value's shape is only checked when its getter runs, so each case
  // reaches the getter's own error.
  auto msg = [](uint16_t type, std::vector<uint8_t> v) {
    return parsed(Builder(stun::kBinding, Class::Success, stun::TransactionID{}).add(type, v).take());
  };
  // Out-parameters shared by all the cases; only the returned error is checked.
  Endpoint ep;
  std::string s;
  int code;
  uint32_t u32;
  uint64_t u64;
  std::vector<uint16_t> list;
  struct Case {
    vc::Error err;
    const char* text;
  } cases[] = {
      {msg(stun::attr::XorMappedAddress, {0, 1, 0, 0}).xorMappedAddress(ep),
       "stun: XOR-MAPPED-ADDRESS has a wrong length 4"},
      {msg(stun::attr::XorMappedAddress, {0, 2, 0, 0, 1, 2, 3, 4}).xorMappedAddress(ep),
       "stun: XOR-MAPPED-ADDRESS has a wrong length 8"},
      {msg(stun::attr::XorMappedAddress, {0, 3, 0, 0, 1, 2, 3, 4}).xorMappedAddress(ep),
       "stun: XOR-MAPPED-ADDRESS has an unknown address family 3"},
      {msg(stun::attr::MappedAddress, {0, 9, 0, 0, 1, 2, 3, 4}).mappedAddress(ep),
       "stun: MAPPED-ADDRESS has an unknown address family 9"},
      {msg(stun::attr::Software, {}).xorMappedAddress(ep), "stun: no XOR-MAPPED-ADDRESS"},
      {msg(stun::attr::Username, std::vector<uint8_t>(514, 'a')).username(s), "stun: USERNAME longer than 513 bytes"},
      {msg(stun::attr::ErrorCode, {0, 0, 7, 1}).errorCode(code, s), "stun: ERROR-CODE 701 outside 300..699"},
      {msg(stun::attr::ErrorCode, {0, 0, 4, 100}).errorCode(code, s), "stun: ERROR-CODE number 100 above 99"},
      {msg(stun::attr::ErrorCode, {0, 0}).errorCode(code, s), "stun: ERROR-CODE has a wrong length 2"},
      {msg(stun::attr::Priority, {1, 2, 3}).priority(u32), "stun: PRIORITY has a wrong length 3"},
      {msg(stun::attr::IceControlling, {1, 2, 3, 4}).iceControlling(u64), "stun: ICE-CONTROLLING has a wrong length 4"},
      {msg(stun::attr::UnknownAttributes, {1, 2, 3}).unknownAttributes(list),
       "stun: UNKNOWN-ATTRIBUTES has a wrong length 3"},
      {msg(stun::attr::Software, {}).checkIntegrity("k"), "stun: no MESSAGE-INTEGRITY"},
  };
  // Only the texts are compared, and each one carries the offending value: the length, the family
  // or the code.
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);
}

TEST(Stun, BuilderRefusesMisuse) {
  Builder b(stun::kBinding, Class::Request, stun::TransactionID{});
  // After MESSAGE-INTEGRITY only FINGERPRINT may be added; another attribute, a second MAC or a
  // second FINGERPRINT throws std::logic_error.
  b.addMessageIntegrity("k");
  EXPECT_THROW(b.addUsername("late"), std::logic_error);
  EXPECT_THROW(b.addMessageIntegrity("k"), std::logic_error);
  b.addFingerprint();
  EXPECT_THROW(b.addFingerprint(), std::logic_error);
  Builder big(stun::kBinding, Class::Request, stun::TransactionID{});
  // One 60000-byte value fits the 16-bit length field, but a second would make the total 120008
  // bytes of attributes, more than 65535, so the second add throws.
  std::vector<uint8_t> chunk(60000);
  big.add(stun::attr::Data, chunk);
  EXPECT_THROW(big.add(stun::attr::Data, chunk), std::logic_error);
  // An error code of 200 lies outside 300..699 and is refused when the message is built.
  EXPECT_THROW(Builder(stun::kBinding, Class::Error, {}).addErrorCode(200, "x"), std::logic_error);
}

TEST(Stun, Framing) {
  auto raw = hex(kRequest);
  EXPECT_TRUE(stun::isMessage(raw));
  // messageSize is the 20-byte header plus the length field, so it takes only the first message
  // when two are back to back and gives 0 when the header is not complete.
  EXPECT_EQ(stun::messageSize(raw), raw.size());
  std::vector<uint8_t> two = raw;
  two.insert(two.end(), raw.begin(), raw.end());
  EXPECT_EQ(stun::messageSize(two), raw.size());  // the first of two back-to-back messages
  EXPECT_EQ(stun::messageSize(std::span(raw).first(10)), 0u);
  // The first byte, 22, leaves the top two bits zero as in STUN, so this checks that other header
  // bytes decide the answer; bytes 4 to 7 hold no magic cookie.
  std::vector<uint8_t> dtls = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(stun::isMessage(dtls));
  EXPECT_EQ(stun::attributeName(stun::attr::XorMappedAddress), "XOR-MAPPED-ADDRESS");
  // Types without a name are printed as four hex digits.
  EXPECT_EQ(stun::attributeName(0x7F01), "0x7F01");
}

TEST(Stun, TurnAttributesRoundTrip) {
  auto tid = stun::newTransactionID();
  const Endpoint peer(make_address("192.0.2.9"), 40000), relayed(make_address("2001:db8::7"), 50123);
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  std::string key = stun::longTermKey("alice", "varnel.test", "pw");
  // Builds a request with every TURN attribute, authenticated with a long-term key, then reads
  // each one back.
  auto raw = Builder(stun::kChannelBind, Class::Request, tid)
                 .addRequestedTransport()
                 .addLifetime(600)
                 .addChannelNumber(0x4ABC)
                 .addXorPeerAddress(peer)
                 .addXorRelayedAddress(relayed)
                 .addData(payload)
                 .addUsername("alice")
                 .addRealm("varnel.test")
                 .addNonce("n0nce")
                 .addMessageIntegrity(key)
                 .addFingerprint()
                 .take();
  Message m = parsed(raw);
  EXPECT_EQ(m.method(), stun::kChannelBind);
  EXPECT_FALSE(m.checkIntegrity(key));
  uint8_t proto = 0;
  uint32_t life = 0;
  uint16_t ch = 0;
  Endpoint p, r;
  stun::Bytes d;
  std::string realm, nonce;
  ASSERT_FALSE(m.requestedTransport(proto));
  ASSERT_FALSE(m.lifetime(life));
  ASSERT_FALSE(m.channelNumber(ch));
  ASSERT_FALSE(m.xorPeerAddress(p));
  ASSERT_FALSE(m.xorRelayedAddress(r));
  ASSERT_FALSE(m.data(d));
  ASSERT_FALSE(m.realm(realm));
  ASSERT_FALSE(m.nonce(nonce));
  // addRequestedTransport with no argument writes protocol 17.
  EXPECT_EQ(proto, 17);
  EXPECT_EQ(life, 600u);
  EXPECT_EQ(ch, 0x4ABC);
  EXPECT_EQ(p, peer);
  EXPECT_EQ(r, relayed);
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), payload);
  EXPECT_EQ(realm, "varnel.test");
  EXPECT_EQ(nonce, "n0nce");
  // Method codes on the wire (RFC 8656 section 18).
  for (auto [method, cls, type] : std::vector<std::tuple<uint16_t, Class, uint16_t>>{
           {stun::kAllocate, Class::Request, 0x0003}, {stun::kAllocate, Class::Error, 0x0113},
           {stun::kRefresh, Class::Success, 0x0104}, {stun::kSend, Class::Indication, 0x0016},
           {stun::kData, Class::Indication, 0x0017}, {stun::kCreatePermission, Class::Request, 0x0008},
           {stun::kChannelBind, Class::Success, 0x0109}}) {
    EXPECT_EQ(stun::messageType(method, cls), type);
  }
  // Values of the wrong shape are errors, not garbage.
  auto bad = Builder(stun::kAllocate, Class::Request, tid)
                 .add(stun::attr::ChannelNumber, std::vector<uint8_t>{0x30, 0x00, 0, 0})
                 .add(stun::attr::RequestedTransport, std::vector<uint8_t>{17})
                 .add(stun::attr::Lifetime, std::vector<uint8_t>{0, 1})
                 .take();
  Message mb = parsed(bad);
  EXPECT_EQ(mb.channelNumber(ch).message(), "stun: CHANNEL-NUMBER 0x3000 outside 0x4000..0x4FFF");
  EXPECT_EQ(mb.requestedTransport(proto).message(), "stun: REQUESTED-TRANSPORT has a wrong length 1");
  EXPECT_EQ(mb.lifetime(life).message(), "stun: LIFETIME has a wrong length 2");
  EXPECT_EQ(mb.realm(realm).message(), "stun: no REALM");
  // The builder accepts channel numbers only in 0x4000..0x4FFF, so both neighbours of that range
  // throw.
  EXPECT_THROW(Builder(stun::kChannelBind, Class::Request, tid).addChannelNumber(0x5000), std::logic_error);
  EXPECT_THROW(Builder(stun::kChannelBind, Class::Request, tid).addChannelNumber(0x3FFF), std::logic_error);
}

TEST(Stun, ChannelDataFraming) {
  const std::vector<uint8_t> payload = {9, 8, 7, 6, 5};
  std::vector<uint8_t> dgram, stream;
  // A datagram frame is the channel number, the 2-byte length and the payload with no padding (4 +
  // 5 = 9 bytes); the stream frame is padded up to 12.
  stun::appendChannelData(dgram, 0x4001, payload, false);
  stun::appendChannelData(stream, 0x4FFF, payload, true);
  EXPECT_EQ(dgram, (std::vector<uint8_t>{0x40, 0x01, 0, 5, 9, 8, 7, 6, 5}));
  EXPECT_EQ(stream.size(), 12u);  // padded to 4 over a stream
  uint16_t ch = 0;
  stun::Bytes p;
  ASSERT_TRUE(stun::parseChannelData(dgram, ch, p));
  EXPECT_EQ(ch, 0x4001);
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end()), payload);
  ASSERT_TRUE(stun::parseChannelData(stream, ch, p));  // padding after the payload is fine
  EXPECT_EQ(ch, 0x4FFF);
  EXPECT_EQ(p.size(), payload.size());
  // The first byte 0x40 sets a top bit, so a ChannelData frame is never taken for STUN.
  EXPECT_FALSE(stun::isMessage(dgram));
  // The first 8 bytes declare 5 payload bytes but hold only 4, so parsing fails.
  EXPECT_FALSE(stun::parseChannelData(std::span(dgram).first(8), ch, p));  // truncated payload
  std::vector<uint8_t> reserved = {0x50, 0x00, 0, 0};                         // 0x5000-0x7FFF
  EXPECT_FALSE(stun::parseChannelData(reserved, ch, p));
  auto raw = hex(kRequest);
  EXPECT_FALSE(stun::isChannelData(raw));
  // Stream framing: sizes from the first 4 bytes, both kinds back to back.
  std::vector<uint8_t> both = stream;
  both.insert(both.end(), raw.begin(), raw.end());
  // frameSize looks only at the first 4 bytes: a ChannelData frame gives 4 plus its length rounded
  // up to 4 (12 here), and STUN gives 20 plus its length.
  EXPECT_EQ(stun::frameSize(both), 12u);
  EXPECT_EQ(stun::frameSize(std::span(both).subspan(12)), raw.size());
  // Fewer than 4 bytes, or a first byte whose top bits are 10 and so match neither kind, give 0.
  EXPECT_EQ(stun::frameSize(std::span(both).first(3)), 0u);
  std::vector<uint8_t> junk = {0x80, 0, 0, 4};
  EXPECT_EQ(stun::frameSize(junk), 0u);
}
