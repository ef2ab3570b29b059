#include <fmt/format.h>

#include <mutex>

#include "engine/common/net/auth_hold.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/text/format.h"
#include "engine/common/utils/utils.h"
#include "engine/common/value/json.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/sing_snell/sing_snell.h"
#include "engine/transport/jls/jls.h"
#include "engine/transport/shadowtls/shadowtls.h"
#include "engine/transport/simple-obfs/simpleobfs.h"
#include "engine/transport/snell/snell.h"
#include "engine/transport/snell/v6.h"
#include "lib/shadowsocks/protocol.h"

namespace zarvo::sing_snell {

using async::Task;
using net::Bytes;
using net::ConstBytes;

namespace {

// The salts of sessions that opened. The framings below version 6 carry no
// time, so a recorded session would otherwise be served again; a repeat is
// treated like a wrong key. Bounded by count (two generations), as the
// Shadowsocks servers keep theirs.
class SaltFilter {
 public:
  bool Fresh(ConstBytes salt) {
    std::lock_guard lk(mu_);
    return filter_.Add(salt, std::chrono::system_clock::now());
  }

 private:
  std::mutex mu_;
  shadowsocks::SaltFilter filter_{std::chrono::hours(24 * 365), size_t(1) << 16};
};

struct Shared {
  SnellServer cfg;
  snell::V6Mode v6Mode = snell::V6Mode::kDefault;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  std::shared_ptr<net::AuthHold> hold = net::AuthHold::New();
  std::shared_ptr<SaltFilter> salts = std::make_shared<SaltFilter>();
};

// The request's reader: bytes the client sent after a request stay here for
// the flow. Larger reads than its buffer go straight to the stream, so a
// whole UDP record is read in one piece.
class Reader {
 public:
  // The session opens with its first readable bytes: then its salt (empty
  // for version 6, whose records carry none in the clear) must be new, and
  // the client has authenticated.
  Reader(snell::SnellPtr s, net::AuthTicketPtr ticket, std::vector<uint8_t> salt, std::shared_ptr<SaltFilter> salts)
      : s_(std::move(s)), ticket_(std::move(ticket)), salt_(std::move(salt)), salts_(std::move(salts)) {}
  Task<Result<size_t>> Read(Bytes p) {
    if (off_ < buf_.size()) {
      const size_t n = std::min(p.size(), buf_.size() - off_);
      std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(off_), n, p.begin());
      off_ += n;
      co_return n;
    }
    auto n = co_await s_->Read(p);
    if (!n) co_return n;
    if (auto o = Open(); !o) co_return Fail(o.error());
    co_return n;
  }
  // Exactly n more bytes for the request parser.
  Task<Result<ConstBytes>> Need(size_t n) {
    while (buf_.size() - off_ < n) {
      if (off_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
        off_ = 0;
      }
      std::vector<uint8_t> more(4096);
      auto got = co_await s_->Read(more);
      if (!got) co_return Fail(got.error());
      if (auto o = Open(); !o) co_return Fail(o.error());
      buf_.insert(buf_.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    ConstBytes out(buf_.data() + off_, n);
    off_ += n;
    co_return out;
  }
  // Whether anything of the session has opened yet.
  bool Opened() const { return opened_; }
  const snell::SnellPtr& stream() const { return s_; }

 private:
  Result<void> Open() {
    if (opened_) return {};
    if (!salt_.empty() && !salts_->Fresh(salt_)) return Fail(Error("snell replayed salt"));
    if (ticket_ && !ticket_->Pass()) return Fail(Error("snell held past the authentication deadline"));
    opened_ = true;
    return {};
  }

  snell::SnellPtr s_;
  net::AuthTicketPtr ticket_;
  std::vector<uint8_t> salt_;
  std::shared_ptr<SaltFilter> salts_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  bool opened_ = false;
};

// One TCP request, handed to the tunnel. The tunnel reply byte leaves with
// the first bytes from the destination; closing a reusing request ends it
// with a zero-length chunk and keeps the session.
class RequestConn final : public net::Conn, public std::enable_shared_from_this<RequestConn> {
 public:
  RequestConn(std::shared_ptr<Reader> r, bool reuse) : r_(std::move(r)), s_(r_->stream()), reuse_(reuse) {}

  Task<Result<size_t>> Read(Bytes p) override {
    auto n = co_await r_->Read(p);
    if (!n && Is(n.error(), shadowaead::ErrZeroChunk())) co_return Fail(errs::EOF_());
    co_return n;
  }
  Task<Result<size_t>> Write(ConstBytes p) override {
    auto hold = co_await mu_.Hold();
    if (replied_) co_return co_await s_->Write(p);
    std::vector<uint8_t> out;
    out.reserve(1 + p.size());
    out.push_back(snell::kReplyTunnel);
    out.insert(out.end(), p.begin(), p.end());
    auto w = co_await s_->Write(out);
    if (!w) co_return Fail(w.error());
    replied_ = true;
    co_return p.size();
  }
  Task<Result<void>> CloseWrite() override { return CloseAsync(); }
  Task<Result<void>> CloseAsync() {
    auto hold = co_await mu_.Hold();
    if (closed_) co_return Result<void>{};
    closed_ = true;
    std::optional<Error> err;
    if (replied_) {
      if (reuse_) {
        auto w = co_await s_->Write(ConstBytes{});
        if (!w) err = w.error();
      } else {
        s_->Close();
      }
    } else {
      // The error reply: code, length, message, in a buffer of its size.
      std::vector<uint8_t> reply(3 + kRemoteEOF.size());
      reply[0] = snell::kReplyError;
      reply[1] = kRemoteEOFCode;
      reply[2] = static_cast<uint8_t>(kRemoteEOF.size());
      std::copy(kRemoteEOF.begin(), kRemoteEOF.end(), reply.begin() + 3);
      auto w = co_await s_->Write(reply);
      if (!w) err = w.error();
      if (!reuse_) s_->Close();
    }
    if (err) co_return Fail(*err);
    co_return Result<void>{};
  }
  void Close() override { async::Spawn(GetExecutor(), RunClose(shared_from_this())); }
  netip::AddrPort LocalAddr() const override { return s_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return s_->RemoteAddr(); }
  std::string LocalAddrString() const override { return s_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return s_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return s_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return s_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return s_->GetExecutor(); }
  net::Conn* Upstream() const override { return s_.get(); }

 private:
  static Task<void> RunClose(std::shared_ptr<RequestConn> c) { (void)co_await c->CloseAsync(); }
  std::shared_ptr<Reader> r_;
  snell::SnellPtr s_;
  bool reuse_;
  async::Mutex mu_;
  bool replied_ = false, closed_ = false;
};

// The write side of a UDP session: one response datagram per write, from
// the address given.
class ResponseWriter final : public net::PacketConn {
 public:
  explicit ResponseWriter(snell::SnellPtr s) : s_(std::move(s)) {}
  Task<Result<net::Datagram>> ReadFrom(Bytes) override { co_return Fail(errs::Closed()); }
  Task<Result<size_t>> WriteTo(ConstBytes b, netip::Destination to) override {
    co_return co_await snell::WritePacketResponse(s_, to.ToAddrPort(), b);
  }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return s_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline d) override { return s_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return s_->GetExecutor(); }

 private:
  snell::SnellPtr s_;
};

class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::vector<uint8_t> data, net::packet::EnhancePacketConnPtr writer, net::CustomAddr local,
         netip::AddrPort in, netip::AddrPort dst)
      : data_(std::move(data)), writer_(std::move(writer)), local_(std::move(local)), in_(in), dst_(dst) {}
  ConstBytes Data() const override { return data_; }
  void Drop() override {
    std::lock_guard lk(mu_);
    data_ = {};
  }
  constant::NetAddr LocalAddr() const override { return local_; }
  netip::AddrPort InAddr() const override { return in_; }
  Task<Result<size_t>> WriteBack(ConstBytes b, netip::AddrPort addr) override {
    if (!addr.IsValid()) addr = dst_;
    auto w = writer_;
    co_return co_await w->WriteTo(b, netip::Destination(addr));
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t> data_;
  net::packet::EnhancePacketConnPtr writer_;
  net::CustomAddr local_;
  netip::AddrPort in_, dst_;
};

constant::MetadataPtr Meta(constant::NetWork network, const std::string& host, uint16_t port,
                           const net::Conn& c, const std::string& clientID,
                           const inbound::Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->Type = constant::Type::SNELL;
  m->DstPort = port;
  if (auto ip = netip::ParseAddr(host)) {
    m->DstIP = ip->Unmap();
  } else {
    m->Host = host;
  }
  inbound::Additions callers = additions;
  // A client id wins over a user the camouflage layer reported.
  if (!clientID.empty()) callers.push_back(inbound::WithInUser(clientID));
  inbound::ApplyAdditions(*m, {inbound::WithSrcAddr(c.RemoteAddr()), inbound::WithInAddr(c.LocalAddr())},
                          callers);
  return m;
}

Task<Result<void>> HandleUDP(std::shared_ptr<const Shared> sh, std::shared_ptr<Reader> r,
                             std::string clientID, inbound::Additions additions) {
  const snell::SnellPtr& s = r->stream();
  const uint8_t ok[] = {snell::kReplyTunnel};
  if (auto w = co_await s->Write(ok); !w) co_return Fail(w.error());
  const net::CustomAddr local("Snell", utils::NewUUIDV4().String(), s->RemoteAddr());
  auto writer = net::packet::NewThreadSafePacketConn(std::make_shared<ResponseWriter>(s));
  // One buffer for the session, large enough for a whole v6 record: every
  // read hands out exactly one datagram.
  std::vector<uint8_t> buf(snell::kMaxV6Payload);
  for (;;) {
    auto n = co_await r->Read(buf);
    if (!n) {
      if (Is(n.error(), errs::EOF_()) || Is(n.error(), shadowaead::ErrZeroChunk())) co_return Result<void>{};
      co_return Fail(n.error());
    }
    auto req = snell::ParseUDPRequest(ConstBytes(buf.data(), *n));
    if (!req) co_return Fail(req.error());
    const std::string host = req->host.empty() ? req->ip.ToString() : req->host;
    auto m = Meta(constant::NetWork::UDP, host, req->port, *s, clientID, additions);
    netip::AddrPort dst = req->host.empty() ? netip::AddrPort(req->ip, req->port) : netip::AddrPort();
    m->RawSrcAddr = local;
    std::vector<uint8_t> data(req->payload.begin(), req->payload.end());
    auto p = std::make_shared<Packet>(std::move(data), writer, local, s->LocalAddr(), dst);
    sh->tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

// One request; whether the session carries another after it.
// afterReuse: the session carried a reusing request before; the client's
// zero-length end of it may still be unread when the flow stopped reading.
Task<Result<bool>> HandleRequest(std::shared_ptr<const Shared> sh, std::shared_ptr<Reader> r, bool afterReuse,
                                 inbound::Additions additions) {
  auto v = co_await r->Need(1);
  if (!v && afterReuse && Is(v.error(), shadowaead::ErrZeroChunk())) v = co_await r->Need(1);
  if (!v) co_return Fail(v.error());
  if ((*v)[0] != snell::kVersion)
    co_return Fail(Error(fmt::format("snell invalid protocol version: {}", (*v)[0])));
  auto cmd = co_await r->Need(1);
  if (!cmd) co_return Fail(cmd.error());
  const uint8_t command = (*cmd)[0];
  if (command == snell::kCommandPing) {
    const uint8_t pong[] = {snell::kReplyPong};
    (void)co_await r->stream()->Write(pong);
    co_return false;
  }
  auto idLen = co_await r->Need(1);
  if (!idLen) co_return Fail(idLen.error());
  std::string clientID;
  if (const size_t n = (*idLen)[0]; n > 0) {
    auto id = co_await r->Need(n);
    if (!id) co_return Fail(id.error());
    clientID.assign(id->begin(), id->end());
  }
  if (command == snell::kCommandConnect || command == snell::kCommandConnectV2) {
    auto hl = co_await r->Need(1);
    if (!hl) co_return Fail(hl.error());
    const size_t n = (*hl)[0];
    if (n == 0) co_return Fail(Error("snell connect host is empty"));
    auto hp = co_await r->Need(n + 2);
    if (!hp) co_return Fail(hp.error());
    std::string host(hp->begin(), hp->begin() + static_cast<std::ptrdiff_t>(n));
    const uint16_t port = static_cast<uint16_t>((*hp)[n] << 8 | (*hp)[n + 1]);
    const bool reuse = command == snell::kCommandConnectV2;
    auto m = Meta(constant::NetWork::TCP, host, port, *r->stream(), clientID, additions);
    auto rc = std::make_shared<RequestConn>(r, reuse);
    co_await sh->tunnel->HandleTCPConn(rc, std::move(m));
    // The flow has ended; its close (once) must be through before the next
    // request is read from the same session.
    auto closed = co_await rc->CloseAsync();
    if (!closed) co_return Fail(closed.error());
    co_return reuse;
  }
  if (command == snell::kCommandUDP) {
    if (!sh->cfg.UDP) co_return Fail(Error("snell UDP is disabled"));
    auto u = co_await HandleUDP(sh, r, std::move(clientID), std::move(additions));
    if (!u) co_return Fail(u.error());
    co_return false;
  }
  co_return Fail(Error(fmt::format("snell unknown command: {}", command)));
}

Task<void> HandleConn(std::shared_ptr<const Shared> sh, net::ConnPtr accepted) {
  auto ticket = sh->hold->Admit(accepted);
  net::ConnPtr c = accepted;
  // The user a ShadowTLS layer authenticated (a client id still wins).
  inbound::Additions additions = sh->additions;
  if (auto [user, found] = shadowtls::UserFromConn(accepted.get()); found)
    additions.push_back(inbound::WithInUser(user));
  if (auto [user, found] = jls::UserFromConn(accepted.get()); found)
    additions.push_back(inbound::WithInUser(user));
  if (sh->cfg.ObfsMode == "tls") {
    c = simpleobfs::NewTLSObfsServer(std::move(c));
  } else if (sh->cfg.ObfsMode == "http") {
    c = simpleobfs::NewHTTPObfsServer(std::move(c));
  }
  snell::SnellPtr s;
  std::vector<uint8_t> salt;
  if (sh->cfg.Version == 6) {
    s = snell::ServerStreamConnV6(c, sh->cfg.Psk, sh->v6Mode);
  } else {
    // The client's salt leads its stream; it is checked once the session
    // has opened under it.
    salt.resize(snell::kSaltSize);
    if (!co_await net::ReadFull(c, salt)) {
      co_await ticket->Discard(c);
      co_return;
    }
    s = snell::StreamConn(net::NewCachedConn(c, salt), sh->cfg.Psk, sh->cfg.Version);
    s->set_reply(true);
  }
  auto r = std::make_shared<Reader>(s, ticket, std::move(salt), sh->salts);
  for (bool first = true;; first = false) {
    auto res = co_await HandleRequest(sh, r, !first, additions);
    if (!res) {
      // A session whose very first chunk, frame or record does not open
      // (a wrong key, a short salt, a replayed one) is a prober's or a
      // stranger's: it gets no answer and no telling close, as a
      // Shadowsocks server does. A refused disguise reads as the end of
      // the stream: discarded too.
      const bool ended = Is(res.error(), errs::EOF_()) && sh->cfg.ObfsMode.empty();
      if (first && !r->Opened() && !ended) {
        co_await ticket->Discard(c);
        co_return;
      }
      break;
    }
    if (!*res) break;
  }
  s->Close();
  accepted->Close();
}

bool AllLoopback(const std::string& listen) {
  auto parts = servershell::SplitListen(listen, true);
  if (parts.empty()) return false;
  for (const auto& p : parts) {
    auto ap = netip::ParseAddrPort(p);
    if (!ap || !ap->addr().IsLoopback()) return false;
  }
  return true;
}

}  // namespace

std::string SnellServer::String() const {
  auto t = value::ToJSON(value::Value(value::Mapping{
      {"Listen", Listen},
      {"Psk", Psk},
      {"Version", Version},
      {"Mode", Mode},
      {"UDP", UDP},
      {"ObfsMode", ObfsMode},
      {"ObfsHost", ObfsHost},
      {"ShadowTLS", sing::ToValue(ShadowTLS)},
      {"ResTLS", sing::ToValue(ResTLS)},
      {"JLSConfig", sing::ToValue(JLSConfig)},
  }));
  return t ? *t : std::string();
}

Result<sing::MultiAddrListenerPtr> New(std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions,
                                       const SnellServer& record) {
  SnellServer cfg = record;
  if (cfg.Version == 0) cfg.Version = 4;
  if (cfg.Version < 1 || cfg.Version > 6)
    return Fail(Error(fmt::format("snell inbound version {} is not supported", cfg.Version)));
  if (cfg.Version <= 5 && !cfg.Mode.empty())
    return Fail(Error("snell inbound mode is only supported on version 6"));
  if (cfg.Psk.empty()) return Fail(Error("snell inbound requires psk"));
  if (!cfg.ObfsMode.empty() && cfg.ObfsMode != "tls" && cfg.ObfsMode != "http")
    return Fail(Error(fmt::format("snell inbound obfs mode error: {}", cfg.ObfsMode)));
  auto sh = std::make_shared<Shared>();
  if (cfg.Version == 6) {
    if (auto r = snell::ValidateV6PSK(cfg.Psk); !r) return Fail(text::Errorf("snell inbound %w", r.error()));
    if (!cfg.ObfsMode.empty())
      return Fail(Error(fmt::format("snell inbound version 6 does not support obfs mode {}", cfg.ObfsMode)));
    auto m = snell::ParseV6Mode(cfg.Mode);
    if (!m) return Fail(text::Errorf("snell inbound %w", m.error()));
    sh->v6Mode = *m;
    // Without a key, "unsafe-raw" relays for anyone who can reach it: only
    // behind a camouflage layer that authenticates, or on loopback.
    const bool layered = cfg.ShadowTLS.Enable || cfg.ResTLS.Enable || cfg.JLSConfig.Enable;
    if (*m == snell::V6Mode::kUnsafeRaw && !layered && !AllLoopback(cfg.Listen))
      return Fail(Error("snell inbound unsafe-raw mode requires shadow-tls, res-tls or jls"));
  }
  sh->cfg = cfg;
  sh->tunnel = std::move(tunnel);
  sh->additions = std::move(additions);
  sh->hold = shell::NewAuthHold(lc);

  servershell::Spec spec;
  spec.record.Listen = cfg.Listen;
  spec.record.ShadowTLS = cfg.ShadowTLS;
  spec.record.ResTLS = cfg.ResTLS;
  spec.record.JLSConfig = cfg.JLSConfig;
  spec.config = record.String();
  spec.trimListen = true;
  spec.allowPlain = true;
  spec.handle = shell::BindHandler<Shared>(&HandleConn, sh);
  spec.tunnel = sh->tunnel;
  auto l = servershell::Listener::New(std::move(lc), std::move(spec));
  if (!l) return Fail(l.error());
  return sing::MultiAddrListenerPtr(std::move(*l));
}

namespace detail {
Task<void> ServeConn(net::ConnPtr c, constant::TunnelPtr tunnel, SnellServer cfg) {
  auto sh = std::make_shared<Shared>();
  if (cfg.Version == 6) sh->v6Mode = snell::ParseV6Mode(cfg.Mode).value_or(snell::V6Mode::kDefault);
  sh->cfg = std::move(cfg);
  sh->tunnel = std::move(tunnel);
  co_await HandleConn(sh, std::move(c));
}
}  // namespace detail

}  // namespace zarvo::sing_snell
