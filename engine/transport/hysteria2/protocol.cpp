#include "engine/transport/hysteria2/protocol.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include "engine/common/netip/netip.h"
#include "engine/common/text/format.h"
#include "lib/quic/wire.h"

namespace zarvo::hysteria2 {

namespace {

Error ShortBuffer() { return Error("short buffer"); }

std::string_view Header(const h3::Fields& f, std::string_view name) {
  for (const auto& x : f)
    if (x.name == name) return x.value;
  return {};
}

uint64_t ParseRate(std::string_view v) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

// A length-prefixed field: its varint, then that many bytes (at most max).
bool ReadField(quic::Reader& r, size_t max, const char* tooLong, std::string* out, Error* err) {
  uint64_t n = 0;
  if (!r.Varint(n)) {
    *err = ShortBuffer();
    return false;
  }
  if (n > max) {
    *err = Error(tooLong);
    return false;
  }
  quic::ConstBytes b;
  if (!r.Bytes(size_t(n), b)) {
    *err = ShortBuffer();
    return false;
  }
  if (out) out->assign(b.begin(), b.end());
  return true;
}

net::Task<Result<uint64_t>> ReadVarint(net::ConnPtr c) {
  uint8_t b[8];
  auto r = co_await net::ReadFull(c, net::Bytes(b, 1));
  if (!r) co_return Fail(r.error());
  const size_t len = size_t(1) << (b[0] >> 6);
  if (len > 1) {
    auto rest = co_await net::ReadFull(c, net::Bytes(b + 1, len - 1));
    if (!rest) co_return Fail(rest.error());
  }
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | b[i];
  co_return v;
}

net::Task<Result<std::string>> ReadField(net::ConnPtr c, size_t max, const char* tooLong) {
  auto n = co_await ReadVarint(c);
  if (!n) co_return Fail(n.error());
  if (*n > max) co_return Fail(Error(tooLong));
  std::string s(size_t(*n), '\0');
  if (!s.empty()) {
    auto r = co_await net::ReadFull(c, net::Bytes(reinterpret_cast<uint8_t*>(s.data()), s.size()));
    if (!r) co_return Fail(r.error());
  }
  co_return s;
}

void PutField(quic::Writer& w, std::string_view s) {
  w.Varint(s.size());
  w.Bytes(quic::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

RandomSource SystemRandom() {
  return [] {
    uint64_t v = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
    return v;
  };
}

std::string Padding(const RandomSource& random, size_t min, size_t max) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const size_t n = max > min ? min + size_t(random() % (max - min)) : min;
  std::string s(n, 'a');
  uint64_t bits = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) bits = random();
    s[i] = kChars[(bits >> ((i % 8) * 8) & 0xff) % kChars.size()];
  }
  return s;
}

h3::Request MakeAuthRequest(const AuthRequest& a, std::string padding) {
  h3::Request r;
  r.method = "POST";
  r.scheme = "https";
  r.authority = std::string(kAuthHost);
  r.path = std::string(kAuthPath);
  r.headers = {{std::string(kHeaderAuth), a.Auth},
               {std::string(kHeaderCCRX), std::to_string(a.Rx)},
               {std::string(kHeaderPadding), std::move(padding)}};
  return r;
}

std::optional<AuthRequest> ParseAuthRequest(const h3::Request& r) {
  if (r.method != "POST" || r.authority != kAuthHost || r.path != kAuthPath) return std::nullopt;
  AuthRequest a;
  a.Auth = std::string(Header(r.headers, kHeaderAuth));
  a.Rx = ParseRate(Header(r.headers, kHeaderCCRX));
  return a;
}

h3::Response MakeAuthResponse(const AuthResponse& a, std::string padding) {
  h3::Response r;
  r.status = kStatusAuthOK;
  r.headers = {{std::string(kHeaderUDP), a.UDPEnabled ? "true" : "false"},
               {std::string(kHeaderCCRX), a.RxAuto ? std::string("auto") : std::to_string(a.Rx)},
               {std::string(kHeaderPadding), std::move(padding)}};
  return r;
}

Result<AuthResponse> ParseAuthResponse(const h3::Response& r) {
  if (r.status != kStatusAuthOK) return Fail(text::Errorf("authentication failed, status code: %d", r.status));
  AuthResponse a;
  a.UDPEnabled = Header(r.headers, kHeaderUDP) == "true";
  const auto rx = Header(r.headers, kHeaderCCRX);
  if (rx == "auto")
    a.RxAuto = true;
  else
    a.Rx = ParseRate(rx);
  return a;
}

std::vector<uint8_t> EncodeTCPRequest(std::string_view addr, std::string_view padding) {
  std::vector<uint8_t> out;
  out.reserve(16 + addr.size() + padding.size());
  quic::Writer w(out);
  w.Varint(kFrameTypeTCPRequest);
  PutField(w, addr);
  PutField(w, padding);
  return out;
}

std::vector<uint8_t> EncodeTCPResponse(const TCPResponse& r, std::string_view padding) {
  std::vector<uint8_t> out;
  out.reserve(16 + r.Message.size() + padding.size());
  quic::Writer w(out);
  w.U8(r.OK ? 0 : 1);
  PutField(w, r.Message);
  PutField(w, padding);
  return out;
}

Result<TCPRequest> ParseTCPRequest(std::span<const uint8_t> b, size_t* used) {
  quic::Reader r(b);
  TCPRequest req;
  Error err("");
  if (!ReadField(r, kMaxAddressLength, "invalid address length", &req.Addr, &err)) return Fail(err);
  if (!ReadField(r, kMaxPaddingLength, "invalid padding length", nullptr, &err)) return Fail(err);
  if (used) *used = r.Pos();
  return req;
}

Result<TCPResponse> ParseTCPResponse(std::span<const uint8_t> b, size_t* used) {
  quic::Reader r(b);
  TCPResponse resp;
  uint8_t status = 0;
  if (!r.U8(status)) return Fail(ShortBuffer());
  resp.OK = status == 0;
  Error err("");
  if (!ReadField(r, kMaxMessageLength, "invalid message length", &resp.Message, &err)) return Fail(err);
  if (!ReadField(r, kMaxPaddingLength, "invalid padding length", nullptr, &err)) return Fail(err);
  if (used) *used = r.Pos();
  return resp;
}

net::Task<Result<TCPRequest>> ReadTCPRequest(net::ConnPtr c) {
  auto addr = co_await ReadField(c, kMaxAddressLength, "invalid address length");
  if (!addr) co_return Fail(addr.error());
  auto pad = co_await ReadField(c, kMaxPaddingLength, "invalid padding length");
  if (!pad) co_return Fail(pad.error());
  co_return TCPRequest{std::move(*addr)};
}

net::Task<Result<TCPResponse>> ReadTCPResponse(net::ConnPtr c) {
  uint8_t status = 0;
  auto s = co_await net::ReadFull(c, net::Bytes(&status, 1));
  if (!s) co_return Fail(s.error());
  auto msg = co_await ReadField(c, kMaxMessageLength, "invalid message length");
  if (!msg) co_return Fail(msg.error());
  auto pad = co_await ReadField(c, kMaxPaddingLength, "invalid padding length");
  if (!pad) co_return Fail(pad.error());
  co_return TCPResponse{status == 0, std::move(*msg)};
}

bool ValidAddress(std::string_view addr) {
  auto hp = netip::SplitHostPort(addr);
  if (!hp || hp->host.empty() || hp->port.empty()) return false;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  return ec == std::errc() && p == hp->port.data() + hp->port.size() && port <= 65535;
}

size_t UDPMessage::HeaderSize() const { return kUdpMessageFixed + quic::VarintLen(Addr.size()) + Addr.size(); }

std::vector<uint8_t> EncodeUDPMessage(const UDPMessage& m) {
  std::vector<uint8_t> out;
  out.reserve(m.Size());
  quic::Writer w(out);
  w.U32(m.SessionID);
  w.U16(m.PacketID);
  w.U8(m.FragID);
  w.U8(m.FragCount);
  PutField(w, m.Addr);
  w.Bytes(m.Data);
  return out;
}

Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> b) {
  quic::Reader r(b);
  UDPMessage m;
  if (!r.U32(m.SessionID) || !r.U16(m.PacketID) || !r.U8(m.FragID) || !r.U8(m.FragCount))
    return Fail(ShortBuffer());
  Error err("");
  if (!ReadField(r, kMaxAddressLength, "invalid address length", &m.Addr, &err)) return Fail(err);
  const auto rest = r.Rest();
  m.Data.assign(rest.begin(), rest.end());
  return m;
}

Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t maxSize, uint16_t packetID) {
  if (m.Size() <= maxSize) return std::vector<UDPMessage>{m};
  const size_t head = m.HeaderSize();
  if (maxSize <= head) return Fail(Error("udp message header too large for datagram"));
  const size_t room = maxSize - head;
  const size_t count = (m.Data.size() + room - 1) / room;
  if (count > 255) return Fail(Error("udp message too large"));
  std::vector<UDPMessage> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.SessionID = m.SessionID;
    f.PacketID = packetID;
    f.FragID = uint8_t(i);
    f.FragCount = uint8_t(count);
    f.Addr = m.Addr;
    const size_t from = i * room, n = std::min(room, m.Data.size() - from);
    f.Data.assign(m.Data.begin() + ptrdiff_t(from), m.Data.begin() + ptrdiff_t(from + n));
    out.push_back(std::move(f));
  }
  return out;
}

void Defragger::Reset() {
  frags_.clear();
  count_ = size_ = 0;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  if (m.PacketID != packetID_ || frags_.size() != m.FragCount) {
    Reset();
    packetID_ = m.PacketID;
    frags_.resize(m.FragCount);
  }
  auto& slot = frags_[m.FragID];
  if (slot) return std::nullopt;  // a repeat
  size_ += m.Data.size();
  if (size_ > kMaxUdpPacket) {
    Reset();
    return std::nullopt;
  }
  slot = std::move(m);
  if (++count_ < frags_.size()) return std::nullopt;
  UDPMessage whole = std::move(*frags_[0]);
  whole.FragID = 0;
  whole.FragCount = 1;
  whole.Data.reserve(size_);
  for (size_t i = 1; i < frags_.size(); ++i) whole.Data.insert(whole.Data.end(), frags_[i]->Data.begin(), frags_[i]->Data.end());
  Reset();
  return whole;
}

}  // namespace zarvo::hysteria2
