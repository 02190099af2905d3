#include "rtc/dtls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace vc::rtc {

namespace {

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

const EVP_MD* mdFor(const std::string& alg) {
  if (alg == "sha-1") return EVP_sha1();
  if (alg == "sha-224") return EVP_sha224();
  if (alg == "sha-256") return EVP_sha256();
  if (alg == "sha-384") return EVP_sha384();
  if (alg == "sha-512") return EVP_sha512();
  return nullptr;
}

// UDP payload limit for DTLS records (what browsers use for data channels).
constexpr long kDtlsMTU = 1200;

}  // namespace

std::vector<uint8_t> certificateDigest(X509* cert, const std::string& alg) {
  const EVP_MD* md = mdFor(alg);
  if (!md || !cert) return {};
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, md, buf, &n) != 1) return {};
  return std::vector<uint8_t>(buf, buf + n);
}

std::pair<std::shared_ptr<Certificate>, Error> Certificate::generate() {
  auto c = std::make_shared<Certificate>();
  c->key_ = EVP_EC_gen("P-256");
  if (!c->key_) return {nullptr, errorf("dtls: generating key: %s", sslErrorText())};
  c->cert_ = X509_new();
  if (!c->cert_) return {nullptr, newError("dtls: X509_new failed")};
  X509_set_version(c->cert_, 2);
  uint64_t serial;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c->cert_), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(c->cert_), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c->cert_), 30L * 24 * 3600);
  unsigned char rnd[8];
  RAND_bytes(rnd, sizeof rnd);
  std::string cn;
  for (unsigned char b : rnd) cn += strf("%02x", unsigned(b));
  X509_NAME* name = X509_get_subject_name(c->cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c->cert_, name);
  X509_set_pubkey(c->cert_, c->key_);
  if (!X509_sign(c->cert_, c->key_, EVP_sha256())) return {nullptr, errorf("dtls: signing certificate: %s", sslErrorText())};
  c->sha256_ = certificateDigest(c->cert_, "sha-256");
  return {c, {}};
}

Certificate::~Certificate() {
  if (cert_) X509_free(cert_);
  if (key_) EVP_PKEY_free(key_);
}

// A source/sink BIO method whose BIOs carry the transport as their data (set by the owner)
// and own nothing.
static BIO_METHOD* transportBioMethod(const char* name) {
  BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  BIO_meth_set_create(bm, [](BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  });
  BIO_meth_set_destroy(bm, [](BIO*) { return 1; });
  return bm;
}

// ---- outgoing datagram BIO ------------------------------------------------------------

BIO_METHOD* DtlsTransport::outMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = transportBioMethod("vc-dtls-out");
    BIO_meth_set_write(bm, &DtlsTransport::bioWrite);
    BIO_meth_set_ctrl(bm, &DtlsTransport::bioCtrl);
    return bm;
  }();
  return m;
}

int DtlsTransport::bioWrite(BIO* b, const char* data, int len) {
  auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
  if (t && len > 0 && t->cb_.sendDatagram) t->cb_.sendDatagram(reinterpret_cast<const uint8_t*>(data), size_t(len));
  return len;
}

long DtlsTransport::bioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kDtlsMTU;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

// ---- incoming datagram BIO --------------------------------------------------------------

// Reads the datagram handleDatagram is working on, straight from the caller's buffer (a memory
// BIO cost a copy, its buffer's upkeep and a reset per datagram). Empty: "try again later".
BIO_METHOD* DtlsTransport::inMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = transportBioMethod("vc-dtls-in");
    BIO_meth_set_read(bm, &DtlsTransport::bioRead);
    BIO_meth_set_ctrl(bm, &DtlsTransport::bioInCtrl);
    return bm;
  }();
  return m;
}

int DtlsTransport::bioRead(BIO* b, char* out, int len) {
  auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!t || t->inLen_ == 0 || len <= 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  // A datagram is read whole or not at all: the library asks with room for the largest record.
  size_t n = std::min(t->inLen_, size_t(len));
  std::memcpy(out, t->inPtr_, n);
  t->inPtr_ += n;
  t->inLen_ -= n;
  return int(n);
}

