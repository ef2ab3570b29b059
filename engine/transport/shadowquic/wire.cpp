#include "engine/transport/shadowquic/wire.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"

namespace zarvo::shadowquic {

namespace {

void PutU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void PutU64(std::vector<uint8_t>& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

net::Task<Result<void>> WriteBytes(net::ConnPtr w, std::vector<uint8_t> b) {
  auto write = w->Write(b);
  auto n = co_await std::move(write);
  if (!n) co_return Fail(n.error());
  co_return Result<void>{};
}

Error InvalidAddress(std::string_view text) { return text::Errorf("%w: %s", ErrInvalidAddress(), text); }

}  // namespace

const Error& ErrInvalidAddress() {
  static const Error e("shadowquic: invalid address");
  return e;
}
const Error& ErrPacketTooLarge() {
  static const Error e("shadowquic: packet too large");
  return e;
}
const Error& ErrInvalidBrutal() {
  static const Error e("shadowquic: invalid brutal negotiation");
  return e;
}
const Error& ErrBrutalVersion() {
  static const Error e("shadowquic: unsupported brutal negotiation version");
  return e;
}
const Error& ErrInvalidDatagram() {
  static const Error e("shadowquic: invalid datagram");
  return e;
}

Result<socks5::Addr> MetadataAddr(const constant::Metadata& m) {
  const std::string text = m.RemoteAddress();
  auto a = socks5::ParseAddr(text);
  if (a.empty()) return Fail(InvalidAddress(text));
  return a;
}

Result<socks5::Addr> AddrFromNetAddr(const netip::Destination& d) {
  if (!d.IsValid()) return Fail(ErrInvalidAddress());
  if (d.IsIP()) {
    auto a = socks5::ParseAddrToSocksAddr(d.ToAddrPort());
    if (a.empty()) return Fail(InvalidAddress(d.ToString()));
    return a;
  }
  const std::string text = d.ToString();
  auto a = socks5::ParseAddr(text);
  if (a.empty()) return Fail(InvalidAddress(text));
  return a;
}

netip::Destination AddrToNetAddr(socks5::AddrView a) {
  if (auto ip = socks5::AddrUDP(a)) return netip::Destination(*ip);
  if (auto d = socks5::AddrDestination(a)) return *d;
  return netip::Destination::Name(socks5::AddrString(a), 0);
}

socks5::Addr UnspecifiedAddr() { return socks5::Addr(std::vector<uint8_t>{0x01, 0, 0, 0, 0, 0, 0}); }

net::Task<Result<void>> WriteRequest(net::ConnPtr w, uint8_t command, socks5::Addr addr) {
  if (addr.empty()) co_return Fail(ErrInvalidAddress());
  auto cmd = WriteBytes(w, {command});
  if (auto r = co_await std::move(cmd); !r) co_return r;
  auto rest = WriteBytes(w, addr.bytes());
  co_return co_await std::move(rest);
}

net::Task<Result<void>> WriteUDPControl(net::ConnPtr w, socks5::Addr addr, uint16_t id) {
  if (addr.empty()) co_return Fail(ErrInvalidAddress());
  auto first = WriteBytes(w, addr.bytes());
  if (auto r = co_await std::move(first); !r) co_return r;
  std::vector<uint8_t> b;
  PutU16(b, id);
  auto second = WriteBytes(w, std::move(b));
  co_return co_await std::move(second);
}

net::Task<Result<UDPControl>> ReadUDPControl(net::ConnPtr r) {
  auto read = socks5::ReadAddr0(r);
  auto addr = co_await std::move(read);
  if (!addr) co_return Fail(addr.error());
  auto id = ReadUint16(r);
  auto got = co_await std::move(id);
  if (!got) co_return Fail(got.error());
  co_return UDPControl{std::move(*addr), *got};
}

Result<Datagram> ParseDatagram(std::span<const uint8_t> d) {
  if (d.size() < 2) return Fail(ErrInvalidDatagram());
  return Datagram{static_cast<uint16_t>(d[0] << 8 | d[1]), d.subspan(2)};
}

std::vector<uint8_t> BuildDatagram(uint16_t id, std::span<const uint8_t> payload) {
  std::vector<uint8_t> b;
  b.reserve(2 + payload.size());
  PutU16(b, id);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

net::Task<Result<void>> WritePacketStreamPayload(net::ConnPtr w, std::vector<uint8_t> payload) {
  if (payload.size() > kMaxStreamPayload) co_return Fail(ErrPacketTooLarge());
  std::vector<uint8_t> len;
  PutU16(len, static_cast<uint16_t>(payload.size()));
  auto first = WriteBytes(w, std::move(len));
  if (auto r = co_await std::move(first); !r) co_return r;
  if (payload.empty()) co_return Result<void>{};
  auto second = WriteBytes(w, std::move(payload));
  co_return co_await std::move(second);
}

net::Task<Result<uint16_t>> ReadUint16(net::ConnPtr r) {
  uint8_t b[2];
  auto read = net::ReadFull(r, b);
  if (auto got = co_await std::move(read); !got) co_return Fail(got.error());
  co_return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

net::Task<Result<uint64_t>> ReadExtensionOpcode(net::ConnPtr r) {
  uint8_t b[8];
  auto read = net::ReadFull(r, b);
  if (auto got = co_await std::move(read); !got) co_return Fail(got.error());
  co_return GetU64(b);
}

net::Task<Result<uint8_t>> ReadExtensionSubcommand(net::ConnPtr r) {
  uint8_t b[1];
  auto read = net::ReadFull(r, b);
  if (auto got = co_await std::move(read); !got) co_return Fail(got.error());
  co_return b[0];
}

std::vector<uint8_t> ConnStatsResult(uint64_t lost, uint64_t sent, uint16_t mtu, double rttMillis) {
  std::vector<uint8_t> b;
  b.reserve(kConnStatsResultLen);
  b.push_back(0x00);
  PutU32(b, 26);
  PutU64(b, lost);
  PutU64(b, sent);
  PutU64(b, std::bit_cast<uint64_t>(rttMillis));
  PutU16(b, mtu);
  return b;
}

net::Task<Result<void>> WriteExtensionConnStatsResult(net::ConnPtr w, uint64_t lost, uint64_t sent, uint16_t mtu,
                                                      double rttMillis) {
  return WriteBytes(std::move(w), ConnStatsResult(lost, sent, mtu, rttMillis));
}

net::Task<Result<void>> WriteExtensionErrorResult(net::ConnPtr w, uint8_t code, std::string message) {
  auto head = WriteBytes(w, {0x01, code});
  if (auto r = co_await std::move(head); !r) co_return r;
  if (code != 0xFF) co_return Result<void>{};
  std::vector<uint8_t> len;
  PutU32(len, static_cast<uint32_t>(message.size()));
  auto first = WriteBytes(w, std::move(len));
  if (auto r = co_await std::move(first); !r) co_return r;
  auto second = WriteBytes(w, std::vector<uint8_t>(message.begin(), message.end()));
  co_return co_await std::move(second);
}

std::vector<uint8_t> BrutalNegotiationRequest(uint64_t bandwidth) {
  std::vector<uint8_t> b;
  b.reserve(kBrutalRequestLen);
  b.push_back(kCmdExtension);
  PutU64(b, kOpBrutal);
  b.push_back(1);
  b.push_back(0);
  PutU16(b, 8);
  PutU64(b, bandwidth);
  return b;
}

std::vector<uint8_t> BrutalNegotiationResponse(uint64_t bandwidth, uint8_t flag) {
  std::vector<uint8_t> b;
  b.reserve(kBrutalResponseLen);
  b.push_back(1);
  b.push_back(flag);
  PutU16(b, 8);
  PutU64(b, bandwidth);
  return b;
}

net::Task<Result<void>> WriteBrutalNegotiationRequest(net::ConnPtr w, uint64_t bandwidth) {
  return WriteBytes(std::move(w), BrutalNegotiationRequest(bandwidth));
}

net::Task<Result<void>> WriteBrutalNegotiationResponse(net::ConnPtr w, uint64_t bandwidth, uint8_t flag) {
  return WriteBytes(std::move(w), BrutalNegotiationResponse(bandwidth, flag));
}

net::Task<Result<BrutalFrame>> ReadBrutalNegotiationFrame(net::ConnPtr r) {
  uint8_t head[4];
  auto read = net::ReadFull(r, head);
  if (auto got = co_await std::move(read); !got) co_return Fail(got.error());
  if (head[0] != 1) co_return Fail(ErrBrutalVersion());
  const size_t len = static_cast<size_t>(head[2] << 8 | head[3]);
  if (len < 8 || len > 64) co_return Fail(ErrInvalidBrutal());
  uint8_t payload[64];
  auto body = net::ReadFull(r, net::Bytes(payload, len));
  if (auto got = co_await std::move(body); !got) co_return Fail(got.error());
  co_return BrutalFrame{GetU64(payload), head[1]};
}

net::Task<Result<BrutalResponse>> ReadBrutalNegotiationResponse(net::ConnPtr r) {
  auto read = ReadBrutalNegotiationFrame(std::move(r));
  auto f = co_await std::move(read);
  if (!f) co_return Fail(f.error());
  co_return BrutalResponse{f->bandwidth, (f->flag & 1) != 0};
}

Result<uint32_t> ParseQUICVersion(std::string_view name) {
  std::string n = text::ToLower(text::TrimSpace(name));
  std::replace(n.begin(), n.end(), '_', '-');
  if (n == "1" || n == "v1" || n == "rfc9000" || n == "rfc-9000") return kQUICVersion1;
  if (n == "2" || n == "v2" || n == "rfc9369" || n == "rfc-9369") return kQUICVersion2;
  return Fail(text::Errorf("unsupported QUIC version %q (supported: v1, v2)", std::string(name)));
}

Result<std::vector<uint32_t>> ParseQUICVersions(const std::vector<std::string>& names) {
  std::vector<uint32_t> out;
  for (const auto& name : names) {
    auto v = ParseQUICVersion(name);
    if (!v) return Fail(v.error());
    if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(*v);
  }
  return out;
}

}  // namespace zarvo::shadowquic
