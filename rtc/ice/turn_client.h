// A TURN client (RFC 8656) over UDP or over a TCP stream to the server.
//
// TurnConn::allocate asks the server for a relayed address with long-term credentials (the
// first Allocate learns REALM and NONCE from the 401 answer; a 438 answer brings a fresh NONCE
// and the request goes again), and hands back the allocation as a PacketConn: what is sent on
// it goes to peers from the relayed address, what peers send to that address is received. The
// client keeps the allocation alive (Refresh before the lifetime ends), creates a permission
// for each peer IP it sends to (refreshed every few minutes), and binds a channel for each peer
// (refreshed too): datagrams to a bound peer go as ChannelData, others as Send indications,
// and datagrams to a peer whose permission is still being made wait for it in a short queue.
// close() deallocates (Refresh with LIFETIME 0) before it lets go of the server connection.
//
// Errors read "turn: <operation>: <code> <server's reason>", for example
// "turn: allocate: 401 Unauthorized", or say what failed on the way to the server; failures
// of background work (refresh, permission, channel) go to onError.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "rtc/ice/packet_conn.h"

namespace vc::rtc::ice {

enum class TurnTransport { UDP, TCP };

struct TurnConfig {
  Endpoint server;
  TurnTransport transport = TurnTransport::UDP;
  std::string username;
  std::string password;
  // UDP only: the socket to reach the server from; the client owns it from then on (receives
  // on it and closes it). When null, the client opens a UDP socket on `local`, or on the
  // unspecified address of the server's family when `local` is left unset.
  std::shared_ptr<PacketConn> conn;
  Endpoint local;
  uint32_t lifetime = 600;  // seconds asked for; the server may give less
  std::chrono::milliseconds rto{250};  // first retransmission over UDP, doubled each time
  int maxTries = 7;                    // requests sent over UDP before giving up
  std::chrono::milliseconds tcpTimeout{10000};  // connect and answer time-out over TCP
  std::chrono::milliseconds permissionRefresh{240000};  // permissions last 300 s
  std::chrono::milliseconds channelRefresh{540000};     // channel bindings last 600 s
  bool channels = true;     // bind a channel for each peer sent to
  size_t pendingLimit = 64;  // datagrams held per peer IP while its permission is made
  size_t receiveQueue = 1024;
};

class TurnConn final : public PacketConn, public std::enable_shared_from_this<TurnConn> {
 public:
  using AllocateHandler = std::function<void(Error, std::shared_ptr<TurnConn>)>;
  using DoneHandler = std::function<void(Error)>;

  struct Counters {
    uint64_t sendIndications = 0;  // datagrams sent as Send indications
    uint64_t channelDataOut = 0;   // datagrams sent as ChannelData
    uint64_t dataIndications = 0;  // datagrams received in Data indications
    uint64_t channelDataIn = 0;    // datagrams received as ChannelData
    uint64_t dropped = 0;          // datagrams dropped (permission failed or queues full)
    uint64_t refreshes = 0;        // successful Refresh requests
    uint64_t permissions = 0;      // successful CreatePermission requests
    uint64_t channelBinds = 0;     // successful ChannelBind requests
    uint64_t staleNonces = 0;      // 438 answers, each followed by a retry with the new nonce
  };

  // Connects to the server and allocates. The handler runs on ex once, with the error or the
  // allocation.
  static void allocate(const boost::asio::any_io_executor& ex, TurnConfig cfg, AllocateHandler handler);

  // The relayed address (what peers send to).
  Endpoint localAddr() const override { return relayed_; }
  Endpoint relayedAddr() const { return relayed_; }
  // The server-reflexive address the server saw the client at.
  Endpoint mappedAddr() const { return mapped_; }
  Endpoint serverAddr() const { return cfg_.server; }
  boost::asio::any_io_executor executor() const override { return ex_; }

  // Datagrams from peers (their addresses as the remote addresses).
  void asyncReceive(PacketBatch buffer, ReceiveHandler handler) override;
  // Datagrams to peers; the count covers those handed to the server or queued behind a
  // permission under way.
  void asyncSend(PacketBatch batch, SendHandler handler) override;
  // Deallocates, then closes; pending and future operations end with errClosed at once.
  void close() override { close(nullptr); }
  // The same; done runs once the server answered the deallocation (or gave up waiting).
  void close(DoneHandler done);

  // What sending does on its own, for callers that want it done ahead (an ICE agent before
  // its checks). Handlers run on the executor.
  void createPermission(const boost::asio::ip::address& peer, DoneHandler done);
  void bindChannel(const Endpoint& peer, std::function<void(Error, uint16_t channel)> done);
  void refresh(DoneHandler done);

  // Failures of background work: refreshes, permissions, channels, a lost server connection.
  void onError(std::function<void(Error)> handler);

  uint32_t lifetime() const;  // seconds, as last granted
  Counters counters() const;

  TurnConn(const boost::asio::any_io_executor& ex, TurnConfig cfg);
  ~TurnConn() override;

 private:
  struct Impl;
  boost::asio::any_io_executor ex_;
  TurnConfig cfg_;
  Endpoint relayed_;
  Endpoint mapped_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vc::rtc::ice