long DtlsTransport::bioInCtrl(BIO* b, int cmd, long, void*) {
  auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return t ? long(t->inLen_) : 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

// ---- transport --------------------------------------------------------------------------

namespace {

// The settings every connection shares, in one context for the process (a context per
// connection was about 12 KiB of each). Each connection's own certificate is set on its own
// SSL object. Sessions are never resumed: no cache and no tickets, so every handshake shows
// the peer's certificate and the fingerprint check always runs.
SSL_CTX* sharedContext() {
  static SSL_CTX* shared = [] {
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    if (!ctx) return ctx;
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    // AEAD suites only (what WebRTC requires; every browser and pion offer AES-GCM): a record
    // then costs at most 37 bytes (13 of header, an 8-byte explicit nonce and a 16-byte tag
    // with AES-GCM, no nonce with ChaCha20-Poly1305), which the SCTP association's packet size
    // counts on to fill the 1,200-byte datagram exactly. A CBC suite would cost up to 65.
    SSL_CTX_set_cipher_list(ctx,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305");
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
    // Offer (as client) and accept (as server) the usual SRTP protection profiles. No media
    // keys are ever used, but some stacks refuse a data-channel-only handshake without one.
    if (SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0) {
      SSL_CTX_free(ctx);
      return static_cast<SSL_CTX*>(nullptr);
    }
    if (SSL_CTX_add_custom_ext(ctx, DtlsTransport::kLargeDatagramExtension,
                               SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | SSL_EXT_IGNORE_ON_RESUMPTION,
                               &DtlsTransport::addLargeDatagramExt, nullptr, nullptr,
                               &DtlsTransport::parseLargeDatagramExt, nullptr) != 1) {
      SSL_CTX_free(ctx);
      return static_cast<SSL_CTX*>(nullptr);
    }
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    return ctx;
  }();
  return shared;
}

}  // namespace

int DtlsTransport::addLargeDatagramExt(SSL*, unsigned, unsigned, const unsigned char** out, size_t* outlen, X509*,
                                       size_t, int*, void*) {
  // The client always offers it; the library asks the server only when the client sent it.
  static const unsigned char ours[2] = {uint8_t(kLargestRecord >> 8), uint8_t(kLargestRecord & 0xff)};
  *out = ours;
  *outlen = sizeof ours;
  return 1;
}

int DtlsTransport::parseLargeDatagramExt(SSL* ssl, unsigned, unsigned, const unsigned char* in, size_t inlen, X509*,
                                         size_t, int*, void*) {
  // Called inside SSL_do_handshake, with mu_ held by the caller. Anything but two bytes
  // naming at least the usual size is someone else's use of the number: ignored.
  auto* self = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
  if (!self || inlen != 2) return 1;
  size_t n = (size_t(in[0]) << 8) | in[1];
  if (n >= size_t(kDtlsMTU)) self->peerLargest_ = std::min(n, kLargestRecord);
  return 1;
}

size_t DtlsTransport::peerLargestRecord() const {
  std::lock_guard<std::mutex> l(mu_);
  return connected_ ? peerLargest_ : 0;
}

DtlsTransport::DtlsTransport(std::shared_ptr<Certificate> cert, Callbacks cb,
                             std::chrono::steady_clock::duration handshakeTimeout)
    : cert_(std::move(cert)), cb_(std::move(cb)), handshakeTimeout_(handshakeTimeout) {
}

DtlsTransport::~DtlsTransport() {
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
}

Error DtlsTransport::start(bool client, std::string fpAlg, std::vector<uint8_t> fp) {
  std::vector<uint8_t> out;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (started_) return newError("dtls: already started");
    if (closed_) return newError("dtls: closed");
    fpAlg_ = std::move(fpAlg);
    fp_ = std::move(fp);
    SSL_CTX* ctx = sharedContext();
    if (!ctx) return errorf("dtls: %s", sslErrorText());
    ssl_ = SSL_new(ctx);
    if (!ssl_) return errorf("dtls: %s", sslErrorText());
    if (SSL_use_certificate(ssl_, cert_->cert()) != 1 || SSL_use_PrivateKey(ssl_, cert_->key()) != 1)
      return errorf("dtls: certificate: %s", sslErrorText());
    // Self-signed peers: the chain means nothing; the peer's certificate must match the
    // fingerprint of the remote description. It is checked as soon as the certificate comes,
    // so a mismatch ends the handshake with an alert the peer sees (bad_certificate).
    SSL_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &DtlsTransport::verifyPeer);
    BIO* inb = BIO_new(inMethod());
    BIO_set_data(inb, this);
    BIO* outb = BIO_new(outMethod());
    BIO_set_data(outb, this);
    SSL_set_bio(ssl_, inb, outb);
    SSL_set_app_data(ssl_, this);
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
    SSL_set_mtu(ssl_, kDtlsMTU - 28);
    DTLS_set_link_mtu(ssl_, kDtlsMTU);
    if (client) SSL_set_connect_state(ssl_);
    else SSL_set_accept_state(ssl_);
    started_ = true;
    if (client) handshakeStart_ = std::chrono::steady_clock::now();
    if (client) {
      int r = SSL_do_handshake(ssl_);
      if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          failed_ = true;
          return errorf("dtls: handshake: %s", sslErrorText());
        }
      }
    }
  }
  return {};
}

