/*
 * Encodes the relay request, reads the response and dials through a relay server. A dial starts in
 * DialServer, which opens the base connection and layers TLS and then an smux stream on it when
 * the options ask. Request then writes the encoded request to that connection and reads the
 * response from it. A TCP caller gets the connection itself, positioned just past the response,
 * while a UDP caller gets it wrapped in a RelayPacketConn that frames datagrams on the same byte
 * stream. The request is encoded after the server is reached, so a bad target address surfaces
 * with a connection already open, which Request then closes.
 */
#include "engine/transport/gost/relay.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "engine/common/net/context_guard.h"
#include "engine/common/text/format.h"
#include "engine/transport/vmess/tls.h"

namespace zarvo::gost {

namespace {

// The largest length one byte can carry: user, password and host name each have a one-byte length.
constexpr size_t kMaxField = 255;
// The largest length two bytes can carry. It bounds a feature's value, the whole feature list and
// the body of a UDP datagram.
constexpr size_t kMaxFeature = 65535;

// Writes the high byte first and keeps just the low 16 bits, so callers bound v beforehand: 443
// becomes 1, 187.
void PutU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Adds three bytes in front of the value: an IPv4 address value of 7 bytes becomes a 10-byte
// feature starting 2, 0, 7.
Result<std::vector<uint8_t>> EncodeFeature(uint8_t type, std::span<const uint8_t> value) {
  if (value.size() > kMaxFeature) return Fail(Error("gost relay feature payload too large"));
  std::vector<uint8_t> f{type};
  PutU16(f, value.size());
  f.insert(f.end(), value.begin(), value.end());
  return f;
}

// A decimal port from 0 to 65535, digits only.
std::optional<uint16_t> ParseRelayPort(std::string_view s) {
  // Five digits are enough for 65535, and the cap also keeps the number far from overflowing v.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must reach the end of the text: "80x" stops at the x and is refused. The range check
  // catches 65536 to 99999, which still fit in five digits.
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

// The status is the index into the table, so the order of the names is part of the protocol: 2 is
// "unauthorized", and 9 is the first value past the end.
std::string_view StatusName(uint8_t status) {
  static constexpr std::array<std::string_view, 9> kNames = {"success",
                                                             "bad request",
                                                             "unauthorized",
                                                             "forbidden",
                                                             "timeout",
                                                             "service unavailable",
                                                             "host unreachable",
                                                             "network unreachable",
                                                             "internal server error"};
  return status < kNames.size() ? kNames[status] : "unknown";
}

// The port is checked before the host is classified, so a bad port is reported even when the host
// is too long as well.
Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view target) {
  auto hp = netip::SplitHostPort(target);
  if (!hp) return Fail(text::Errorf("invalid relay target address %q: %w", target, hp.error()));
  auto port = ParseRelayPort(hp->port);
  if (!port) return Fail(text::Errorf("invalid relay target port in %q", target));
  std::vector<uint8_t> out;
  auto ip = netip::ParseAddr(hp->host);
  // The binary forms have no room for a zone, so an IPv6 address with one falls through to the
  // last branch and travels as text.
  if (ip && ip->Zone().empty() && (ip->Is4() || ip->Is4In6())) {
    out.push_back(1);
    auto b = ip->Unmap().As4();
    out.insert(out.end(), b.begin(), b.end());
  } else if (ip && ip->Zone().empty()) {
    out.push_back(4);
    const auto& b = ip->As16();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // Keeps the size within the one-byte length pushed below; a longer name would have its length
    // truncated.
    if (hp->host.size() > kMaxField) return Fail(Error("relay target host too long"));
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(hp->host.size()));
    out.insert(out.end(), hp->host.begin(), hp->host.end());
  }
  PutU16(out, *port);
  return out;
}

// Features go in a fixed order: user, address, network. The network feature is present in every
// request, so the feature list is never empty.
Result<std::vector<std::vector<uint8_t>>> BuildRelayRequest(uint8_t cmd, std::string_view target,
                                                            uint16_t network, std::string_view user,
                                                            std::string_view password) {
  if (user.size() > kMaxField || password.size() > kMaxField)
    return Fail(Error("gost relay username or password too long"));
  std::vector<std::vector<uint8_t>> features;
  // One of the two is enough to send the feature; the other is then encoded with length zero. User
  // "u" without a password gives the value 1, 'u', 0.
  if (!user.empty() || !password.empty()) {
    std::vector<uint8_t> v{static_cast<uint8_t>(user.size())};
    v.insert(v.end(), user.begin(), user.end());
    v.push_back(static_cast<uint8_t>(password.size()));
    v.insert(v.end(), password.begin(), password.end());
    auto f = EncodeFeature(kFeatureUser, v);
    if (!f) return Fail(f.error());
    features.push_back(std::move(*f));
  }
  if (!target.empty()) {
    auto a = EncodeRelayAddr(target);
    if (!a) return Fail(a.error());
    auto f = EncodeFeature(kFeatureAddr, *a);
    if (!f) return Fail(f.error());
    features.push_back(std::move(*f));
  }
  const std::array<uint8_t, 2> nw{static_cast<uint8_t>(network >> 8), static_cast<uint8_t>(network)};
  auto f = EncodeFeature(kFeatureNetwork, nw);
  if (!f) return Fail(f.error());
  features.push_back(std::move(*f));

  // The header's length covers whole features, their three-byte heads included. An IPv4 target
  // without a user gives 10 for the address plus 5 for the network, 15 in all.
  size_t total = 0;
  for (const auto& x : features) total += x.size();
  if (total > kMaxFeature) return Fail(Error("gost relay feature list too large"));
  std::vector<uint8_t> header{kRelayVersion, cmd};
  PutU16(header, total);
  std::vector<std::vector<uint8_t>> out;
  out.reserve(features.size() + 1);
  out.push_back(std::move(header));
  for (auto& x : features) out.push_back(std::move(x));
  return out;
}

// Consumes exactly the four header bytes and the features they announce, so the next byte on c is
// the first one of the tunnelled stream.
Task<Result<void>> ReadRelayConnectResponse(net::ConnPtr c) {
  std::array<uint8_t, 4> h{};
  if (auto r = co_await net::ReadFull(c, h); !r) co_return Fail(r.error());
  if (h[0] != kRelayVersion) co_return Fail(text::Errorf("gost relay bad version: %d", int{h[0]}));
  // A refusal returns before the features are read, which leaves the stream in the middle of the
  // response; Request closes the connection on this error.
  if (h[1] != 0)
    co_return Fail(
        text::Errorf("gost relay connect failed with status 0x%02x (%s)", int{h[1]}, StatusName(h[1])));
  // The features have to be consumed even though they are ignored, or they would reach the caller
  // as payload. A length of zero makes this an empty read.
  std::vector<uint8_t> skip(static_cast<size_t>((h[2] << 8) | h[3]));
  if (auto r = co_await net::ReadFull(c, skip); !r) co_return Fail(r.error());
  co_return Result<void>{};
}

// ---- UDP association ----

RelayPacketConn::RelayPacketConn(net::ConnPtr conn, netip::AddrPort raddr)
    : conn_(std::move(conn)), raddr_(raddr), raddrText_(netip::Destination(raddr).ToString()) {}

// With a datagram of 1000 bytes and a buffer of 100, it fills the buffer, drops 900 bytes and
// reports 100. A zero length is a valid empty datagram, not the end of the stream. Reads take no
// lock, so one must finish before the next begins.
Task<Result<net::Datagram>> RelayPacketConn::ReadFrom(net::Bytes buf) {
  std::array<uint8_t, 2> h{};
  if (auto r = co_await net::ReadFull(conn_, h); !r) co_return Fail(r.error());
  const size_t len = (size_t{h[0]} << 8) | h[1];
  const size_t n = std::min(len, buf.size());
  if (auto r = co_await net::ReadFull(conn_, buf.first(n)); !r) co_return Fail(r.error());
  if (len > n) {
    // The rest of a datagram too long for buf: read and dropped, so the
    // next read starts at the next datagram.
    std::vector<uint8_t> rest(len - n);
    if (auto r = co_await net::ReadFull(conn_, rest); !r) co_return Fail(r.error());
  }
  // Frames carry no address, so the source reported is the target the association was opened for.
  co_return net::Datagram{n, netip::Destination(raddr_)};
}

// An invalid destination stands for the bound target and skips the address check. The result
// counts the body without its two-byte length.
Task<Result<size_t>> RelayPacketConn::WriteTo(net::ConstBytes buf, netip::Destination to) {
  if (buf.size() > kMaxFeature)
    co_return Fail(text::Errorf("gost relay udp packet too large: %d", buf.size()));
  if (to.IsValid() && to.ToString() != raddrText_)
    co_return Fail(
        text::Errorf("gost relay udp association is bound to %s, got %s", raddrText_, to.ToString()));
  // Length and body in one write: a unit no other writer can split.
  std::vector<uint8_t> frame;
  frame.reserve(buf.size() + 2);
  PutU16(frame, buf.size());
  frame.insert(frame.end(), buf.begin(), buf.end());
  // Held until the coroutine returns, so the lock also covers the time Write is suspended.
  auto hold = co_await wmu_.Hold();
  auto w = co_await conn_->Write(frame);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

// ---- the dialer ----

Task<Result<net::ConnPtr>> RelayDialer::DialServer(async::Context ctx, std::string target) const {
  std::string server;
  // Setting either field demands both, even in forward mode: a server with port 0 is an error and
  // does not fall back to dialing the target.
  if (!option_.Server.empty() || option_.Port != 0) {
    if (option_.Server.empty() || option_.Port <= 0)
      co_return Fail(Error("gost relay server and port are required"));
    server = netip::JoinHostPort(option_.Server, std::to_string(option_.Port));
  } else if (option_.Forward) {
    server = target;
  } else {
    co_return Fail(Error("gost relay server and port are required"));
  }
  // The base dialer gets plain "tcp" whatever the caller asked for, "tcp6" included, because this
  // connection goes to the server and not to the target.
  std::string tcp = "tcp";
  auto c = co_await base_(ctx, std::move(tcp), server);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  if (option_.TLS) {
    vmess::TLSConfig t;
    // The TLS name comes from the first of these that is available: SNI, the configured server,
    // the host part of the dialed address, the whole address.
    if (!option_.SNI.empty()) {
      t.Host = option_.SNI;
    } else if (!option_.Server.empty()) {
      t.Host = option_.Server;
    } else if (auto hp = netip::SplitHostPort(server)) {
      t.Host = hp->host;
    } else {
      t.Host = server;
    }
    t.SkipCertVerify = option_.SkipCertVerify;
    t.NameCertVerify = option_.NameCertVerify;
    t.FingerPrint = option_.Fingerprint;
    t.Certificate = option_.Certificate;
    t.PrivateKey = option_.PrivateKey;
    t.ClientFingerprint = option_.ClientFingerprint;
    t.NextProtos = std::vector<std::string>{};
    auto s = co_await vmess::StreamTLSConn(ctx, conn, std::move(t));
    if (!s) {
      // On failure there is no TLS connection to take over conn, so it is closed here.
      conn->Close();
      co_return Fail(s.error());
    }
    conn = *s;
  }
  // Comes after TLS so that the smux session runs inside it. The failure path does not close conn,
  // as NewMuxClient does its own cleanup.
  if (option_.Mux) {
    auto m = co_await NewMuxClient(conn);
    if (!m) co_return Fail(m.error());
    conn = *m;
  }
  co_return conn;
}

Task<Result<net::ConnPtr>> RelayDialer::Request(async::Context ctx, uint8_t cmd, std::string target,
                                                uint16_t network) const {
  auto c = co_await DialServer(ctx, target);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  net::ContextGuard guard;
  if (ctx.Cancellable()) guard = net::SetupContextForConn(ctx, conn);
  // Errors from here on are collected in err instead of returned at once, so that each path passes
  // the guard and the close below.
  std::optional<Error> err;
  // An empty view in forward mode makes the request leave out the address feature. The view
  // otherwise points into target, which lives in this coroutine's frame.
  auto req = BuildRelayRequest(cmd, option_.Forward ? std::string_view() : std::string_view(target), network,
                               option_.Username, option_.Password);
  if (!req) err = req.error();
  // The test of err comes first because req holds no value when encoding failed.
  for (size_t i = 0; !err && i < req->size(); ++i) {
    auto w = co_await conn->Write((*req)[i]);
    if (!w) err = w.error();
  }
  if (!err) {
    auto r = co_await ReadRelayConnectResponse(conn);
    if (!r) err = r.error();
  }
  // Must run before err is tested: it receives a pointer to err and can change the outcome. It is
  // called even when the context is not cancellable and the guard is still the default one.
  guard(&err);
  if (err) {
    conn->Close();
    co_return Fail(*err);
  }
  co_return conn;
}

Task<Result<net::ConnPtr>> RelayDialer::DialContext(async::Context ctx, std::string network,
                                                    std::string address) const {
  if (!network.starts_with("tcp"))
    co_return Fail(text::Errorf("gost relay only supports tcp dial, got %s", network));
  co_return co_await Request(std::move(ctx), kCmdConnect, std::move(address), kNetworkTCP);
}

Task<Result<net::PacketConnPtr>> RelayDialer::ListenPacket(async::Context ctx, std::string network,
                                                           std::string /*address*/,
                                                           netip::AddrPort target) const {
  if (!network.starts_with("udp"))
    co_return Fail(text::Errorf("gost relay only supports udp packet dial, got %s", network));
  // Checked before Request so that a missing target costs no connection.
  if (!target.addr().IsValid()) co_return Fail(Error("gost relay udp target address is required"));
  std::string text = netip::Destination(target).ToString();
  auto c = co_await Request(std::move(ctx), kCmdAssociate, std::move(text), kNetworkUDP);
  if (!c) co_return Fail(c.error());
  co_return std::make_shared<RelayPacketConn>(std::move(*c), target);
}

}  // namespace zarvo::gost
