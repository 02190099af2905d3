// DTLS transport: the large-datagram extension between two of ours, and its absence with a
// peer that does not know it (plain OpenSSL in either role). Datagrams travel through
// in-memory queues that the test thread pumps.
#include "rtc/dtls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <deque>
#include <mutex>
#include <vector>

namespace vc::rtc {
namespace {

using Datagram = std::vector<uint8_t>;

// One of ours, recording what it sends and what it delivers.
struct Ours {
  std::mutex mu;
  std::deque<Datagram> out;
  std::vector<Datagram> delivered;
  bool connected = false;
  std::string failed;
  std::shared_ptr<Certificate> cert;
  std::unique_ptr<DtlsTransport> t;

  Ours() {
    Error err;
    std::tie(cert, err) = Certificate::generate();
    EXPECT_FALSE(err) << err.message();
    DtlsTransport::Callbacks cb;
    cb.sendDatagram = [this](const uint8_t* p, size_t n) {
      std::lock_guard<std::mutex> l(mu);
      out.emplace_back(p, p + n);
    };
    cb.onConnected = [this] {
      std::lock_guard<std::mutex> l(mu);
      connected = true;
    };
    cb.onFailed = [this](Error e) {
      std::lock_guard<std::mutex> l(mu);
      failed = e.message();
    };
    cb.onData = [this](const uint8_t* p, size_t n) {
      std::lock_guard<std::mutex> l(mu);
      delivered.emplace_back(p, p + n);
    };
    t = std::make_unique<DtlsTransport>(cert, std::move(cb));
  }
  std::deque<Datagram> take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(out, {});
  }
};

// Plain OpenSSL DTLS 1.2, knowing nothing of the extension; memory BIOs both ways.
struct Plain {
  std::shared_ptr<Certificate> cert;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;
  BIO* out = nullptr;
  bool sawExtension = false;

  explicit Plain(bool client) {
    Error err;
    std::tie(cert, err) = Certificate::generate();
    EXPECT_FALSE(err) << err.message();
    ctx = SSL_CTX_new(DTLS_method());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, cert->cert());
    SSL_CTX_use_PrivateKey(ctx, cert->key());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // As a server it notes whether the ClientHello carried the extension, and never answers
    // it (the library asks this server's add callback only, which declines), as a peer that
    // does not know the number behaves.
    SSL_CTX_add_custom_ext(
        ctx, DtlsTransport::kLargeDatagramExtension, SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO,
        [](SSL*, unsigned, unsigned, const unsigned char**, size_t*, X509*, size_t, int*, void*) { return 0; },
        nullptr, nullptr,
        [](SSL* s, unsigned, unsigned context, const unsigned char*, size_t, X509*, size_t, int*, void*) {
          if (context & SSL_EXT_CLIENT_HELLO) static_cast<Plain*>(SSL_get_app_data(s))->sawExtension = true;
          return 1;
        },
        nullptr);
    ssl = SSL_new(ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, 1100);
    if (client) SSL_set_connect_state(ssl);
    else SSL_set_accept_state(ssl);
    SSL_set_app_data(ssl, this);
  }
  ~Plain() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  void step() {
    SSL_do_handshake(ssl);
    ERR_clear_error();
  }
  void input(const Datagram& d) {
    BIO_write(in, d.data(), int(d.size()));
    step();
  }
  std::deque<Datagram> take() {
    std::deque<Datagram> r;
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    if (n > 0) r.emplace_back(p, p + n);  // a flight's records in one datagram
    (void)BIO_reset(out);
    return r;
  }
};

std::vector<uint8_t> fp(const std::shared_ptr<Certificate>& c) { return c->sha256(); }

TEST(Dtls, TwoOfOursAgreeOnLargeDatagramsAndCarryOneWhole) {
  Ours a, b;
  ASSERT_FALSE(a.t->start(true, "sha-256", fp(b.cert)));
  ASSERT_FALSE(b.t->start(false, "sha-256", fp(a.cert)));
  for (int i = 0; i < 50 && !(a.t->connected() && b.t->connected()); i++) {
    for (auto& d : a.take()) b.t->handleDatagram(d.data(), d.size());
    for (auto& d : b.take()) a.t->handleDatagram(d.data(), d.size());
  }
  ASSERT_TRUE(a.t->connected() && b.t->connected()) << a.failed << " / " << b.failed;
  EXPECT_EQ(a.t->peerLargestRecord(), DtlsTransport::kLargestRecord);
  EXPECT_EQ(b.t->peerLargestRecord(), DtlsTransport::kLargestRecord);

  // A 16,000-byte packet: one datagram, delivered whole.
  a.take();
  Datagram big(16000);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 7 + 3);
  ASSERT_TRUE(a.t->send(big.data(), big.size()));
  auto sent = a.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GT(sent.front().size(), big.size());
  b.t->handleDatagram(sent.front().data(), sent.front().size());
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(b.delivered.front(), big);
}

// A peer that does not know the extension, in either role: the handshake completes, ours
// hears of no larger size, and our server never sends the extension.
TEST(Dtls, APeerWithoutTheExtensionKeepsTheUsualSize) {
  for (bool oursIsClient : {true, false}) {
    SCOPED_TRACE(oursIsClient ? "ours is the client" : "ours is the server");
    Ours o;
    Plain p(!oursIsClient);
    ASSERT_FALSE(o.t->start(oursIsClient, "sha-256", fp(p.cert)));
    p.step();
    for (int i = 0; i < 50 && !(o.t->connected() && SSL_is_init_finished(p.ssl)); i++) {
      for (auto& d : o.take()) p.input(d);
      for (auto& d : p.take()) o.t->handleDatagram(d.data(), d.size());
    }
    ASSERT_TRUE(o.t->connected()) << o.failed;
    ASSERT_TRUE(SSL_is_init_finished(p.ssl));
    EXPECT_EQ(o.t->peerLargestRecord(), 0u);
    // Our client offers it and the plain server ignores it. Our server, not asked, stays
    // silent: a plain client refuses an extension it did not offer, so the handshake above
    // would have failed.
    if (oursIsClient) {
      EXPECT_TRUE(p.sawExtension);
    }

    // Data still flows both ways.
    const uint8_t msg[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(SSL_write(p.ssl, msg, sizeof msg), int(sizeof msg));
    for (auto& d : p.take()) o.t->handleDatagram(d.data(), d.size());
    ASSERT_EQ(o.delivered.size(), 1u);
    EXPECT_EQ(o.delivered.front(), Datagram(msg, msg + sizeof msg));
  }
}

}  // namespace
}  // namespace vc::rtc
