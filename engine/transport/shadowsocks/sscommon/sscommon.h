// What both Shadowsocks framings share: the key-size error, the short-packet
// error, and the packet connection shape (every datagram sealed on its own
// on the way out and opened in place on the way in; the subclass says how).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/net/packet/packet.h"

namespace zarvo::sscommon {

using async::Task;
using net::Bytes;
using net::ConstBytes;

// The payload of a key of the wrong length; the error's text is
// "key size error: need N bytes".
struct KeySizeError {
  size_t size;
};
Error NewKeySizeError(size_t size);

// "short packet": a datagram shorter than its salt or IV (+ tag).
const Error& ErrShortPacket();

// The peer's salt or IV: a fixed number of bytes in front of a stream,
// read across failed reads. A read that fails part way (a deadline ending
// a wait) keeps what came, and the next Fill goes on from there.
class Prefix {
 public:
  explicit Prefix(size_t size) : bytes_(size) {}

  bool Full() const { return got_ == bytes_.size(); }
  ConstBytes View() const { return bytes_; }
  // Reads the rest from c: errs::EOF_() when the stream ends before its
  // first byte, errs::UnexpectedEOF() when it ends part way, any other
  // error unchanged (and a later Fill resumes).
  Task<Result<void>> Fill(net::ConnPtr c);

 private:
  std::vector<uint8_t> bytes_;
  size_t got_ = 0;
};

// A datagram buffer from the pool.
inline constexpr size_t kPacketBufferSize = 65536;

class SealedPacketConn : public net::packet::EnhancePacketConn {
 public:
  explicit SealedPacketConn(net::PacketConnPtr pc) : pc_(net::packet::NewEnhancePacketConn(std::move(pc))) {}

  // Returns the payload's length, not the datagram's.
  Task<Result<size_t>> WriteTo(ConstBytes p, netip::Destination to) override;
  // The payload moved to the start of buf.
  Task<Result<net::Datagram>> ReadFrom(Bytes buf) override;
  // The payload inside the pooled datagram; a datagram that does not open
  // is released and its error returned, marked net::BadDatagram (as by
  // ReadFrom).
  Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override;

  void Close() override { pc_->Close(); }
  netip::AddrPort LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return pc_.get(); }

 protected:
  // The datagram for payload p, built in dst; a view of dst.
  virtual Result<Bytes> Seal(Bytes dst, ConstBytes p) const = 0;
  // The payload of datagram pkt, opened in place; a view of pkt.
  virtual Result<Bytes> Open(Bytes pkt) const = 0;

 private:
  net::packet::EnhancePacketConnPtr pc_;
};

}  // namespace zarvo::sscommon
