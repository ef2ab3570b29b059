/*
 * Builds and parses the CONNECT request, the Basic credential, the 16-byte address and the UDP
 * framing. A writer makes the header for its direction and hands it with the payload to
 * WriteFramed; a reader takes the fixed header, checks the length and leaves the rest to
 * ReadPayload. Datagrams follow each other on the stream with no marker between them, so each read
 * has to consume exactly one, and a reader that cannot do so closes the connection. Nothing is
 * remembered between calls.
 */
#include "engine/transport/trusttunnel/wire/wire.h"

#include <algorithm>

#include "engine/common/text/encoding.h"
#include "engine/component/auth/auth.h"
#include "engine/constant/version.h"

namespace zarvo::trusttunnel::wire {

namespace {

constexpr std::string_view kBasic = "Basic ";

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Address and port in the 16 + 2 bytes at p.
void PutAddrPort(uint8_t* p, const netip::Destination& d) {
  // A name has no address to place here, so both writers refuse one with IsIP before they build a
  // header.
  auto ip = buildPaddingIP(d.addr());
  std::copy(ip.begin(), ip.end(), p);
  PutU16(p + 16, d.port());
}

netip::AddrPort GetAddrPort(const uint8_t* p) {
  return netip::AddrPort(parse16BytesIP(std::span<const uint8_t, 16>(p, 16)), GetU16(p + 16));
}

// Cut to 255 bytes because the name's length travels in a single byte.
std::string_view AppName() { return constant::kEngineName.substr(0, kMaxAppNameLen); }

// Writes header and payload: in place with one write when the payload has
// the header's room in front of it, else two writes.
net::Task<Result<void>> WriteFramed(net::ConnPtr c, buf::Buffer payload, std::vector<uint8_t> header) {
  // Room exactly as long as the header is enough. ExtendHeader then takes that room into the
  // payload, so header and payload lie in one run of bytes.
  if (payload.Start() >= header.size()) {
    auto room = payload.ExtendHeader(header.size());
    std::copy(header.begin(), header.end(), room.begin());
    auto one = c->Write(payload.Bytes());
    auto w = co_await std::move(one);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  auto first = c->Write(header);
  auto wh = co_await std::move(first);
  if (!wh) co_return Fail(wh.error());
  auto second = c->Write(payload.Bytes());
  auto wp = co_await std::move(second);
  if (!wp) co_return Fail(wp.error());
  co_return Result<void>{};
}

Error InvalidLength(uint32_t length) { return Errorf("invalid udp length: {}", length); }

// Reads n payload bytes into b's free space, or closes c when they do not
// fit (the rest of the datagram would be read as the next header).
net::Task<Result<void>> ReadPayload(net::ConnPtr c, buf::Buffer* b, size_t n) {
  // Checked before any byte is stored, so a claimed size of nearly 4 GiB is refused at once and b
  // keeps its contents.
  if (n > b->FreeLen()) {
    c->Close();
    co_return Fail(buf::ErrShortBuffer());
  }
  auto room = b->FreeBytes().first(n);
  auto read = net::ReadFull(c, room);
  auto r = co_await std::move(read);
  if (!r) co_return Fail(r.error());
  // Only a complete read counts: when the stream ends early, b keeps its old length.
  b->Extend(n);
  co_return Result<void>{};
}

}  // namespace

std::string EngineUserAgent(std::string_view engineVersion) {
  std::string ua = "windows ";
  ua += constant::kEngineName;
  ua += '/';
  ua += engineVersion;
  return ua;
}

// A colon in user does not survive the way back: "a:b" with "c" is parsed as "a" with "b:c".
std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string cred(user);
  cred += ':';
  cred += password;
  std::string v(kBasic);
  v += text::StdEncoding.EncodeToString(cred);
  return v;
}

ConnectRequest BuildConnectRequest(Flow flow, std::string_view server, const netip::Destination& target,
                                   std::string_view userAgent, std::string_view user, std::string_view password) {
  ConnectRequest r;
  r.Method = "CONNECT";
  r.URL = "https://";
  r.URL += server;
  switch (flow) {
    case Flow::kTCP:
      r.Host = target.ToString();
      r.Headers.emplace_back("User-Agent", std::string(userAgent));
      break;
    case Flow::kUDP:
      r.Host = kUDPHost;
      r.Headers.emplace_back("User-Agent", std::string(kUDPUserAgent));
      break;
    case Flow::kCheck:
      r.Host = kCheckHost;
      r.Headers.emplace_back("User-Agent", std::string(kCheckUserAgent));
      break;
  }
  r.Headers.emplace_back("Proxy-Authorization", BasicAuth(user, password));
  return r;
}

std::optional<Credential> parseBasicAuth(std::string_view value) {
  // The word and its blank alone, six bytes, pass here and fail below for want of a colon.
  if (value.size() <= 5 || value.size() < kBasic.size()) return std::nullopt;
  // ASCII letters only, whatever the locale; the blank after the word has to match as it is.
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  for (size_t i = 0; i < kBasic.size(); ++i)
    if (lower(value[i]) != lower(kBasic[i])) return std::nullopt;
  auto decoded = text::StdEncoding.DecodeString(value.substr(kBasic.size()));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Either part may be empty: ":p" gives an empty user.
  return Credential{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::optional<std::string> Verify(const auth::Authenticator* users, std::string_view value) {
  if (users == nullptr) return std::nullopt;
  auto cred = parseBasicAuth(value);
  if (!cred || !users->Verify(cred->User, cred->Password)) return std::nullopt;
  return std::move(cred->User);
}

std::array<uint8_t, 16> buildPaddingIP(const netip::Addr& addr) {
  // An address that is neither kind leaves 16 zeros, which read back as 0.0.0.0.
  std::array<uint8_t, 16> out{};
  if (addr.Is4()) {
    auto v4 = addr.As4();
    std::copy(v4.begin(), v4.end(), out.begin() + 12);
  } else if (addr.Is6()) {
    out = addr.As16();
  }
  return out;
}

netip::Addr parse16BytesIP(std::span<const uint8_t, 16> b) {
  const bool zero12 = std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; });
  // ::1 also starts with 12 zeros and is the one value taken out of the IPv4 rule, so those bytes
  // never read as 0.0.0.1.
  const bool loop6 = zero12 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
  if (zero12 && !loop6) return netip::Addr::V4({b[12], b[13], b[14], b[15]});
  std::array<uint8_t, 16> a;
  std::copy(b.begin(), b.end(), a.begin());
  return netip::Addr::V6(a);
}

const Error& ErrOnlySupportIP() {
  static const Error e("only support IP");
  return e;
}

namespace {

// Layout: length at 0, source at 4, destination at 22, name length at 40, name from 41.
std::vector<uint8_t> ClientHeader(const netip::Destination& dst, size_t payloadLen) {
  const std::string_view name = AppName();
  std::vector<uint8_t> h(kClientHeaderLen + name.size());  // the source half stays zero
  PutU32(h.data(), static_cast<uint32_t>(h.size() - 4 + payloadLen));
  PutAddrPort(h.data() + 22, dst);
  h[40] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), h.begin() + kClientHeaderLen);
  return h;
}

