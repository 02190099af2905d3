// DTLS 1.2 over an ICE component, on OpenSSL: an input BIO of ours hands the library each
// incoming datagram where it lies, an output BIO of ours each outgoing record flight to the ICE
// sender.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"

namespace vc::rtc {

// A self-signed ECDSA P-256 certificate with its key, made fresh per peer connection.
class Certificate {
 public:
  static std::pair<std::shared_ptr<Certificate>, Error> generate();
  ~Certificate();
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const std::vector<uint8_t>& sha256() const { return sha256_; }

 private:
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::vector<uint8_t> sha256_;
};

// Digest of a certificate with the SDP algorithm name ("sha-256", ...); empty on error.
std::vector<uint8_t> certificateDigest(X509* cert, const std::string& alg);

class DtlsTransport {
 public:
  struct Callbacks {
    std::function<void(const uint8_t*, size_t)> sendDatagram;  // under the transport's lock
    std::function<void()> onConnected;                          // no lock held
    std::function<void(Error)> onFailed;                        // no lock held
    std::function<void(const uint8_t*, size_t)> onData;         // no lock held
    std::function<void()> onClosed;                             // close_notify received
  };
  // handshakeTimeout bounds the whole handshake, counted from the client's first flight or
  // the server's first datagram.
  DtlsTransport(std::shared_ptr<Certificate> cert, Callbacks cb,
                std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(30));
  ~DtlsTransport();

  // A handshake extension of ours, in the private-use range: each side that sends it tells
  // the other the largest record plaintext (two bytes, network order) it takes in one
  // datagram. A peer that does not know it ignores it and never answers it, so the
  // connection keeps the usual 1,200-byte datagrams with it; between two of ours it lets a
  // path that carries large datagrams (loopback) use them.
  static constexpr unsigned kLargeDatagramExtension = 0xFFAD;
  // What we say we take: a record of the largest size DTLS allows.
  static constexpr size_t kLargestRecord = 16384;
  // What the peer said it takes; 0 when it said nothing (not ours, or before the handshake).
  size_t peerLargestRecord() const;
  // The extension's callbacks (for the shared SSL_CTX).
  static int addLargeDatagramExt(SSL* ssl, unsigned type, unsigned context, const unsigned char** out,
                                 size_t* outlen, X509* x, size_t chainidx, int* al, void* arg);
  static int parseLargeDatagramExt(SSL* ssl, unsigned type, unsigned context, const unsigned char* in,
                                   size_t inlen, X509* x, size_t chainidx, int* al, void* arg);

  // Sets role and the fingerprint to verify, and starts the handshake (the client sends its
  // ClientHello). Call once.
  Error start(bool client, std::string fpAlg, std::vector<uint8_t> fp);
  // An incoming datagram (called from one thread only: the ICE thread).
  void handleDatagram(const uint8_t* p, size_t n);
  // Encrypts and sends application data. False when not connected.
  bool send(const uint8_t* p, size_t n);
  // Retransmission timer: call periodically during the handshake.
  void handleTimeout();
  bool connected() const;
  bool started() const;
  // Sends close_notify; later sends are dropped.
  void close();

 private:
  void finishHandshakeLocked(bool& connectedNow, Error& failed);
  static int verifyPeer(int preverified, X509_STORE_CTX* store);
  static int bioWrite(BIO* b, const char* data, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static BIO_METHOD* outMethod();
  static int bioRead(BIO* b, char* out, int len);
  static long bioInCtrl(BIO* b, int cmd, long num, void* ptr);
  static BIO_METHOD* inMethod();

  std::shared_ptr<Certificate> cert_;
  Callbacks cb_;
  mutable std::mutex mu_;
  SSL* ssl_ = nullptr;
  // The datagram handleDatagram is reading (the caller's buffer, under mu_): the input BIO
  // hands it to the library without a copy of its own.
  const uint8_t* inPtr_ = nullptr;
  size_t inLen_ = 0;
  bool started_ = false;
  bool connected_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool fpMismatch_ = false;
  size_t peerLargest_ = 0;  // from the peer's extension (under mu_: read inside the handshake)
  const std::chrono::steady_clock::duration handshakeTimeout_;
  std::chrono::steady_clock::time_point handshakeStart_{};
  std::string fpAlg_;
  std::vector<uint8_t> fp_;
};

}  // namespace vc::rtc
