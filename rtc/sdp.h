// SDP for one data-channel session: parsing (ours, Chromium's, pion's) and writing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "rtc/peer_connection.h"

namespace vc::rtc {

// One media section as seen in a remote description (answers mirror every section).
struct SdpMedia {
  std::string kind;      // "application", "audio", ...
  std::string proto;     // "UDP/DTLS/SCTP", ...
  std::string fmt;       // "webrtc-datachannel", ...
  std::string mid;
  bool dataChannel = false;
};

struct SdpInfo {
  std::string iceUfrag;
  std::string icePwd;
  bool iceLite = false;
  std::string fingerprintAlg;          // "sha-256" (lower case)
  std::vector<uint8_t> fingerprint;    // digest bytes
  std::string setup;                   // "actpass", "active", "passive"
  std::string mid = "0";
  uint16_t mlineIndex = 0;
  uint16_t sctpPort = 5000;
  uint64_t maxMessageSize = 65536;     // RFC 8841 default when absent
  // a=x-sctp-add-streams: the side starts its association with few streams and adds more
  // (RFC 6525) as channels need them. Other stacks ignore the line and get a fixed count.
  bool addStreams = false;
  std::vector<SdpMedia> media;
  std::vector<IceCandidate> candidates;
  bool endOfCandidates = false;
};

// Parses a remote description. Errors name what is missing or malformed.
std::pair<SdpInfo, Error> parseSdp(std::string_view sdp);

// Writes our description. For an answer, remote's media sections are mirrored: the data
// channel section is answered, the others are rejected (port 0).
std::string writeSdp(const SdpInfo& local, SdpType type, uint64_t sessionId, uint64_t version,
                     const SdpInfo* remoteOffer);

// "AB:CD:..." for a digest.
std::string fingerprintText(const std::vector<uint8_t>& digest);
// Parses "AB:CD:..." (case-insensitive); false when malformed.
bool parseFingerprint(std::string_view text, std::vector<uint8_t>& out);

}  // namespace vc::rtc
