#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "engine/common/async/hop.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/auth_hold.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/common/utils/utils.h"
#include "engine/common/value/json.h"
#include "engine/listener/inner/inner.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/sing/handler.h"
#include "engine/listener/sing_sudoku/sing_sudoku.h"
#include "engine/log/log.h"
#include "engine/transport/socks5/socks5.h"
#include "engine/transport/sudoku/early.h"
#include "engine/transport/sudoku/handshake.h"
#include "engine/transport/sudoku/muxdial/muxdial.h"
#include "engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "engine/transport/sudoku/tunnel/tunnel.h"
#include "engine/transport/sudoku/uot.h"

namespace zarvo::sing_sudoku {

using async::Task;

struct Listener::State {
  std::atomic<bool> closed{false};
  std::string addr;
  std::string config;
};

namespace {

struct Shared {
  sudoku::ProtocolConfig protoConf;
  std::shared_ptr<sudoku::HTTPMaskTunnelServer> tunnelSrv;
  std::string fallback;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  sing::ListenerHandlerPtr handler;
  std::shared_ptr<sudoku::ReplayGuard> guard;
  std::shared_ptr<net::AuthHold> hold;
};

// One datagram of a UDP-over-TCP session; replies go back through the
// session's packet connection, named by the peer that sent them.
class UoTPacket final : public constant::UDPPacket {
 public:
  UoTPacket(pool::Block payload, net::packet::EnhancePacketConnPtr writer, net::CustomAddr rAddr)
      : payload_(std::move(payload)), writer_(std::move(writer)), rAddr_(std::move(rAddr)) {}
  net::ConstBytes Data() const override { return {payload_.data(), payload_.size()}; }
  void Drop() override {
    std::lock_guard lk(mu_);
    payload_ = pool::Block();
  }
  constant::NetAddr LocalAddr() const override { return rAddr_; }
  // Runs on the session's executor, whichever task replies.
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    auto w = writer_;
    auto here = co_await boost::asio::this_coro::executor;
    const net::Executor ex = w->GetExecutor();
    if (!ex || ex == here) co_return co_await w->WriteTo(b, netip::Destination(addr));
    auto hop = zarvo::async::On(ex, WriteOn(w, b, addr));
    co_return co_await std::move(hop);
  }

