// The SOCKS5 / HTTP proxy handshake over an in-memory byte stream: the input is what the client
// sends (in pieces of the sizes the first bytes choose), then the stream ends. Destinations are
// never contacted: the policy's connecting step is replaced by one that refuses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/use_future.hpp>

#include "pkg/app.h"
#include "pkg/egress.h"
#include "pkg/proxy.h"

using namespace vc;

namespace {

// Replays fixed chunks of bytes as the client's side of a stream. A read never crosses a chunk
// boundary, so the chunk sizes decide how the handshake sees its input split. Writes are appended
// to `written`. Once every chunk is consumed, reads report EOF; after close(), reads and writes
// report a closed stream.
class memStream final : public streamIO {
 public:
  memStream(std::vector<std::vector<uint8_t>> chunks) : chunks_(std::move(chunks)) {}
  awaitable<ioResult> read(std::span<uint8_t> buf) override {
    if (closed_) co_return ioResult{0, errStreamClosed()};
    // Steps past fully consumed chunks, empty ones included, so a read never returns zero bytes
    // without an error.
    while (i_ < chunks_.size() && off_ == chunks_[i_].size()) {
      i_++;
      off_ = 0;
    }
    if (i_ == chunks_.size()) co_return ioResult{0, errStreamEOF()};
    // The copy is capped by both the caller's buffer and what is left of the chunk. For example, a
    // 16-byte chunk read into a 10-byte buffer gives 10 bytes now and 6 on the next read.
    size_t n = std::min(buf.size(), chunks_[i_].size() - off_);
    std::copy_n(chunks_[i_].data() + off_, n, buf.data());
    off_ += n;
    co_return ioResult{n, Error()};
  }
  awaitable<Error> write(std::span<const uint8_t> data) override {
    if (closed_) co_return errStreamClosed();
    written.insert(written.end(), data.begin(), data.end());
    co_return Error();
  }
  void close() override { closed_ = true; }
  void setReadDeadline(std::optional<SteadyTime>) override {}
  void setWriteDeadline(std::optional<SteadyTime>) override {}
  netAddr remoteAddr() const override { return {"mem", "mem"}; }
  std::vector<uint8_t> written;

 private:
  std::vector<std::vector<uint8_t>> chunks_;
  size_t i_ = 0, off_ = 0;
  bool closed_ = false;
};

// The shared environment: one App, plus a policy that denies port 25, sees no interface addresses,
// fails every name lookup and fails every dial. No handshake can reach a destination.
struct world {
  App app;
  std::shared_ptr<egressPolicy> policy;
  world() {
    policy = std::make_shared<egressPolicy>();
    policy->denyPorts = {{25, 25}};
    policy->interfaceAddrs = [] { return std::pair{std::vector<boost::asio::ip::address>{}, Error()}; };
    policy->resolver = nullptr;
    struct refuse : hostResolver {
      awaitable<std::pair<std::vector<boost::asio::ip::address>, Error>> LookupNetIP(Context, std::string,
                                                                                    std::string host) override {
        co_return std::pair{std::vector<boost::asio::ip::address>{}, errorf("lookup %s: no such host", host)};
      }
    };
    policy->resolver = std::make_shared<refuse>();
    policy->dialContext = [](Context, std::string, std::string addr) -> awaitable<std::pair<std::shared_ptr<tcpStream>, Error>> {
      co_return std::pair{std::shared_ptr<tcpStream>(), errorf("dial tcp %s: connection refused in the fuzzer", addr)};
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once, never freed, and shared by every run of the fuzzer.
  static world* w = new world();
  // Inputs over 70000 bytes are skipped without running.
  if (size > 70000) return 0;
  // The first byte sets the piece size (1..16), the rest is the client's bytes.
  size_t piece = size ? (data[0] & 15) + 1 : 1;
  std::vector<std::vector<uint8_t>> chunks;
  // Chunks start at byte 1. For example, a first byte of 0x03 gives pieces of 4; a 10-byte input
  // becomes [1,5), [5,9) and [9,10), the last one shorter. An input of 0 or 1 bytes gives no
  // chunks, and the first read is EOF.
  for (size_t i = 1; i < size; i += piece) chunks.emplace_back(data + i, data + std::min(size, i + piece));
  auto stream = std::make_shared<memStream>(std::move(chunks));

  // The bridge is left empty: only the handshake and the failure path are driven here.
  proxyServer srv(w->app, Context(), std::make_shared<pairState>(pairKey{"h", "c"}), {});
  auto task = [&]() -> awaitable<void> {
    bufReader r;
    // The reader pulls from the same stream that the handshake writes its replies to.
    r.reset(stream.get());
    auto [conn, err] = co_await srv.proxyHandshake(Context(), r, *stream, *w->policy);
    if (conn || !err) std::abort();  // nothing can connect here
    // Each error goes through the same reply-and-log step that a real failed stream would take.
    srv.proxyFailed(*w->policy, err);
  };
  // The task runs on the app's executor. A handshake that has not ended within 10 s aborts the
  // process, so a hang shows up as a crash.
  auto fut = asio::co_spawn(w->app.executor(), task(), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "handshake did not end\n");
    std::abort();
  }
  // get() rethrows any exception that escaped the coroutine.
  fut.get();
  return 0;
}
