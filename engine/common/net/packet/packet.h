// One face for every packet connection: WaitReadFrom hands out each
// datagram in a pooled block that the caller owns until it releases it, so
// UDP paths neither allocate nor copy per datagram.
//
// Besides the plain PacketConn, two more shapes of packet connection exist:
// SingPacketConn reads and writes engine buffers addressed by destination
// (the shape multiplexers and user-space stacks speak) and may offer a
// read waiter that makes the buffers itself; WithBufferPacketConn knows the
// size of the next datagram and asks its caller for a buffer of that size.
#pragma once

#include <functional>
#include <memory>

#include "engine/common/buf/buf.h"
#include "engine/common/net/conn.h"
#include "engine/common/pool/pool.h"

namespace zarvo::net::packet {

using netip::Destination;

// Gives a datagram's block back. Call it once; calling it again, or not at
// all (it then runs when destroyed), is harmless.
class Release {
 public:
  Release() = default;
  // A block from the pool.
  explicit Release(pool::Slice s) : s_(s) {}
  // An engine buffer: a managed one's area goes back to the pool.
  explicit Release(buf::Buffer b) : b_(std::move(b)) {}
  Release(Release&& o) noexcept : s_(std::exchange(o.s_, pool::Slice{})), b_(std::move(o.b_)) {}
  Release& operator=(Release&& o) noexcept {
    if (this != &o) {
      (*this)();
      s_ = std::exchange(o.s_, pool::Slice{});
      b_ = std::move(o.b_);
    }
    return *this;
  }
  ~Release() { (*this)(); }
  void operator()() {
    if (s_.data || s_.cap) (void)pool::Put(std::exchange(s_, pool::Slice{}));
    if (b_.Raw().data()) b_ = buf::Buffer();
  }
  explicit operator bool() const { return s_.data != nullptr || b_.Raw().data() != nullptr; }

 private:
  pool::Slice s_;
  buf::Buffer b_;
};

// One datagram: data lies in a pooled block (or an engine buffer) that
// release hands back. Empty data holds nothing.
struct PooledDatagram {
  Bytes data;
  Release release;
  Destination from;
};

class EnhancePacketConn : public PacketConn {
 public:
  virtual Task<Result<PooledDatagram>> WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// The shape of the buffers a read waiter makes: room in front for headers,
// room behind for trailers, and the largest datagram (0: no limit given).
struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  size_t mtu = 0;

  // A pooled buffer of that shape: payload room for mtu bytes when an MTU
  // is set, else what is left of `size` after both headrooms; start and end
  // sit after the front headroom, the rear headroom is reserved.
  buf::Buffer NewBuffer(size_t size) const;
};

// One datagram in an engine buffer, with where it came from.
struct PacketBuffer {
  buf::Buffer buffer;
  Destination destination;
};

// Reads datagrams into buffers it makes itself.
class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  // Sets the shape of the buffers WaitReadPacket hands out. True when the
  // waiter cannot hand over its buffers and the caller must copy out.
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual Task<Result<PacketBuffer>> WaitReadPacket() = 0;
  virtual PacketReadWaiter* Upstream() const { return nullptr; }
};
using PacketReadWaiterPtr = std::shared_ptr<PacketReadWaiter>;

// Packet operations on engine buffers, addressed by destination (a name
// or an IP, and a port).
class SingPacketConn {
 public:
  virtual ~SingPacketConn() = default;
  // Reads one datagram into b's free space (the rest of a longer datagram
  // is dropped) and says where it came from. The caller keeps b alive.
  virtual Task<Result<Destination>> ReadPacket(buf::Buffer* b) = 0;
  // Sends b's payload as one datagram to `to` and releases b.
  virtual Task<Result<void>> WritePacket(buf::Buffer b, Destination to) = 0;
  // A waiter for this connection's datagrams; nothing when it has none.
  virtual PacketReadWaiterPtr CreateReadWaiter() { return nullptr; }
};

// A packet connection that knows the size of the next datagram before it
// reads it (the user-space stacks' UDP connections).
class WithBufferPacketConn {
 public:
  virtual ~WithBufferPacketConn() = default;
  // Called with the datagram's size; returns where to put it.
  using GetBuffer = std::function<Bytes(size_t)>;
  // Reads one datagram into what get gave.
  virtual Task<Result<Datagram>> ReadFromWithBuffer(GetBuffer get) = 0;
};

// The block most datagrams are received into.
inline constexpr size_t kPacketBlock = 16384;
// Room for the largest datagram (65,507 bytes over IPv4, 65,527 over IPv6,
// 65,535 in the frames of the protocols that carry datagrams in streams):
// a datagram is delivered whole or not at all, never cut.
inline constexpr size_t kMaxDatagram = 65536;

// The enhanced face of any packet connection, in this order: a UDP socket
// waits until a datagram is there and receives it into a 16 KiB block (a
// longer one into a block of its size); an enhanced connection is returned
// as it is; a SingPacketConn hands over the buffers of its read waiter (or
// of ReadPacket into buffers of kMaxDatagram); a WithBufferPacketConn gets
// a block sized to the datagram; anything else reads into a block of
// kMaxDatagram.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr c);
// Keeps ref (the owner) alive for as long as the adapter exists, and during
// every call made through it. When c is also a SingPacketConn, so is the
// result.
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr c, std::shared_ptr<const void> ref);
// Serialises writes: WriteTo (and WritePacket, when c is also a
// SingPacketConn) reach c one at a time; reads take no lock.
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr c);

}  // namespace zarvo::net::packet