int DtlsTransport::verifyPeer(int, X509_STORE_CTX* store) {
  // Only the certificate the peer presents counts (depth 0); the rest of a chain, if any,
  // is not looked at.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<DtlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
  X509* peer = X509_STORE_CTX_get0_cert(store);
  if (!self || !peer) return 0;
  // Called inside SSL_do_handshake, with mu_ held by the caller.
  auto d = certificateDigest(peer, self->fpAlg_);
  if (d.empty() || d != self->fp_) {
    self->fpMismatch_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

void DtlsTransport::finishHandshakeLocked(bool& connectedNow, Error& failed) {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) {
    failed_ = true;
    failed = newError("dtls: peer sent no certificate");
    return;
  }
  auto d = certificateDigest(peer, fpAlg_);
  X509_free(peer);
  if (d.empty() || d != fp_) {
    failed_ = true;
    failed = newError("dtls: peer certificate does not match the fingerprint of the remote description");
    return;
  }
  connected_ = true;
  connectedNow = true;
}

void DtlsTransport::handleDatagram(const uint8_t* p, size_t n) {
  // DTLS record content types are 20..63 (RFC 7983); anything else is not for us.
  if (n == 0 || p[0] < 20 || p[0] > 63) return;
  std::unique_lock<std::mutex> l(mu_);
  if (!started_ || failed_ || closed_) return;
  if (!connected_ && handshakeStart_ == std::chrono::steady_clock::time_point{})
    handshakeStart_ = std::chrono::steady_clock::now();
  // The input BIO reads the datagram from here; whatever is left of it when this returns is
  // dropped, as the datagram's end drops a partial record. (Cleared under mu_ before every
  // return: a callback that ends the connection may be the last thing this object sees.)
  inPtr_ = p;
  inLen_ = n;
  auto drop = [this] {
    inPtr_ = nullptr;
    inLen_ = 0;
  };
  for (;;) {
    if (!connected_) {
      int r = SSL_do_handshake(ssl_);
      if (r == 1) {
        bool now = false;
        Error failed;
        finishHandshakeLocked(now, failed);
        if (failed) {
          drop();
          l.unlock();
          if (cb_.onFailed) cb_.onFailed(failed);
          return;
        }
        if (now) {
          l.unlock();
          if (cb_.onConnected) cb_.onConnected();
          l.lock();
          if (closed_ || failed_) return drop();
          continue;
        }
      } else {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return drop();
        failed_ = true;
        Error err = fpMismatch_
                        ? newError("dtls: peer certificate does not match the fingerprint of the remote description")
                        : errorf("dtls: handshake failed: %s", sslErrorText());
        ERR_clear_error();
        drop();
        l.unlock();
        if (cb_.onFailed) cb_.onFailed(err);
        return;
      }
    }
    // The datagram used up and no record of it left in the library's buffer: done, without
    // a read that would only say so (a datagram usually holds one record).
    if (inLen_ == 0 && !SSL_has_pending(ssl_)) return drop();
    // Plaintext of incoming records: one buffer per receiving thread (the ICE thread), not
    // one per connection.
    thread_local std::vector<uint8_t> scratch_(1 << 16);
    int r = SSL_read(ssl_, scratch_.data(), int(scratch_.size()));
    if (r > 0) {
      l.unlock();
      if (cb_.onData) cb_.onData(scratch_.data(), size_t(r));
      l.lock();
      if (closed_ || failed_) return drop();
      continue;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      closed_ = true;
      drop();
      l.unlock();
      if (cb_.onClosed) cb_.onClosed();
      return;
    }
    if (e == SSL_ERROR_SSL) {
      // A fatal alert from the peer (records that fail their check are dropped by the
      // library and never come here): the connection is over.
      failed_ = true;
      Error err = errorf("dtls: connection ended by the peer: %s", sslErrorText());
      ERR_clear_error();
      drop();
      l.unlock();
      if (cb_.onFailed) cb_.onFailed(err);
      return;
    }
    // WANT_READ: the datagram is used up (a bad record is dropped silently, as DTLS does).
    // SSL_get_error reports it only with the error queue empty: nothing to clear then.
    if (e != SSL_ERROR_WANT_READ) ERR_clear_error();
    return drop();
  }
}

bool DtlsTransport::send(const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  if (!connected_ || closed_ || failed_) return false;
  int r = SSL_write(ssl_, p, int(n));
  if (r <= 0) {
    ERR_clear_error();
    return false;
  }
  return true;
}

void DtlsTransport::handleTimeout() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_ || connected_ || failed_ || closed_) return;
    bool begun = handshakeStart_ != std::chrono::steady_clock::time_point{};
    if (!begun || std::chrono::steady_clock::now() - handshakeStart_ < handshakeTimeout_) {
      DTLSv1_handle_timeout(ssl_);
      return;
    }
    failed_ = true;
  }
  if (cb_.onFailed) cb_.onFailed(newError("dtls: handshake timed out"));
}

bool DtlsTransport::connected() const {
  std::lock_guard<std::mutex> l(mu_);
  return connected_ && !closed_;
}

bool DtlsTransport::started() const {
  std::lock_guard<std::mutex> l(mu_);
  return started_;
}

void DtlsTransport::close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  if (ssl_ && connected_ && !failed_) {
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  closed_ = true;
}

}  // namespace vc::rtc
