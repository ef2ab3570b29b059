#include "engine/transport/packetaddr/packetaddr.h"

#include <algorithm>
#include <cstring>

#include "lib/socksaddr/socksaddr.h"

namespace zarvo::packetaddr {

namespace {

// The name slot gets a type byte no peer sends; a name is refused before
// and after the codec.
constexpr socksaddr::Types kTypes{1, 0xfe, 2};

class Conn final : public net::PacketConn {
 public:
  explicit Conn(net::ConnPtr c) : conn_(std::move(c)) {}

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    scratch_.resize(65535);
    auto n = co_await conn_->Read(scratch_);
    if (!n) co_return Fail(n.error());
    auto a = ParseAddr(std::span<const uint8_t>(scratch_.data(), *n));
    if (!a) co_return Fail(a.error());
    const size_t len = std::min(buf.size(), *n - a->size);
    std::memcpy(buf.data(), scratch_.data() + a->size, len);
    co_return net::Datagram{len, netip::Destination(a->addr)};
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    std::vector<uint8_t> out;
    if (auto a = AppendAddr(out, to); !a) co_return Fail(a.error());
    out.insert(out.end(), buf.begin(), buf.end());
    auto w = co_await conn_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  net::ConnPtr conn_;
  std::vector<uint8_t> scratch_;
};

class ServerConn final : public net::PacketConn {
 public:
  explicit ServerConn(net::PacketConnPtr pc) : pc_(std::move(pc)) {}

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    scratch_.resize(65535);
    for (;;) {
      auto d = co_await pc_->ReadFrom(scratch_);
      if (!d) co_return Fail(d.error());
      sentinel_ = d->from;
      auto a = ParseAddr(std::span<const uint8_t>(scratch_.data(), d->size));
      if (!a) continue;
      const size_t len = std::min(buf.size(), d->size - a->size);
      std::memcpy(buf.data(), scratch_.data() + a->size, len);
      co_return net::Datagram{len, netip::Destination(a->addr)};
    }
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination from) override {
    std::vector<uint8_t> out;
    if (auto a = AppendAddr(out, from); !a) co_return Fail(a.error());
    out.insert(out.end(), buf.begin(), buf.end());
    auto w = co_await pc_->WriteTo(out, sentinel_);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
  void Close() override { pc_->Close(); }
  netip::AddrPort LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return pc_.get(); }

 private:
  net::PacketConnPtr pc_;
  std::vector<uint8_t> scratch_;
  netip::Destination sentinel_ =
      netip::Destination::Name(std::string(kSeqPacketMagicAddress), kSeqPacketMagicPort);
};

}  // namespace

net::PacketConnPtr NewServerConn(net::PacketConnPtr session) {
  return std::make_shared<ServerConn>(std::move(session));
}

bool IsMagic(const netip::Destination& d) {
  return d.IsName() && d.name() == kSeqPacketMagicAddress && d.port() == kSeqPacketMagicPort;
}

const Error& ErrFqdnUnsupported() {
  static const Error e("packetaddr: fqdn unsupported");
  return e;
}

Result<void> AppendAddr(std::vector<uint8_t>& out, const netip::Destination& to) {
  if (!to.IsIP()) return Fail(ErrFqdnUnsupported());
  return socksaddr::Append(out, to, kTypes);
}

Result<Parsed> ParseAddr(std::span<const uint8_t> in) {
  auto p = socksaddr::Parse(in, kTypes);
  if (!p) return Fail(p.error());
  if (!p->dst.IsIP()) return Fail(ErrFqdnUnsupported());
  return Parsed{p->dst.Unmap().ToAddrPort(), p->size};
}

net::PacketConnPtr NewConn(net::ConnPtr stream) { return std::make_shared<Conn>(std::move(stream)); }

}  // namespace zarvo::packetaddr
