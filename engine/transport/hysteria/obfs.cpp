#include "engine/transport/hysteria/obfs.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "engine/log/log.h"

namespace zarvo::hysteria {

namespace {

constexpr uint8_t kWeChatTail[7] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};

void XorWith(const std::vector<uint8_t>& key, const uint8_t* salt, net::ConstBytes in, uint8_t* out) {
  std::vector<uint8_t> seed(key.size() + kXPlusSalt);
  std::copy(key.begin(), key.end(), seed.begin());
  std::memcpy(seed.data() + key.size(), salt, kXPlusSalt);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(seed.data(), seed.size(), digest);
  for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] ^ digest[i % SHA256_DIGEST_LENGTH];
}

const Error& ErrTooLarge() {
  static const Error e("hysteria: packet too large for the obfuscation buffer");
  return e;
}

}  // namespace

size_t DummyObfuscator::Obfuscate(net::ConstBytes in, net::Bytes out) {
  const size_t n = std::min(in.size(), out.size());
  std::copy_n(in.begin(), n, out.begin());
  return n;
}

size_t DummyObfuscator::Deobfuscate(net::ConstBytes in, net::Bytes out) {
  if (out.size() < in.size()) return 0;
  std::copy(in.begin(), in.end(), out.begin());
  return in.size();
}

size_t XPlusObfuscator::Obfuscate(net::ConstBytes in, net::Bytes out) {
  if (out.size() < in.size() + kXPlusSalt) return 0;
  RAND_bytes(out.data(), int(kXPlusSalt));
  XorWith(Key, out.data(), in, out.data() + kXPlusSalt);
  return in.size() + kXPlusSalt;
}

size_t XPlusObfuscator::Deobfuscate(net::ConstBytes in, net::Bytes out) {
  if (in.size() <= kXPlusSalt || out.size() < in.size() - kXPlusSalt) return 0;
  XorWith(Key, in.data(), in.subspan(kXPlusSalt), out.data());
  return in.size() - kXPlusSalt;
}

size_t DeobfuscateWeChat(Obfuscator& obfs, net::ConstBytes packet, net::Bytes out) {
  if (packet.size() < kWeChatHeader + 1) return 0;
  return obfs.Deobfuscate(packet.subspan(kWeChatHeader), out);
}

ObfsConnBase::ObfsConnBase(net::PacketConnPtr orig, ObfuscatorPtr obfs)
    : orig_(std::move(orig)), obfs_(std::move(obfs)), rbuf_(kPacketBuffer), wbuf_(kPacketBuffer) {}

net::Task<Result<net::Datagram>> ObfsUDPConn::ReadFrom(net::Bytes buf) {
  auto held = co_await rmu_.Hold();
  if (!held) co_return Fail(errs::Canceled());
  for (;;) {
    auto d = co_await orig_->ReadFrom(rbuf_);
    if (!d) co_return Fail(d.error());
    if (d->size == 0) continue;
    const size_t n = obfs_->Deobfuscate(net::ConstBytes(rbuf_.data(), d->size), buf);
    if (n > 0) co_return net::Datagram{n, d->from};
  }
}

net::Task<Result<size_t>> ObfsUDPConn::WriteTo(net::ConstBytes buf, netip::Destination to) {
  if (buf.size() + kXPlusSalt > kPacketBuffer) co_return Fail(ErrTooLarge());
  auto held = co_await wmu_.Hold();
  if (!held) co_return Fail(errs::Canceled());
  const size_t n = obfs_->Obfuscate(buf, wbuf_);
  auto w = co_await orig_->WriteTo(net::ConstBytes(wbuf_.data(), n), std::move(to));
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

ObfsWeChatUDPConn::ObfsWeChatUDPConn(net::PacketConnPtr orig, ObfuscatorPtr obfs, uint32_t sn)
    : ObfsConnBase(std::move(orig), std::move(obfs)), sn_(sn) {
  log::Infoln("new wechat");
}

net::Task<Result<net::Datagram>> ObfsWeChatUDPConn::ReadFrom(net::Bytes buf) {
  auto held = co_await rmu_.Hold();
  if (!held) co_return Fail(errs::Canceled());
  for (;;) {
    auto d = co_await orig_->ReadFrom(rbuf_);
    if (!d) co_return Fail(d.error());
    // A packet shorter than the header ends the read, as the peer does.
    if (d->size < kWeChatHeader + 1) co_return net::Datagram{0, d->from};
    const size_t n = DeobfuscateWeChat(*obfs_, net::ConstBytes(rbuf_.data(), d->size), buf);
    if (n > 0) co_return net::Datagram{n, d->from};
  }
}

net::Task<Result<size_t>> ObfsWeChatUDPConn::WriteTo(net::ConstBytes buf, netip::Destination to) {
  if (buf.size() + kXPlusSalt + kWeChatHeader > kPacketBuffer) co_return Fail(ErrTooLarge());
  auto held = co_await wmu_.Hold();
  if (!held) co_return Fail(errs::Canceled());
  wbuf_[0] = 0xA1;
  wbuf_[1] = 0x08;
  const uint32_t sn = sn_++;
  for (int i = 0; i < 4; ++i) wbuf_[2 + i] = uint8_t(sn >> (24 - 8 * i));
  std::memcpy(wbuf_.data() + 6, kWeChatTail, sizeof kWeChatTail);
  const size_t n = obfs_->Obfuscate(buf, net::Bytes(wbuf_.data() + kWeChatHeader, kPacketBuffer - kWeChatHeader));
  auto w = co_await orig_->WriteTo(net::ConstBytes(wbuf_.data(), kWeChatHeader + n), std::move(to));
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

namespace {

bool ParsePort(std::string_view s, uint16_t* out) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > 65535) return false;
  *out = uint16_t(v);
  return true;
}

}  // namespace

Result<std::vector<uint16_t>> ParsePorts(std::string_view s) {
  std::vector<uint16_t> ports;
  size_t at = 0;
  for (;;) {
    const size_t comma = s.find(',', at);
    const std::string_view item = s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      uint16_t p = 0;
      if (!ParsePort(item, &p)) return Fail(Error("invalid port"));
      ports.push_back(p);
    } else {
      uint16_t a = 0, b = 0;
      const std::string_view hi = item.substr(dash + 1);
      if (hi.find('-') != std::string_view::npos || !ParsePort(item.substr(0, dash), &a) || !ParsePort(hi, &b))
        return Fail(Error("invalid port range"));
      if (a > b) std::swap(a, b);
      for (uint32_t p = a; p <= b; ++p) ports.push_back(uint16_t(p));
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (ports.empty()) return Fail(Error("invalid port"));
  return ports;
}

}  // namespace zarvo::hysteria
