// UDP associations inside a session: the datagram framing and the packet
// views of the server and the client.
#include "engine/transport/mieru/mieru.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::mieru {

// Builds marker 0, a two-byte length with the high byte first, the payload and end marker 0xff.
// 300 bytes become 00 01 2c, the payload and ff, 304 bytes in all. Only the low 16 bits of the
// size are written, so a caller keeps the payload to 65535 bytes, as WriteTo below checks.
std::vector<uint8_t> EncapsulateDatagram(ConstBytes d) {
  std::vector<uint8_t> out;
  out.reserve(d.size() + 4);
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(d.size() >> 8));
  out.push_back(static_cast<uint8_t>(d.size()));
  out.insert(out.end(), d.begin(), d.end());
  out.push_back(0xff);
  return out;
}

// An error means the stream is out of step, and an empty optional means more bytes are needed. A
// datagram of length zero is neither: it comes back as a present but empty vector.
Result<std::optional<std::vector<uint8_t>>> DatagramReader::Next() {
  if (buf_.empty()) return std::optional<std::vector<uint8_t>>();
  if (buf_[0] != 0) return Fail(Error("mieru: bad datagram marker"));
  if (buf_.size() < 3) return std::optional<std::vector<uint8_t>>();
  const size_t n = static_cast<size_t>(buf_[1]) << 8 | buf_[2];
  // The 4 counts both markers and the length field. Nothing is consumed before the whole frame is
  // here, so a partial one is parsed again from its start after the next Feed.
  if (buf_.size() < n + 4) return std::optional<std::vector<uint8_t>>();
  if (buf_[3 + n] != 0xff) return Fail(Error("mieru: bad datagram end marker"));
  std::vector<uint8_t> d(buf_.begin() + 3, buf_.begin() + 3 + static_cast<std::ptrdiff_t>(n));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n + 4));
  return std::optional<std::vector<uint8_t>>(std::move(d));
}

namespace {

// Restores datagram boundaries on the byte stream of one session. The stream has no address per
// datagram, so ReadFrom reports the session's remote address and WriteTo ignores its destination.
class Association final : public net::PacketConn {
 public:
  explicit Association(net::ConnPtr s) : s_(std::move(s)) {}
  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    std::vector<uint8_t> chunk(16 << 10);
    for (;;) {
      // Frames already buffered go first: one Read may bring several, and waiting for more bytes
      // would hold back a datagram that is complete.
      auto d = r_.Next();
      if (!d) co_return Fail(d.error());
      if (*d) {
        // A datagram longer than buf is cut, and its tail is lost because Next has already removed
        // the frame.
        const size_t n = std::min(buf.size(), (*d)->size());
        std::copy_n((*d)->begin(), n, buf.begin());
        co_return net::Datagram{n, netip::Destination(s_->RemoteAddr())};
      }
      auto n = co_await s_->Read(chunk);
      if (!n) co_return Fail(n.error());
      r_.Feed(net::ConstBytes(chunk.data(), *n));
    }
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination) override {
    if (b.size() > 0xffff) co_return Fail(Error("mieru: datagram too long"));
    auto framed = EncapsulateDatagram(b);
    auto w = co_await s_->Write(framed);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  void Close() override { s_->Close(); }
  netip::AddrPort LocalAddr() const override { return s_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return s_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return s_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return s_->GetExecutor(); }

 private:
  net::ConnPtr s_;
  DatagramReader r_;
};

// Puts a SOCKS5 UDP header inside each framed datagram, so one session can exchange packets with
// many destinations.
class SocksAssociation final : public net::PacketConn {
 public:
  // inner_ is declared before s_ and so copies the pointer before it is moved from; swapping the
  // two members would leave inner_ with null.
  explicit SocksAssociation(net::ConnPtr s) : inner_(s), s_(std::move(s)) {}
  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    // Holds the largest frame payload, 65535 bytes, so the inner read cuts nothing off before
    // decoding.
    std::vector<uint8_t> raw(64 << 10);
    for (;;) {
      auto d = co_await inner_.ReadFrom(raw);
      if (!d) co_return Fail(d.error());
      auto pkt = socks5::DecodeUDPPacket(net::ConstBytes(raw.data(), d->size));
      if (!pkt) continue;  // a malformed datagram is dropped
      auto from = socks5::AddrDestination(pkt->addr);
      if (!from) continue;
      const size_t n = std::min(buf.size(), pkt->payload.size());
      std::copy_n(pkt->payload.begin(), n, buf.begin());
      co_return net::Datagram{n, *from};
    }
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    auto addr = socks5::AddrFromDestination(to);
    if (addr.empty()) co_return Fail(Error("mieru: destination has no SOCKS form"));
    auto pkt = socks5::EncodeUDPPacket(addr, b);
    if (!pkt) co_return Fail(pkt.error());
    // The header made above carries the destination, as inner_ ignores it. Header and payload
    // together must fit in 65535 bytes.
    auto w = co_await inner_.WriteTo(*pkt, to);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  void Close() override { s_->Close(); }
  netip::AddrPort LocalAddr() const override { return s_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return s_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return s_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return s_->GetExecutor(); }

 private:
  Association inner_;
  net::ConnPtr s_;
};

}  // namespace

net::PacketConnPtr NewAssociation(net::ConnPtr session) {
  return std::make_shared<Association>(std::move(session));
}
net::PacketConnPtr NewUDPAssociation(net::ConnPtr session) {
  return std::make_shared<SocksAssociation>(std::move(session));
}

}  // namespace zarvo::mieru
