// Two tolvar-client processes and the signaling server carry a TCP transfer, and both stop
// cleanly on SIGTERM.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <random>

#include "tests/e2e/proc.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using vctest::Child;
using vctest::SignalServer;

namespace {

// A TCP echo server on loopback, on its own thread.
class EchoServer {
 public:
  EchoServer() : acc_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acc_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop makes run return even while accepts and reads are pending, so join does not wait on open
  // connections.
  ~EchoServer() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t port;

 private:
  // Each accepted socket gets its own 16 KiB buffer, held by shared_ptr in every handler of that
  // connection, so both live as long as any pending operation. The accept loop rearms itself and
  // ends at the first accept error.
  void accept() {
    acc_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<char, 16384>>();
      pump(sock, buf);
      accept();
    });
  }
  // Each chunk is written back in full before the next read, so one buffer per connection is
  // enough. Any read or write error, including the peer closing, ends the loop for that
  // connection.
  void pump(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::array<char, 16384>> buf) {
    s->async_read_some(asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, size_t n) {
      if (ec) return;
      asio::async_write(*s, asio::buffer(buf->data(), n), [this, s, buf](boost::system::error_code ec, size_t) {
        if (!ec) pump(s, buf);
      });
    });
  }
  asio::io_context ioc_;
  tcp::acceptor acc_;
  std::thread thread_;
};

// Lets the OS choose a free loopback port and returns it once the acceptor is closed; the client
// is told to listen there.
uint16_t freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string client() { return vctest::buildDir() + "/cmd/tolvar-client/tolvar-client"; }

}  // namespace

// Host and client share the signaling server. The local flags (-stun '' and -ice-loopback-only)
// keep ICE on loopback, and both ends get -c 2.
TEST(TolvarClientProcess, CarriesATransferAndStopsOnSigterm) {
  SignalServer sig;
  ASSERT_NE(sig.port, 0) << sig.proc->dump();
  EchoServer echo;
  uint16_t listenPort = freePort();
  std::vector<std::string> local = {"-stun", "", "-ice-loopback-only", "-c", "2"};

  std::vector<std::string> hostArgs = {client(), "-m", "host", "-i", "office", "-p", "laptop", "-s", sig.url, "-t",
                                       "127.0.0.1:" + std::to_string(echo.port)};
  hostArgs.insert(hostArgs.end(), local.begin(), local.end());
  std::vector<std::string> clientArgs = {client(), "--m=client", "--i", "laptop", "-p", "office", "-s", sig.url,
                                         "-l", "127.0.0.1:" + std::to_string(listenPort)};
  clientArgs.insert(clientArgs.end(), local.begin(), local.end());
  Child host(hostArgs);
  Child cli(clientArgs);

  ASSERT_TRUE(cli.waitFor("status: Connected", 60s)) << "client:\n" << cli.dump() << "host:\n" << host.dump();

  // 4 MiB through the tunnel to the echo target and back, byte for byte.
  std::string data(4 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = char(rng());
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), listenPort});
  // The write runs on a second thread while this one reads, so the echoed bytes are drained while
  // the 4 MiB is still being sent.
  std::thread writer([&] { asio::write(s, asio::buffer(data)); });
  std::string back(data.size(), '\0');
  boost::system::error_code ec;
  asio::read(s, asio::buffer(back), ec);
  writer.join();
  ASSERT_FALSE(ec) << ec.message() << "\nclient:\n" << cli.dump() << "host:\n" << host.dump();
  EXPECT_TRUE(back == data);
  s.close();

  // SIGTERM ends both cleanly (exit status 0) within a second.
  auto t0 = vctest::Clock::now();
  host.kill(SIGTERM);
  cli.kill(SIGTERM);
  // Each wait allows up to 2 s, but the check below asks that the whole stop takes under 1 s.
  int hs = host.wait(2000ms), cs = cli.wait(2000ms);
  auto took = vctest::Clock::now() - t0;
  EXPECT_TRUE(WIFEXITED(hs) && WEXITSTATUS(hs) == 0) << host.dump();
  EXPECT_TRUE(WIFEXITED(cs) && WEXITSTATUS(cs) == 0) << cli.dump();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(cli.count("received SIGTERM, stopping"), 1u);
}