 private:
  static Task<Result<size_t>> WriteOn(net::packet::EnhancePacketConnPtr w, net::ConstBytes b,
                                      netip::AddrPort addr) {
    co_return co_await w->WriteTo(b, netip::Destination(addr));
  }
  std::mutex mu_;
  pool::Block payload_;
  net::packet::EnhancePacketConnPtr writer_;
  net::CustomAddr rAddr_;
};

Task<void> HandleUoTSession(std::shared_ptr<const Shared> sh, net::ConnPtr c) {
  // Replies come from tunnel tasks on any thread: the thread-safe wrapper
  // writes them whole on the session's executor.
  auto writer = net::packet::NewThreadSafePacketConn(std::make_shared<sudoku::UoTPacketConn>(c));
  sudoku::UoTReader reader(c);
  // Every session is its own association, also several from one client.
  const net::CustomAddr rAddr("Sudoku", utils::NewUUIDV4().String(), c->RemoteAddr());
  for (;;) {
    auto d = co_await reader.ReadDatagram();
    if (!d) {
      if (!Is(d.error(), errs::EOF_())) log::Debugln("[Sudoku][UoT] session closed: %v", d.error());
      break;
    }
    socks5::Addr target(std::move(d->addr));
    auto p = std::make_shared<UoTPacket>(std::move(d->payload), writer, rAddr);
    auto m = inbound::NewPacket(target, *p, constant::Type::SUDOKU, sh->additions);
    sh->tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
  c->Close();
}

// A multiplexed stream shown with the addresses of the connection that
// carries its session, so its flow has the client as its source.
class SessionAddrConn final : public net::ConnWrapper {
 public:
  SessionAddrConn(net::ConnPtr stream, netip::AddrPort local, netip::AddrPort remote)
      : ConnWrapper(std::move(stream)), local_(local), remote_(remote) {}
  netip::AddrPort LocalAddr() const override { return local_; }
  netip::AddrPort RemoteAddr() const override { return remote_; }

 private:
  netip::AddrPort local_, remote_;
};

Task<void> ServeStream(std::shared_ptr<const Shared> sh, socks5::Addr target, net::ConnPtr stream) {
  co_await sh->handler->HandleSocket(std::move(target), std::move(stream), sh->additions);
}

Task<void> ServeMultiplex(std::shared_ptr<const Shared> sh, net::ConnPtr c) {
  auto srv = sudokumuxdial::AcceptMultiplexServer(c);
  if (!srv) {
    c->Close();
    co_return;
  }
  std::shared_ptr<sudokumuxdial::MultiplexServer> mux = *srv;
  for (;;) {
    // Ends with the session, or with a stream whose open payload is no
    // address.
    auto a = co_await mux->AcceptTCP();
    if (!a) break;
    auto addr = socks5::ParseAddr(a->target);
    if (addr.empty()) {
      a->stream->Close();
      continue;
    }
    auto ex = a->stream->GetExecutor();
    auto conn = std::make_shared<SessionAddrConn>(net::deadline::NewDeadlineConn(a->stream), c->LocalAddr(),
                                                  c->RemoteAddr());
    async::Spawn(ex, ServeStream(sh, std::move(addr), std::move(conn)));
  }
  mux->Close();
}

// The bytes read from the client before the handshake gave up go first,
// then the two connections are relayed.
Task<void> RelayToFallback(std::shared_ptr<sudoku::SuspiciousConn> recorded, net::ConnPtr a, net::ConnPtr f) {
  std::vector<uint8_t> first = recorded ? recorded->GetBufferedAndRecorded() : std::vector<uint8_t>{};
  if (!first.empty()) {
    (void)f->SetWriteDeadline(std::chrono::steady_clock::now() + kFallbackWriteTimeout);
    auto w = co_await f->Write(first);
    if (!w) {
      f->Close();
      a->Close();
      co_return;
    }
    (void)f->SetWriteDeadline(std::nullopt);
  }
  // Reads go on after the recorded bytes.
  net::ConnPtr client = recorded ? net::ConnPtr(recorded) : a;
  co_await net::Relay(client, f);
}

Task<void> HandleConn(std::shared_ptr<const Shared> sh, net::ConnPtr a) {
  const std::string remote = a->RemoteAddrString();
  log::Debugln("[Sudoku] accepted %s", remote);
  auto ticket = sh->hold->Admit(a);
  net::ConnPtr c = a;
  sudoku::ProtocolConfig cfg = sh->protoConf;
  if (sh->tunnelSrv) {
    auto w = co_await sh->tunnelSrv->WrapConn(a);
    if (!w) {
      a->Close();
      co_return;
    }
    // The tunnel server took the connection over: its sessions are its own.
    if (w->handled) {
      ticket->Pass();
      co_return;
    }
    if (w->conn) c = w->conn;
    if (w->cfg) cfg = std::move(*w->cfg);
  }
  // A tunnel request the tunnel server refused goes to the fallback as the
  // client sent it.
  if (!sh->fallback.empty()) {
    if (auto* pre = dynamic_cast<sudokutunnel::PreBufferedConn*>(c.get()); pre && pre->IsHTTPMaskRejected()) {
      auto f = inner::HandleTcp(sh->tunnel, sh->fallback, "");
      if (!f || !ticket->Pass()) {
        if (f) (*f)->Close();
        c->Close();
        co_return;
      }
      co_await net::Relay(c, *f);
      co_return;
    }
  }
  // A session end of the tunnel (not the accepted connection itself).
  const bool inTunnel = c != a && !dynamic_cast<sudokutunnel::PreBufferedConn*>(c.get());
  auto hs = co_await sudoku::ServerHandshake(c, cfg, sh->guard);
  if (!hs) {
    const auto* sus = sudoku::AsSuspicious(hs.error());
    if (!sus || !sus->Conn) {
      log::Debugln("[Sudoku] handshake failed from %s: %v", remote, hs.error());
      c->Close();
      a->Close();
      co_return;
    }
    log::Warnln("[Sudoku] suspicious handshake from %s: %v", remote, hs.error());
    if (inTunnel) {
      // The bytes recorded here are tunnel payload, not what the client
      // sent to the port, and the connection itself was taken by the
      // tunnel: nothing goes to the fallback.
      co_await ticket->Discard(c);
      a->Close();
      co_return;
    }
    auto recorded = sus->Conn;
    if (!sh->fallback.empty()) {
      auto f = inner::HandleTcp(sh->tunnel, sh->fallback, "");
      if (f && ticket->Pass()) {
        co_await RelayToFallback(recorded, a, *f);
        co_return;
      }
      if (f) (*f)->Close();
    }
    // A wrong key is never answered.
    co_await ticket->Discard(recorded);
    a->Close();
    co_return;
  }
  if (!ticket->Pass()) {
    hs->Conn->Close();
    a->Close();
    co_return;
  }
  net::ConnPtr d = net::deadline::NewDeadlineConn(hs->Conn);
  auto sess = co_await sudoku::ReadServerSession(d, hs->Meta);
  if (!sess) {
    log::Warnln("[Sudoku] read session failed from %s: %v", remote, sess.error());
    d->Close();
    co_return;
  }
  switch (sess->Type) {
    case sudoku::SessionType::TCP: {
      auto addr = socks5::ParseAddr(sess->Target);
      if (addr.empty()) {
        log::Warnln("[Sudoku] invalid target from %s: %q", remote, sess->Target);
        sess->Conn->Close();
        co_return;
      }
      co_await sh->handler->HandleSocket(std::move(addr), sess->Conn, sh->additions);
      break;
    }
    case sudoku::SessionType::Multiplex:
      co_await ServeMultiplex(sh, sess->Conn);
      break;
    case sudoku::SessionType::UoT:
      co_await HandleUoTSession(sh, sess->Conn);
      break;
  }
}

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

value::Value OptionalValue(const std::optional<int>& v) {
  return v ? value::Value(*v) : value::Value(nullptr);
}

}  // namespace

std::string SudokuServer::String() const {
  value::Sequence tables;
  for (const auto& t : CustomTables) tables.push_back(t);
  auto t = value::ToJSON(value::Value(value::Mapping{
      {"Enable", Enable},
      {"Listen", Listen},
      {"Key", Key},
      {"AEADMethod", AEADMethod},
      {"PaddingMin", OptionalValue(PaddingMin)},
      {"PaddingMax", OptionalValue(PaddingMax)},
      {"TableType", TableType},
      {"HandshakeTimeoutSecond", OptionalValue(HandshakeTimeoutSecond)},
      {"EnablePureDownlink", EnablePureDownlink ? value::Value(*EnablePureDownlink) : value::Value(nullptr)},
      {"CustomTable", CustomTable},
      {"CustomTables", CustomTables.empty() ? value::Value(nullptr) : value::Value(std::move(tables))},
      {"DisableHTTPMask", DisableHTTPMask},
      {"HTTPMaskMode", HTTPMaskMode},
      {"PathRoot", PathRoot},
      {"Fallback", Fallback},
      {"MuxOption", sing::ToValue(MuxOption)},
  }));
  return t ? *t : std::string();
}

Result<sudoku::ProtocolConfig> BuildProtocolConfig(const SudokuServer& cfg) {
  auto tableType = sudoku::NormalizeTableType(cfg.TableType);
  if (!tableType) return Fail(tableType.error());
  int64_t pmin = 10, pmax = 30;
  if (cfg.PaddingMin && cfg.PaddingMax) {
    pmin = *cfg.PaddingMin;
    pmax = *cfg.PaddingMax;
  } else if (cfg.PaddingMax) {
    pmax = *cfg.PaddingMax;
    if (pmax < 10) pmin = pmax;
  } else if (cfg.PaddingMin) {
    pmin = *cfg.PaddingMin;
    if (pmin > 30) pmax = pmin;
  }
  auto tables = sudoku::NewServerTablesWithCustomPatterns(sudoku::ServerAEADSeed(cfg.Key), *tableType,
                                                          cfg.CustomTable, cfg.CustomTables);
  if (!tables) return Fail(tables.error());
  sudoku::ProtocolConfig c;
  c.Key = cfg.Key;
  c.AEADMethod = cfg.AEADMethod.empty() ? "chacha20-poly1305" : cfg.AEADMethod;
  c.PaddingMin = pmin;
  c.PaddingMax = pmax;
  c.EnablePureDownlink = cfg.EnablePureDownlink.value_or(true);
  c.HandshakeTimeoutSeconds = cfg.HandshakeTimeoutSecond.value_or(5);
  c.DisableHTTPMask = cfg.DisableHTTPMask;
  c.HTTPMaskMode = cfg.HTTPMaskMode;
  c.HTTPMaskPathRoot = Trimmed(cfg.PathRoot);
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = std::move(*tables);
  }
  return c;
}

