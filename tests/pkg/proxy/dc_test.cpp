// The proxy server on a real data channel of our WebRTC stack (two peers on loopback): the
// answering side serves the channel through dcStream, the offering side speaks SOCKS5 in
// messages. A message larger than the server's read buffer arrives whole at the destination.
#include <gtest/gtest.h>

#include "pkg/app.h"
#include "pkg/proxy.h"
#include "tests/pkg/proxy/fixture.h"
#include "tests/rtc/pair.h"

using namespace vc;
using namespace vctest;

namespace {

std::string recvMessages(rtc::DataChannel& dc, size_t want) {
  std::string out;
  std::vector<uint8_t> buf(rtc::DataChannel::maxMessageSize());
  for (int i = 0; i < 10000 && out.size() < want; i++) {
    auto r = dc.readBlocking(buf);
    if (r.err) break;
    out.append(reinterpret_cast<char*>(buf.data()), r.n);
  }
  return out;
}

void sendMessage(rtc::DataChannel& dc, const std::string& s) {
  Error err = dc.writeBlocking(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  ASSERT_FALSE(err) << err.message();
}

TEST(ProxyOverDataChannel, Socks5ConnectAndLargeMessages) {
  App app;
  app.proxyAllowLoopback = true;
  ASSERT_FALSE(app.Launch());
  destServer echo(echoHandler);
  copyBridge bridge;
  auto pair = std::make_shared<pairState>(pairKey{"box", "laptop"});

  rtc::test::PeerPair p;
  ASSERT_TRUE(p.negotiate());
  ASSERT_TRUE(p.connected());
  auto [client, host] = p.openChannel("stream-127.0.0.1:5555");
  ASSERT_TRUE(client && host);
  for (auto* dc : {client.get(), host.get()}) dc->setDeadline(std::nullopt);

  Notify served;
  auto stream = std::make_shared<dcStream>(host, netAddr{"datachannel", host->label()});
  vc::spawn(app.executor(), [](App& app, std::shared_ptr<pairState> pair, bridgeFunc b, std::shared_ptr<dcStream> s,
                               Notify served) -> awaitable<void> {
    proxyServer srv(app, app.engineContext(), pair, b);
    co_await srv.serveProxyStream(s);
    served.fire();
  }(app, pair, bridge.func(), stream, served));

  uint8_t hi = uint8_t(echo.port >> 8), lo = uint8_t(echo.port);
  sendMessage(*client, std::string("\x05\x01\x00", 3));
  EXPECT_EQ(hexBytes(recvMessages(*client, 2)), "05 00");
  sendMessage(*client, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(hi) + char(lo));
  EXPECT_EQ(hexBytes(recvMessages(*client, 10)), "05 00 00 01 00 00 00 00 00 00");

  // 100000 bytes in one message: larger than the bridge's 32768-byte reads.
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
  sendMessage(*client, big);
  EXPECT_EQ(recvMessages(*client, big.size()), big);

  client->close();
  EXPECT_TRUE(served.waitBlocking(10s));
  EXPECT_EQ(pair->proxyActive.load(), 0);
  app.Stop();
}

}  // namespace
