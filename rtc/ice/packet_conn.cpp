/*
 * Helpers under PacketConn: endpoint hashing, IPv4-mapped unwrapping, PacketBatch's back-to-back
 * payload storage, and DatagramQueue, which feeds pushed datagrams to at most one waiting receive.
 * Batches circulate through the queue: a waiting receive's buffer is parked in spare_, and once
 * the pending batch is handed to its handler, that buffer becomes the new pending_. Storage is
 * therefore reused rather than reallocated. Handlers are always posted to the executor, outside
 * the mutex.
 */
#include "rtc/ice/packet_conn.h"

#include <cstring>

#include <boost/asio/post.hpp>

namespace vc::rtc::ice {

const Error errClosed = newError("use of closed network connection");

size_t EndpointHash::operator()(const Endpoint& e) const noexcept {
  size_t h = std::hash<uint16_t>()(e.port());
  const auto& a = e.address();
  if (a.is_v4()) return h ^ (std::hash<uint32_t>()(a.to_v4().to_uint()) * 0x9E3779B97F4A7C15ull);
  auto b = a.to_v6().to_bytes();
  uint64_t x, y;
  std::memcpy(&x, b.data(), 8);
  std::memcpy(&y, b.data() + 8, 8);
  // The v6 hash folds both 64-bit halves and the scope id, so equal link-local addresses on
  // different interfaces hash apart.
  return h ^ (std::hash<uint64_t>()(x) * 31 + std::hash<uint64_t>()(y)) ^ a.to_v6().scope_id();
}

Endpoint unmapped(const Endpoint& e) {
  if (e.address().is_v6() && e.address().to_v6().is_v4_mapped()) {
    return Endpoint(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, e.address().to_v6()),
                    e.port());
  }
  return e;
}

void PacketBatch::add(const Endpoint& addr, std::span<const uint8_t> data) {
  // Growth is at least doubling, so repeated adds copy amortised constant bytes; e.g. size 100,
  // used 90, adding 20 resizes to max(110, 200) = 200.
  if (buf_.size() < used_ + data.size()) buf_.resize(std::max(used_ + data.size(), buf_.size() * 2));
  if (!data.empty()) std::memcpy(buf_.data() + used_, data.data(), data.size());
  entries_.push_back({addr, used_, data.size()});
  used_ += data.size();
}

void PacketBatch::reserve(size_t bytes, size_t count) {
  // Unlike add, reserve grows to exactly the bytes needed.
  if (buf_.size() < used_ + bytes) buf_.resize(used_ + bytes);
  entries_.reserve(entries_.size() + count);
}

size_t PacketBatch::bytes() const {
  size_t n = 0;
  for (const Entry& e : entries_) n += e.size;
  return n;
}

uint8_t* PacketBatch::storage(size_t n) {
  if (buf_.size() < n) buf_.resize(n);
  return buf_.data();
}

std::vector<uint8_t> PacketBatch::releaseStorage() {
  clear();
  std::vector<uint8_t> out;
  // After the swap the batch owns no storage until adoptStorage or the next growth.
  out.swap(buf_);
  return out;
}

void PacketBatch::adoptStorage(std::vector<uint8_t> buf) {
  clear();
  buf_ = std::move(buf);
}

void PacketBatch::addEntry(const Endpoint& addr, size_t offset, size_t size) {
  entries_.push_back({addr, offset, size});
  // used_ follows the furthest entry end, so a later add appends past entries placed at any
  // offset.
  used_ = std::max(used_, offset + size);
}

bool DatagramQueue::push(const Endpoint& from, std::span<const uint8_t> data) {
  ReceiveHandler h;
  PacketBatch out;
  {
    std::lock_guard lk(mu_);
    // limit_ counts datagrams, not bytes; a full or closed queue drops this one.
    if (closed_ || pending_.size() >= limit_) return false;
    pending_.add(from, data);
    if (!handler_) return true;
    h = std::move(handler_);
    handler_ = nullptr;
    // The waiting handler gets everything queued, this datagram included; its own parked buffer,
    // cleared, becomes the next pending_.
    out = std::move(pending_);
    pending_ = std::move(spare_);
    pending_.clear();
  }
  boost::asio::post(ex_, [h = std::move(h), out = std::move(out)]() mutable { h({}, std::move(out)); });
  return true;
}

void DatagramQueue::asyncReceive(PacketBatch buffer, ReceiveHandler handler) {
  PacketBatch out;
  Error err;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      err = errClosed;
      out = std::move(buffer);
    } else if (pending_.empty()) {
      // Nothing queued: the receive parks here, and the next push completes it.
      spare_ = std::move(buffer);
      handler_ = std::move(handler);
      return;
    } else {
      // Data already queued completes at once; the caller's buffer, cleared, takes over as
      // pending_.
      out = std::move(pending_);
      pending_ = std::move(buffer);
      pending_.clear();
    }
  }
  boost::asio::post(ex_, [h = std::move(handler), out = std::move(out), err]() mutable {
    h(err, std::move(out));
  });
}

void DatagramQueue::close() {
  ReceiveHandler h;
  PacketBatch out;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    h = std::move(handler_);
    handler_ = nullptr;
    // A waiting handler gets its parked buffer back with errClosed; queued datagrams are
    // discarded. With no receive waiting, nothing is posted, and later receives get errClosed.
    out = std::move(spare_);
    pending_.clear();
  }
  if (h) boost::asio::post(ex_, [h = std::move(h), out = std::move(out)]() mutable { h(errClosed, std::move(out)); });
}

}  // namespace vc::rtc::ice