std::string Listener::Address() const {
  auto list = AddrList();
  return list.empty() ? std::string() : list.front().ToString();
}

std::vector<netip::AddrPort> Listener::AddrList() const {
  return inner_ ? inner_->AddrList() : std::vector<netip::AddrPort>{};
}

Result<void> Listener::Close() {
  st_->closed.store(true);
  return inner_ ? inner_->Close() : Result<void>{};
}

std::string Listener::Config() const { return st_->config; }

Result<std::shared_ptr<Listener>> New(std::shared_ptr<constant::InboundListenConfig> lc,
                                      const SudokuServer& cfg, constant::TunnelPtr tunnel,
                                      inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SUDOKU"), inbound::WithSpecialRules("")};
  auto handler = sing::NewListenerHandler(
      {.Tunnel = tunnel, .Type = constant::Type::SUDOKU, .Additions = additions, .MuxOption = cfg.MuxOption});
  if (!handler) return Fail(handler.error());
  auto conf = BuildProtocolConfig(cfg);
  if (!conf) return Fail(conf.error());
  auto sh = std::make_shared<Shared>();
  sh->hold = shell::NewAuthHold(lc);
  sh->protoConf = std::move(*conf);
  sh->fallback = Trimmed(cfg.Fallback);
  sh->tunnel = tunnel;
  sh->additions = additions;
  sh->handler = std::move(*handler);
  sh->guard = ProcessReplayGuard();
  // A tunnel server only in the tunnel modes; with a fallback it passes
  // refused requests on instead of answering them.
  auto ts = sudoku::HTTPMaskTunnelServer::New(sh->protoConf, !sh->fallback.empty(), sh->guard);
  if (ts->tunnel()) sh->tunnelSrv = std::move(ts);

  auto st = std::make_shared<Listener::State>();
  st->addr = cfg.Listen;
  st->config = cfg.String();
  servershell::Spec spec;
  spec.record.Listen = cfg.Listen;
  spec.config = st->config;
  spec.allowPlain = true;
  spec.handle = shell::BindHandler<Shared>(&HandleConn, sh);
  spec.tunnel = tunnel;
  auto l = servershell::Listener::New(std::move(lc), std::move(spec));
  if (!l) return Fail(l.error());
  return std::make_shared<Listener>(std::move(st), std::move(*l));
}

std::shared_ptr<sudoku::ReplayGuard> ProcessReplayGuard() {
  static const auto guard = std::make_shared<sudoku::ReplayGuard>();
  return guard;
}

}  // namespace zarvo::sing_sudoku