// Same offsets up to byte 39, but no name, so the payload starts at 40.
std::vector<uint8_t> ServerHeader(const netip::Destination& src, size_t payloadLen) {
  std::vector<uint8_t> h(kServerHeaderLen);  // the destination half stays zero
  PutU32(h.data(), static_cast<uint32_t>(h.size() - 4 + payloadLen));
  PutAddrPort(h.data() + 4, src);
  return h;
}

}  // namespace

net::Task<Result<void>> WritePacketToServer(net::ConnPtr c, buf::Buffer payload, netip::Destination dst) {
  // Refused before anything is written, so the stream stays in step for the next datagram.
  if (!dst.IsIP()) co_return Fail(ErrOnlySupportIP());
  auto header = ClientHeader(dst, payload.Len());
  auto w = WriteFramed(std::move(c), std::move(payload), std::move(header));
  co_return co_await std::move(w);
}

net::Task<Result<void>> WritePacketToClient(net::ConnPtr c, buf::Buffer payload, netip::Destination src) {
  if (!src.IsIP()) co_return Fail(ErrOnlySupportIP());
  auto header = ServerHeader(src, payload.Len());
  auto w = WriteFramed(std::move(c), std::move(payload), std::move(header));
  co_return co_await std::move(w);
}

net::Task<Result<netip::AddrPort>> ReadPacketFromServer(net::ConnPtr c, buf::Buffer* b) {
  std::array<uint8_t, kServerHeaderLen> h;
  auto read = net::ReadFull(c, h);
  auto r = co_await std::move(read);
  if (!r) co_return Fail(r.error());
  const uint32_t length = GetU32(h.data());
  const netip::AddrPort src = GetAddrPort(h.data() + 4);
  // A length of 36 is a valid empty datagram. The test also keeps the unsigned subtraction below
  // from wrapping.
  if (length < kServerHeaderLen - 4) {
    c->Close();
    co_return Fail(InvalidLength(length));
  }
  auto payload = ReadPayload(c, b, length - (kServerHeaderLen - 4));
  auto p = co_await std::move(payload);
  if (!p) co_return Fail(p.error());
  co_return src;
}

net::Task<Result<netip::AddrPort>> ReadPacketFromClient(net::ConnPtr c, buf::Buffer* b) {
  // Sized for the longest name one byte can announce, so the name read below stays inside h.
  std::array<uint8_t, kClientHeaderLen + kMaxAppNameLen> h;
  auto fixed = std::span<uint8_t>(h).first(kClientHeaderLen);
  auto read = net::ReadFull(c, fixed);
  auto r = co_await std::move(read);
  if (!r) co_return Fail(r.error());
  const uint32_t length = GetU32(h.data());
  const netip::AddrPort dst = GetAddrPort(h.data() + 22);
  const size_t nameLen = h[40];
  // Checked before the subtraction: a length below the name's would wrap.
  if (length < nameLen + (kClientHeaderLen - 4)) {
    c->Close();
    co_return Fail(InvalidLength(length));
  }
  // The name is read only to get past it, as the payload follows it directly. A length of 0 gives
  // an empty span.
  auto name = std::span<uint8_t>(h).subspan(kClientHeaderLen, nameLen);
  auto skip = net::ReadFull(c, name);
  auto rn = co_await std::move(skip);
  if (!rn) co_return Fail(rn.error());
  // A length of 51 with a 6-byte name leaves 51 - 6 - 37 = 8 bytes of payload.
  auto payload = ReadPayload(c, b, length - nameLen - (kClientHeaderLen - 4));
  auto p = co_await std::move(payload);
  if (!p) co_return Fail(p.error());
  co_return dst;
}

}  // namespace zarvo::trusttunnel::wire
