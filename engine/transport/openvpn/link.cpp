/*
 * Carries packets over a connection in two ways: a datagram maps to one packet, while a stream is
 * cut into packets by a length prefix. The two also differ in what a failed send means. A datagram
 * link may report it as a dropped packet that leaves the link usable, whereas a stream link passes
 * the error on as it is. PacketMux relies on that difference to decide whether to close.
 */
#include "engine/transport/openvpn/link.h"

#include <cstring>

#include "engine/common/pool/pool.h"
#include "engine/common/text/format.h"

namespace zarvo::openvpn {

const Error& errPacketDropped() {
  static const Error e("openvpn packet dropped");
  return e;
}

Error packetDroppedError(const Error& cause) {
  // Both errors are attached as causes, so Is matches the sentinel as well as the underlying
  // error; PacketMux::write looks for network_unreachable this way.
  return Error::Wrapping(errPacketDropped().Text() + ": " + cause.Text(), {errPacketDropped(), cause});
}

bool terminalPacketIOError(const Error& err) {
  return Is(err, errs::Closed()) || Is(err, errs::DeadlineExceeded()) || Is(err, std::errc::bad_file_descriptor) ||
         Is(err, std::errc::timed_out);
}

namespace {

class DatagramPacketIO final : public PacketIO {
 public:
  DatagramPacketIO(net::ConnPtr conn, bool recoverable) : conn_(std::move(conn)), recoverableUDP_(recoverable) {}

  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }

  // One reader: the datagram lands in a buffer kept for every read and is
  // copied out at its size, so a queued packet holds only its own bytes
  // and no read clears 64 KiB first.
  Task<Result<std::vector<uint8_t>>> ReadPacket() override {
    auto n = co_await conn_->Read(readBuf_);
    if (!n) co_return Fail(n.error());
    co_return std::vector<uint8_t>(readBuf_.begin(), readBuf_.begin() + static_cast<std::ptrdiff_t>(*n));
  }

  Task<Result<void>> WritePacket(ConstBytes packet) override {
    auto n = co_await conn_->Write(packet);
    if (n) co_return Result<void>();
    // Our connections report no partial datagram, so "any byte written"
    // never holds here.
    if (!recoverableUDP_ || terminalPacketIOError(n.error())) co_return Fail(n.error());
    // Reached only for a recoverable socket and a non-terminal error: this datagram is lost, but
    // the next send may succeed.
    co_return Fail(packetDroppedError(n.error()));
  }

 private:
  net::ConnPtr conn_;
  bool recoverableUDP_;
  std::vector<uint8_t> readBuf_ = std::vector<uint8_t>(kUDPReadBuffer);
};

class StreamPacketIO final : public PacketIO {
 public:
  explicit StreamPacketIO(net::ConnPtr conn) : conn_(std::move(conn)) {}

  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }

  Task<Result<std::vector<uint8_t>>> ReadPacket() override {
    uint8_t prefix[2];
    auto r = co_await net::ReadFull(conn_, prefix);
    if (!r) co_return Fail(r.error());
    // Big-endian: 01 2C is 300. Two bytes cannot exceed 65535, so the allocation below needs no
    // further bound.
    const size_t n = (size_t(prefix[0]) << 8) | prefix[1];
    if (n == 0) co_return Fail(Error("empty openvpn TCP packet"));
    std::vector<uint8_t> packet(n);
    auto body = co_await net::ReadFull(conn_, packet);
    // The prefix was read, so an end here is inside a frame.
    if (!body) co_return Fail(Is(body.error(), errs::EOF_()) ? errs::UnexpectedEOF() : body.error());
    co_return packet;
  }

  Task<Result<void>> WritePacket(ConstBytes packet) override {
    // 65536 would not fit the prefix and would go out as 00 00, putting the reader out of step
    // with the frames.
    if (packet.size() > kMaxTCPPacket)
      co_return Fail(text::Errorf("openvpn TCP packet too large: %d", packet.size()));
    // Prefix and body share one buffer and go out in one write. frame belongs to the coroutine, so
    // it outlives the suspension.
    pool::Block frame(packet.size() + 2);
    frame[0] = static_cast<uint8_t>(packet.size() >> 8);
    frame[1] = static_cast<uint8_t>(packet.size());
    if (!packet.empty()) std::memcpy(frame.data() + 2, packet.data(), packet.size());
    ConstBytes whole = frame;
    auto n = co_await conn_->Write(whole);
    // Not marked as dropped: part of the frame may already be sent, and nothing after it could be
    // framed correctly.
    if (!n) co_return Fail(n.error());
    co_return Result<void>();
  }

 private:
  net::ConnPtr conn_;
};

}  // namespace

PacketIOPtr NewDatagramPacketIO(net::ConnPtr conn, bool recoverable) {
  return std::make_shared<DatagramPacketIO>(std::move(conn), recoverable);
}

PacketIOPtr NewStreamPacketIO(net::ConnPtr conn) { return std::make_shared<StreamPacketIO>(std::move(conn)); }

}  // namespace zarvo::openvpn
