// Datagrams of one UDP socket received and answered in batches: one system
// call takes every queued query (up to a batch) and one sends the replies
// answered at once. Used by the engine's DNS listener and the core's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/net/udp.h"
#include "engine/common/netip/netip.h"

namespace zarvo::dns {

class UDPBatch {
 public:
  static constexpr size_t kSlots = 32;
  // A longer query arrives cut and is dropped as undecodable.
  static constexpr size_t kQuerySize = 4096;
  // Room for a reply written in place; a longer one takes the full path.
  static constexpr size_t kReplySize = 2048;

  // The socket must be non-blocking (as a listening UdpConn is) and read
  // only through this batch, on its own executor.
  explicit UDPBatch(std::shared_ptr<net::UdpConn> socket);
  ~UDPBatch();
  UDPBatch(const UDPBatch&) = delete;
  UDPBatch& operator=(const UDPBatch&) = delete;

  // Receives what is queued, up to kSlots datagrams: their count, 0 when
  // none is queued, or the socket's error (a stray ICMP error and the like).
  // Replies queued before and not flushed are forgotten.
  Result<size_t> Receive();
  std::span<const uint8_t> Query(size_t i) const;
  const netip::AddrPort& From(size_t i) const;
  // Where the reply to query i is written before Queue.
  std::span<uint8_t> ReplyRoom(size_t i);
  // The first n bytes of ReplyRoom(i) go to the sender of query i.
  void Queue(size_t i, size_t n);
  // Sends the queued replies. Those the socket does not take now (a full
  // send buffer) are handed to later(reply, to), which must copy them.
  void Flush(const std::function<void(std::span<const uint8_t>, const netip::AddrPort&)>& later);

 private:
  struct Slots;
  std::shared_ptr<net::UdpConn> socket_;
  std::unique_ptr<Slots> s_;
};

}  // namespace zarvo::dns
