// The constructors of the registry (one file each).
#pragma once

#include "engine/transport/ssr/protocol/protocol.h"

namespace zarvo::ssr::protocol::detail {

ProtocolPtr NewOrigin(Base b);
ProtocolPtr NewAuthSHA1V4(Base b);
ProtocolPtr NewAuthAES128MD5(Base b);
ProtocolPtr NewAuthAES128SHA1(Base b);
ProtocolPtr NewAuthChainA(Base b);
ProtocolPtr NewAuthChainB(Base b);

}  // namespace zarvo::ssr::protocol::detail

namespace zarvo::ssr::protocol {

// What the framed plugins share: the permanent pass-through after a fatal
// decoding error, the per-connection identity and IV, and the split of a
// write into the authenticating first packet and packets of at most
// `chunk` bytes.
class Framed : public Protocol {
 protected:
  // Moves everything on once pass-through is on; true then.
  bool PassThrough(ByteQueue& decoded, ByteQueue& under) {
    if (!raw_) return false;
    under.MoveTo(decoded);
    return true;
  }
  // A fatal decoding error: the buffered bytes go, later ones pass through.
  Result<void> Broken(ByteQueue& under, Error e) {
    raw_ = true;
    under.Clear();
    return Fail(std::move(e));
  }
  // first(out, data) writes the authenticating packet and may refuse (the
  // header then stays unsent); data(out, chunk) writes one data packet.
  template <class First, class Data>
  Result<void> Split(std::vector<uint8_t>& out, ConstBytes b, size_t chunk, tools::Sources& rnd, First first,
                     Data data) {
    // Room for the data, a header and padding per packet, and a first
    // packet: one allocation per write.
    out.reserve(out.size() + b.size() + (b.size() / chunk + 1) * 1100 + 1100);
    if (!sent_header_) {
      const size_t d = GetDataLength(b, rnd);
      if (!first(out, b.first(d))) return {};
      sent_header_ = true;
      b = b.subspan(d);
    }
    while (b.size() > chunk) {
      data(out, b.first(chunk));
      b = b.subspan(chunk);
    }
    if (!b.empty()) data(out, b);
    return {};
  }
  // The per-connection copy of proto, wrapped in a Conn.
  template <class P>
  static net::ConnPtr Connect(std::shared_ptr<P> proto, AuthCounter& counter, tools::Sources& rnd,
                              net::ConnPtr c, std::vector<uint8_t> iv) {
    proto->auth_ = counter.Next(rnd);
    proto->iv_ = std::move(iv);
    return std::make_shared<Conn>(std::move(c), std::move(proto));
  }

  AuthData auth_;
  std::vector<uint8_t> iv_;
  bool sent_header_ = false;
  bool raw_ = false;
};

}  // namespace zarvo::ssr::protocol
