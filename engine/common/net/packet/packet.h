// One face for every packet connection: WaitReadFrom hands out each
// datagram in a pooled block that the caller owns until it releases it, so
// UDP paths neither allocate nor copy per datagram.
#pragma once

#include <functional>
#include <memory>

#include "engine/common/net/conn.h"
#include "engine/common/pool/pool.h"

namespace zarvo::net::packet {

// Gives a datagram's block back. Call it once; calling it again, or not at
// all (it then runs when destroyed), is harmless.
class Release {
 public:
  Release() = default;
  explicit Release(pool::Slice s) : s_(s) {}
  Release(Release&& o) noexcept : s_(std::exchange(o.s_, pool::Slice{})) {}
  Release& operator=(Release&& o) noexcept {
    if (this != &o) {
      (*this)();
      s_ = std::exchange(o.s_, pool::Slice{});
    }
    return *this;
  }
  ~Release() { (*this)(); }
  void operator()() {
    if (s_.data || s_.cap) (void)pool::Put(std::exchange(s_, pool::Slice{}));
  }
  explicit operator bool() const { return s_.data != nullptr; }

 private:
  pool::Slice s_;
};

// One datagram: data lies at the start of a pooled block. Empty data holds
// no block.
struct PooledDatagram {
  Bytes data;
  Release release;
  netip::AddrPort from;
};

class EnhancePacketConn : public PacketConn {
 public:
  virtual Task<Result<PooledDatagram>> WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

inline constexpr size_t kPacketBlock = 16384;

// c itself when it already is enhanced; else an adapter that reads each
// datagram into a 16 KiB pooled block.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr c);
// Keeps ref (the owner) alive for as long as the adapter exists.
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr c, std::shared_ptr<const void> ref);
// Serialises writes (one WriteTo at a time reaches c); reads take no lock.
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr c);

}  // namespace zarvo::net::packet
