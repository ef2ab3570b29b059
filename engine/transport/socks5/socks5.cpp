#include "engine/transport/socks5/socks5.h"

#include <array>


namespace zarvo::socks5 {

namespace {

const Error& ErrShortBuffer() {
  static const Error e("short buffer");
  return e;
}

void PutPort(std::vector<uint8_t>& b, uint16_t port) {
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
}

uint16_t PortAt(AddrView a, size_t i) { return static_cast<uint16_t>(a[i] << 8 | a[i + 1]); }

Task<Result<void>> WriteAll(net::ConnPtr c, std::span<const uint8_t> b) {
  auto r = co_await c->Write(b);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

}  // namespace

const Error& ErrCommandNotSupported() {
  static const Error e = Error::WithPayload("SOCKS error: 7", ReplyCode{7});
  return e;
}

const Error& ErrAddressNotSupported() {
  static const Error e = Error::WithPayload("SOCKS error: 8", ReplyCode{8});
  return e;
}

Error ReplyError(uint8_t code) {
  if (code == 7) return ErrCommandNotSupported();
  if (code == 8) return ErrAddressNotSupported();
  return Error::WithPayload(fmt::format("SOCKS error: {}", code), ReplyCode{code});
}

const Error& ErrAuth() {
  static const Error e("auth failed");
  return e;
}

Addr AddrFromDestination(const netip::Destination& d) {
  std::vector<uint8_t> b;
  if (d.IsIP()) {
    const netip::Addr& ip = d.addr();
    if (ip.Is4() || ip.Is4In6()) {
      b.reserve(7);
      b.push_back(kAtypIPv4);
      auto v4 = ip.Unmap().As4();
      b.insert(b.end(), v4.begin(), v4.end());
    } else {
      b.reserve(19);
      b.push_back(kAtypIPv6);
      auto v6 = ip.As16();
      b.insert(b.end(), v6.begin(), v6.end());
    }
  } else {
    const std::string& name = d.name();
    if (name.size() > 255) return {};
    b.reserve(name.size() + 4);
    b.push_back(kAtypDomainName);
    b.push_back(static_cast<uint8_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
  }
  PutPort(b, d.port());
  return Addr(std::move(b));
}

std::optional<netip::Destination> AddrDestination(AddrView a) {
  if (a.empty()) return std::nullopt;
  switch (a[0]) {
    case kAtypIPv4:
      if (a.size() < 7) return std::nullopt;
      return netip::Destination(netip::Addr::V4({a[1], a[2], a[3], a[4]}), PortAt(a, 5));
    case kAtypDomainName: {
      if (a.size() < 2 || a.size() < size_t{a[1]} + 4) return std::nullopt;
      size_t n = a[1];
      return netip::Destination::Name(std::string(reinterpret_cast<const char*>(a.data() + 2), n), PortAt(a, 2 + n));
    }
    case kAtypIPv6: {
      if (a.size() < 19) return std::nullopt;
      std::array<uint8_t, 16> b{};
      std::copy_n(a.begin() + 1, 16, b.begin());
      return netip::Destination(netip::Addr::V6(b), PortAt(a, 17));
    }
    default:
      return std::nullopt;
  }
}

std::string AddrString(AddrView a) {
  auto d = AddrDestination(a);
  if (!d) return ":";
  // An IPv4-mapped address prints in dotted form, without brackets.
  return d->Unmap().ToString();
}

std::optional<netip::AddrPort> AddrUDP(AddrView a) {
  auto d = AddrDestination(a);
  if (!d || !d->IsIP()) return std::nullopt;
  return d->ToAddrPort();
}

std::string Addr::String() const { return AddrString(b_); }
std::optional<netip::AddrPort> Addr::UDPAddr() const { return AddrUDP(b_); }
std::optional<netip::Destination> Addr::Destination() const { return AddrDestination(b_); }

Task<Result<uint8_t>> ReadByte(net::ConnPtr r) {
  std::array<uint8_t, 1> b{};
  if (auto res = co_await net::ReadFull(r, b); !res) co_return Fail(res.error());
  co_return b[0];
}

Task<Result<AddrView>> ReadAddr(net::ConnPtr r, std::span<uint8_t> buf) {
  if (buf.size() < kMaxAddrLen) co_return Fail(ErrShortBuffer());
  if (auto res = co_await net::ReadFull(r, buf.subspan(0, 1)); !res) co_return Fail(res.error());
  size_t n = 0;
  switch (buf[0]) {
    case kAtypIPv4:
      n = 1 + 6;
      break;
    case kAtypIPv6:
      n = 1 + 18;
      break;
    case kAtypDomainName: {
      if (auto res = co_await net::ReadFull(r, buf.subspan(1, 1)); !res) co_return Fail(res.error());
      n = 2 + size_t{buf[1]} + 2;
      auto rest = buf.subspan(2, n - 2);
      if (auto res = co_await net::ReadFull(r, rest); !res) co_return Fail(res.error());
      co_return AddrView(buf.data(), n);
    }
    default:
      co_return Fail(ErrAddressNotSupported());
  }
  auto rest = buf.subspan(1, n - 1);
  if (auto res = co_await net::ReadFull(r, rest); !res) co_return Fail(res.error());
  co_return AddrView(buf.data(), n);
}

Task<Result<Addr>> ReadAddr0(net::ConnPtr r) {
  auto t = co_await ReadByte(r);
  if (!t) co_return Fail(t.error());
  std::vector<uint8_t> b;
  switch (*t) {
    case kAtypIPv4:
    case kAtypIPv6: {
      b.resize(*t == kAtypIPv4 ? 7 : 19);
      b[0] = *t;
      auto rest = std::span<uint8_t>(b).subspan(1);
      if (auto res = co_await net::ReadFull(r, rest); !res) co_return Fail(res.error());
      break;
    }
    case kAtypDomainName: {
      auto l = co_await ReadByte(r);
      if (!l) co_return Fail(l.error());
      b.resize(2 + size_t{*l} + 2);
      b[0] = *t;
      b[1] = *l;
      auto rest = std::span<uint8_t>(b).subspan(2);
      if (auto res = co_await net::ReadFull(r, rest); !res) co_return Fail(res.error());
      break;
    }
    default:
      co_return Fail(ErrAddressNotSupported());
  }
  co_return Addr(std::move(b));
}

AddrView SplitAddr(std::span<const uint8_t> b) {
  if (b.empty()) return {};
  size_t n = 0;
  switch (b[0]) {
    case kAtypIPv4:
      n = 7;
      break;
    case kAtypIPv6:
      n = 19;
      break;
    case kAtypDomainName:
      if (b.size() < 2) return {};
      n = 2 + size_t{b[1]} + 2;
      break;
    default:
      return {};
  }
  if (b.size() < n) return {};
  return b.subspan(0, n);
}

Addr ParseAddr(std::string_view hostport) {
  auto d = netip::Destination::Parse(hostport);
  // The SOCKS form wants the port written out.
  if (!d || hostport.ends_with(':')) return {};
  if (d->IsIP() && !d->addr().Zone().empty()) {
    // The form has no room for a zone: a zoned literal travels as a name,
    // as it was written.
    auto hp = netip::SplitHostPort(hostport);
    return AddrFromDestination(netip::Destination::Name(hp->host, d->port()));
  }
  return AddrFromDestination(*d);
}

Addr ParseAddrToSocksAddr(const netip::AddrPort& ap) {
  if (!ap.addr().IsValid()) return {};
  return AddrFromDestination(ap);
}

Addr AddrFromStdAddrPort(const netip::Addr& ip, uint16_t port) {
  std::vector<uint8_t> b;
  if (ip.Is4()) {
    b.push_back(kAtypIPv4);
    auto v4 = ip.As4();
    b.insert(b.end(), v4.begin(), v4.end());
  } else {
    b.push_back(kAtypIPv6);
    std::array<uint8_t, 16> v6{};
    if (ip.IsValid()) v6 = ip.As16();
    b.insert(b.end(), v6.begin(), v6.end());
  }
  PutPort(b, port);
  return Addr(std::move(b));
}

Task<ServerHandshakeResult> ServerHandshake(net::ConnPtr conn, AuthenticatorPtr auth, BeforeReply beforeReply) {
  ServerHandshakeResult res;
  auto fail = [&res](Error e) -> ServerHandshakeResult {
    res.err = std::move(e);
    return std::move(res);
  };
  std::array<uint8_t, kMaxAddrLen> buf{};
  const net::ConnPtr& c = conn;

  // Greeting: version (not checked) and the offered methods.
  if (auto r = co_await net::ReadFull(c, std::span(buf).subspan(0, 2)); !r) co_return fail(r.error());
  size_t nmethods = buf[1];
  if (auto r = co_await net::ReadFull(c, std::span(buf).subspan(0, nmethods)); !r) co_return fail(r.error());
  if (!auth && nmethods == 1 && buf[0] == kAuthUserPass) auth = auth::AlwaysValid();

  if (auth) {
    static constexpr uint8_t kChoose[] = {5, kAuthUserPass};
    if (auto r = co_await WriteAll(c, kChoose); !r) co_return fail(r.error());
    static constexpr uint8_t kRefuse[] = {1, 1};
    // Sub-negotiation version (not checked) and user name length.
    if (auto r = co_await net::ReadFull(c, std::span(buf).subspan(0, 2)); !r) co_return fail(r.error());
    size_t ulen = buf[1];
    if (ulen == 0) {
      if (auto r = co_await WriteAll(c, kRefuse); !r) co_return fail(r.error());
      co_return fail(ErrAuth());
    }
    if (auto r = co_await net::ReadFull(c, std::span(buf).subspan(0, ulen)); !r) co_return fail(r.error());
    res.user.assign(reinterpret_cast<const char*>(buf.data()), ulen);
    auto plen = co_await ReadByte(c);
    if (!plen) co_return fail(plen.error());
    if (*plen == 0) {
      if (auto r = co_await WriteAll(c, kRefuse); !r) co_return fail(r.error());
      co_return fail(ErrAuth());
    }
    if (auto r = co_await net::ReadFull(c, std::span(buf).subspan(0, *plen)); !r) co_return fail(r.error());
    std::string_view pass(reinterpret_cast<const char*>(buf.data()), *plen);
    bool ok = auth->Verify(res.user, pass);
    std::fill_n(buf.begin(), *plen, 0);  // do not leave the password on the stack
    if (!ok) {
      if (auto r = co_await WriteAll(c, kRefuse); !r) co_return fail(r.error());
      co_return fail(ErrAuth());
    }
    static constexpr uint8_t kAccept[] = {1, 0};
    if (auto r = co_await WriteAll(c, kAccept); !r) co_return fail(r.error());
  } else {
    static constexpr uint8_t kNoAuth[] = {5, kAuthNone};
    if (auto r = co_await WriteAll(c, kNoAuth); !r) co_return fail(r.error());
  }

  // Request: version and reserved byte are not checked.
  if (auto r = co_await net::ReadFull(c, std::span(buf).subspan(0, 3)); !r) co_return fail(r.error());
  res.command = buf[1];
  auto target = co_await ReadAddr(c, buf);
  if (!target) co_return fail(target.error());
  res.target = Addr(*target);

  if (res.command != kCmdConnect && res.command != kCmdUDPAssociate) co_return fail(ErrCommandNotSupported());
  // The reply carries our end of this connection; a UDP relay is expected
  // at the same address and port.
  Addr local = ParseAddrToSocksAddr(c->LocalAddr());
  if (local.empty()) co_return fail(ErrAddressNotSupported());
  // GCC 12 false positive: growing a vector built from a constant array
  // is reported as reading past that array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  std::vector<uint8_t> reply{5, 0, 0};
  reply.insert(reply.end(), local.bytes().begin(), local.bytes().end());
#pragma GCC diagnostic pop
  if (beforeReply) beforeReply(res);
  if (auto r = co_await WriteAll(c, reply); !r) co_return fail(r.error());
  co_return std::move(res);
}

Task<Result<Addr>> ClientHandshake(net::ConnPtr conn, Addr target, uint8_t command, std::optional<User> user) {
  static const Error kVersion("SOCKS version error");
  static const Error kRejected("rejected username/password");
  static const Error kNeedAuth("SOCKS need auth");
  static const Error kTooLong("username or password too long");
  const net::ConnPtr& c = conn;
  if (user && (user->username.size() > 255 || user->password.size() > 255)) co_return Fail(kTooLong);

  std::array<uint8_t, 3> hello{5, 1, user ? kAuthUserPass : kAuthNone};
  if (auto r = co_await WriteAll(c, hello); !r) co_return Fail(r.error());
  std::array<uint8_t, 2> head{};
  if (auto r = co_await net::ReadFull(c, head); !r) co_return Fail(r.error());
  if (head[0] != 5) co_return Fail(kVersion);

  if (head[1] == kAuthUserPass) {
    if (!user) co_return Fail(ErrAuth());
    std::vector<uint8_t> req;
    req.reserve(3 + user->username.size() + user->password.size());
    req.push_back(1);
    req.push_back(static_cast<uint8_t>(user->username.size()));
    req.insert(req.end(), user->username.begin(), user->username.end());
    req.push_back(static_cast<uint8_t>(user->password.size()));
    req.insert(req.end(), user->password.begin(), user->password.end());
    auto w = co_await WriteAll(c, req);
    std::fill(req.begin(), req.end(), 0);
    if (!w) co_return Fail(w.error());
    if (auto r = co_await net::ReadFull(c, head); !r) co_return Fail(r.error());
    if (head[1] != 0) co_return Fail(kRejected);
  } else if (head[1] != kAuthNone) {
    co_return Fail(kNeedAuth);
  }

  // GCC 12 false positive: growing a vector built from a constant array
  // is reported as reading past that array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  std::vector<uint8_t> req{5, command, 0};
  req.insert(req.end(), target.bytes().begin(), target.bytes().end());
#pragma GCC diagnostic pop
  if (auto r = co_await WriteAll(c, req); !r) co_return Fail(r.error());
  // Version and reserved byte are not examined. A failure code ends the
  // handshake here: the server closes the connection after it, and a caller
  // must not take the flow for established.
  std::array<uint8_t, 3> rep{};
  if (auto r = co_await net::ReadFull(c, rep); !r) co_return Fail(r.error());
  if (rep[1] != 0) co_return Fail(ReplyError(rep[1]));
  std::array<uint8_t, kMaxAddrLen> buf{};
  auto bound = co_await ReadAddr(c, buf);
  if (!bound) co_return Fail(bound.error());
  co_return Addr(*bound);
}

Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> pkt) {
  static const Error kShort("insufficient length of packet");
  static const Error kReserved("reserved fields should be zero");
  static const Error kFragment("discarding fragmented payload");
  static const Error kHeader("failed to read UDP header");
  if (pkt.size() < 5) return Fail(kShort);
  if (pkt[0] != 0 || pkt[1] != 0) return Fail(kReserved);
  if (pkt[2] != 0) return Fail(kFragment);
  AddrView a = SplitAddr(pkt.subspan(3));
  if (a.empty()) return Fail(kHeader);
  return UDPPacket{a, pkt.subspan(3 + a.size())};
}

Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const uint8_t> payload) {
  static const Error kInvalid("address is invalid");
  if (addr.empty()) return Fail(kInvalid);
  std::vector<uint8_t> out;
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), {0, 0, 0});
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace zarvo::socks5
