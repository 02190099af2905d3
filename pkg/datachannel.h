// Streams over data channels: detaching a channel into a byte stream (dcStream, proxy.h), the
// reader that counts received bytes for the session, peer-abort detection, and the TCP dialer of the host's
// fixed target. The session's stream operations (handleStreamChannel, openStream, serveStream,
// bridge) are declared with the session and defined in datachannel.cpp.
//
// Byte format of a stream: raw bytes of one TCP connection in binary messages of at most
// streamChunk bytes, in order, with no header and no end marker; the end of the stream is the
// closing of its channel, and either direction ending closes both TCP sides.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/sync.h"
#include "pkg/egress.h"
#include "pkg/proxy.h"
#include "rtc/peer_connection.h"

namespace vc {

class App;
class session;

// Largest message a stream sends: one read from the TCP side.
inline constexpr size_t streamChunk = 16384;
// Buffer of the channel-to-TCP copy; every message of a peer fits.
inline constexpr size_t streamCopyBuffer = 32768;
// Prefix of the label of every stream channel.
inline constexpr std::string_view streamLabelPrefix = "stream-";

// Connect time-out of the host's fixed TCP target.
inline constexpr Duration targetDialTimeout = 10s;

// Options of a new stream channel from the engine settings: ordered as set; then at most one
// reliability limit, the retransmission limit when set, else the packet lifetime when set.
rtc::DataChannelInit streamChannelInit(const App& a);

// The detached stream of an open channel; fails when the channel is not open.
std::pair<std::shared_ptr<dcStream>, Error> detachChannel(const std::shared_ptr<rtc::DataChannel>& dc);

// True when err is present and its text holds "User Initiated Abort": the stream's peer
// aborted it, which ends a stream as cleanly as a close.
bool isPeerAbort(const Error& err);

// True when err, or an error it wraps, reports itself as a time-out.
bool isTimeout(const Error& err);

// Reads from r and reports every read that returned bytes to the session (noteRx).
struct rxCounter {
  streamIO* r = nullptr;
  session* s = nullptr;
  awaitable<ioResult> read(std::span<uint8_t> buf);
};

// Dials the TCP address "host:port" (a name is resolved; its addresses are tried in order)
// within timeout, ending early when ctx ends.
awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> dialTCP(asio::any_io_executor ex, Context ctx,
                                                                 std::string address, Duration timeout);

}  // namespace vc
