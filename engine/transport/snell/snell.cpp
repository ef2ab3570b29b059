#include "engine/transport/snell/snell.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "engine/transport/snell/v4.h"
#include "engine/transport/snell/v6.h"
#include "engine/transport/socks5/socks5.h"
#include "lib/crypto/aeads.h"

namespace zarvo::snell {

namespace {

// Versions below 4: the chunk stream with Argon2id session keys.
class ChunkCipher final : public shadowaead::Cipher {
 public:
  ChunkCipher(std::string psk, size_t keySize) : psk_(std::move(psk)), keySize_(keySize) {}
  Result<std::unique_ptr<crypto::Aead>> Decrypter(ConstBytes salt) const override { return Make(salt); }
  Result<std::unique_ptr<crypto::Aead>> Encrypter(ConstBytes salt) const override { return Make(salt); }
  size_t KeySize() const override { return keySize_; }
  size_t SaltSize() const override { return kSaltSize; }

 private:
  Result<std::unique_ptr<crypto::Aead>> Make(ConstBytes salt) const {
    auto key = DeriveKey({reinterpret_cast<const uint8_t*>(psk_.data()), psk_.size()}, salt);
    if (!key) return Fail(key.error());
    ConstBytes k(key->data(), keySize_);
    if (keySize_ == 32) return crypto::NewChaCha20Poly1305(k);
    return crypto::NewAesGcm(k);
  }
  std::string psk_;
  size_t keySize_;
};

const Error& ErrCommandNotSupport() {
  static const Error e("command not support");
  return e;
}

}  // namespace

Result<std::array<uint8_t, 32>> DeriveKey(ConstBytes psk, ConstBytes salt) {
  static_assert(crypto_pwhash_SALTBYTES == kSaltSize);
  if (salt.size() != kSaltSize) return Fail(Error("snell: salt must be 16 bytes"));
  if (sodium_init() < 0) return Fail(Error("snell: libsodium unavailable"));
  std::array<uint8_t, 32> out{};
  // sodium wants a char pointer; an empty psk still needs a valid one.
  static const char kEmpty = 0;
  const char* pw = psk.empty() ? &kEmpty : reinterpret_cast<const char*>(psk.data());
  if (crypto_pwhash(out.data(), out.size(), pw, psk.size(), salt.data(), 3, 8192,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    return Fail(Error("snell: argon2id failed"));
  return out;
}

shadowaead::CipherPtr NewCipher(std::string psk, int version) {
  return std::make_shared<ChunkCipher>(std::move(psk), version == 1 ? 32 : 16);
}

// ---- Snell ----

Task<Result<void>> Snell::ReadReply() {
  if (reply_.load()) co_return Result<void>{};
  uint8_t b[1];
  auto n = co_await conn_->Read(b);
  if (!n) co_return Fail(n.error());
  reply_.store(true);
  if (b[0] == kReplyTunnel) co_return Result<void>{};
  if (b[0] != kReplyError) co_return Fail(ErrCommandNotSupport());
  uint8_t head[2];
  if (auto r = co_await net::ReadFull(conn_, head); !r) co_return Fail(r.error());
  std::string msg(head[1], '\0');
  if (!msg.empty()) {
    Bytes m(reinterpret_cast<uint8_t*>(msg.data()), msg.size());
    if (auto r = co_await net::ReadFull(conn_, m); !r) co_return Fail(r.error());
  }
  co_return Fail(Error(fmt::format("server reported code: {}, message: {}", head[0], msg)));
}

Task<Result<size_t>> Snell::Read(Bytes p) {
  if (!reply_.load())
    if (auto r = co_await ReadReply(); !r) co_return Fail(r.error());
  co_return co_await conn_->Read(p);
}

Task<Result<size_t>> Snell::Write(ConstBytes p) { return conn_->Write(p); }

Task<Result<size_t>> Snell::WritePacketFrame(ConstBytes packet) {
  if (auto* w = dynamic_cast<PacketFrameWriter*>(conn_.get())) return w->WritePacketFrame(packet);
  return conn_->Write(packet);
}

SnellPtr StreamConn(net::ConnPtr c, std::string psk, int version) {
  if (version >= 6) return std::make_shared<Snell>(NewV6Conn(std::move(c), std::move(psk), V6Mode::kDefault));
  if (version >= 4) return std::make_shared<Snell>(std::make_shared<V4Conn>(std::move(c), std::move(psk)));
  return std::make_shared<Snell>(
      std::make_shared<ChunkConn>(std::move(c), NewCipher(std::move(psk), version)));
}

// ---- request headers ----

Task<Result<void>> WriteHeaderWithReuse(net::ConnPtr c, std::string host, uint16_t port, int version,
                                        bool reuse) {
  // A longer host would wrap its one-byte length and corrupt the request.
  if (host.size() > 255) co_return Fail(Error(fmt::format("snell host too long: {}", host.size())));
  std::vector<uint8_t> b;
  b.reserve(6 + host.size());
  b.push_back(kVersion);
  b.push_back(version == 2 || reuse ? kCommandConnectV2 : kCommandConnect);
  b.push_back(0);  // no client id
  b.push_back(static_cast<uint8_t>(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  auto w = co_await c->Write(b);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> WriteUDPHeader(net::ConnPtr c, int version) {
  if (version < 3) co_return Fail(Error("unsupport UDP version"));
  static constexpr uint8_t kHeader[] = {kVersion, kCommandUDP, 0};
  auto w = co_await c->Write(kHeader);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// ---- UDP packets ----

namespace {

Task<Result<size_t>> WriteFrame(net::ConnPtr w, std::vector<uint8_t> pkt) {
  if (auto* f = dynamic_cast<PacketFrameWriter*>(w.get())) co_return co_await f->WritePacketFrame(pkt);
  co_return co_await w->Write(pkt);
}

}  // namespace

Task<Result<size_t>> WritePacket(net::ConnPtr w, std::vector<uint8_t> addr, ConstBytes payload) {
  size_t header = 16384;
  if (!addr.empty()) {
    switch (addr[0]) {
      case 1:
        header = 9;
        break;
      case 4:
        header = 21;
        break;
      case 3:
        header = addr.size() > 1 ? 4 + size_t(addr[1]) : 16384;
        break;
      default:
        break;
    }
  }
  if (header >= kMaxPacketSize) co_return Fail(Error("snell UDP address too large"));
  if (payload.size() > kMaxPacketSize - header) co_return Fail(Error("snell UDP payload too large"));
  std::vector<uint8_t> pkt;
  pkt.reserve(header + payload.size());
  pkt.push_back(1);
  const Error invalid("snell UDP address invalid");
  switch (addr[0]) {
    case 1:
      if (addr.size() < 7) co_return Fail(invalid);
      pkt.insert(pkt.end(), {0, 4});
      pkt.insert(pkt.end(), addr.begin() + 1, addr.begin() + 7);
      break;
    case 4:
      if (addr.size() < 19) co_return Fail(invalid);
      pkt.insert(pkt.end(), {0, 6});
      pkt.insert(pkt.end(), addr.begin() + 1, addr.begin() + 19);
      break;
    default: {  // 3
      const size_t n = addr[1];
      if (addr.size() < n + 4) co_return Fail(invalid);
      pkt.insert(pkt.end(), addr.begin() + 1, addr.begin() + 4 + static_cast<std::ptrdiff_t>(n));
      break;
    }
  }
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  auto r = co_await WriteFrame(std::move(w), std::move(pkt));
  if (!r) co_return Fail(r.error());
  co_return payload.size();
}

Task<Result<size_t>> WritePacketResponse(net::ConnPtr w, netip::AddrPort src, ConstBytes payload) {
  std::vector<uint8_t> pkt;
  const netip::Addr a = src.addr().Unmap();
  if (a.Is4()) {
    pkt.push_back(4);
    auto b = a.As4();
    pkt.insert(pkt.end(), b.begin(), b.end());
  } else if (a.Is6()) {
    pkt.push_back(6);
    const auto& b = a.As16();
    pkt.insert(pkt.end(), b.begin(), b.end());
  } else {
    co_return Fail(Error("snell UDP response address invalid"));
  }
  pkt.push_back(static_cast<uint8_t>(src.port() >> 8));
  pkt.push_back(static_cast<uint8_t>(src.port()));
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  auto r = co_await WriteFrame(std::move(w), std::move(pkt));
  if (!r) co_return Fail(r.error());
  co_return payload.size();
}

Result<UDPRequest> ParseUDPRequest(ConstBytes p) {
  if (p.size() < 2 || p[0] != 1) return Fail(Error("snell invalid UDP request"));
  UDPRequest r;
  const size_t n = p[1];
  if (n > 0) {
    if (p.size() <= n + 4) return Fail(Error("snell invalid UDP domain request"));
    r.host.assign(reinterpret_cast<const char*>(p.data()) + 2, n);
    r.port = static_cast<uint16_t>(p[n + 2] << 8 | p[n + 3]);
    r.payload = p.subspan(n + 4);
    return r;
  }
  if (p.size() < 3) return Fail(Error("snell invalid UDP IP request"));
  if (p[2] == 4) {
    if (p.size() < 9) return Fail(Error("snell invalid UDP IPv4 request"));
    r.ip = netip::Addr::V4({p[3], p[4], p[5], p[6]});
    r.port = static_cast<uint16_t>(p[7] << 8 | p[8]);
    r.payload = p.subspan(9);
    return r;
  }
  if (p[2] == 6) {
    if (p.size() < 21) return Fail(Error("snell invalid UDP IPv6 request"));
    std::array<uint8_t, 16> b;
    std::copy_n(p.begin() + 3, 16, b.begin());
    r.ip = netip::Addr::V6(b).Unmap();
    r.port = static_cast<uint16_t>(p[19] << 8 | p[20]);
    r.payload = p.subspan(21);
    return r;
  }
  return Fail(Error("snell invalid UDP address type"));
}

Result<Packet> DecodePacket(ConstBytes p, Bytes buf) {
  const Error shortErr("insufficient UDP length");
  if (p.empty()) return Fail(shortErr);
  Packet out;
  size_t off;
  if (p[0] == 4) {
    if (p.size() < 7) return Fail(shortErr);
    out.from =
        netip::AddrPort(netip::Addr::V4({p[1], p[2], p[3], p[4]}), static_cast<uint16_t>(p[5] << 8 | p[6]));
    off = 7;
  } else if (p[0] == 6) {
    if (p.size() < 19) return Fail(shortErr);
    std::array<uint8_t, 16> b;
    std::copy_n(p.begin() + 1, 16, b.begin());
    out.from = netip::AddrPort(netip::Addr::V6(b), static_cast<uint16_t>(p[17] << 8 | p[18]));
    off = 19;
  } else {
    return Fail(Error("ip version invalid"));
  }
  out.n = std::min(buf.size(), p.size() - off);
  std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(off), out.n, buf.begin());
  return out;
}

Task<Result<Packet>> ReadPacket(net::ConnPtr r, Bytes buf) {
  // Every framing hands out at most one chunk, frame or record per read,
  // and each carries exactly one packet: a buffer for the largest record
  // reads it whole, whatever the caller's buffer holds.
  std::vector<uint8_t> pkt(kMaxV6Payload);
  auto n = co_await r->Read(pkt);
  if (!n) co_return Fail(n.error());
  co_return DecodePacket(ConstBytes(pkt.data(), *n), buf);
}

Task<Result<net::Datagram>> PacketConn::ReadFrom(Bytes buf) {
  auto hold = co_await rMux_.Hold();
  auto p = co_await ReadPacket(c_, buf);
  if (!p) co_return Fail(p.error());
  co_return net::Datagram{p->n, netip::Destination(p->from)};
}

Task<Result<size_t>> PacketConn::WriteTo(ConstBytes buf, netip::Destination to) {
  auto hold = co_await wMux_.Hold();
  auto addr = socks5::AddrFromDestination(to);
  co_return co_await WritePacket(c_, addr.bytes(), buf);
}

}  // namespace zarvo::snell
