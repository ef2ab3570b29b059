#include <array>
#include <map>

#include "engine/common/net/auth_hold.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/value/json.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/sing/handler.h"
#include "engine/listener/sing_anytls/sing_anytls.h"
#include "engine/transport/anytls/session.h"
#include "lib/crypto/kdf.h"
#include "lib/socksaddr/socksaddr.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::sing_anytls {

using async::Task;

namespace {

using Digest = std::array<uint8_t, 32>;

struct Shared {
  std::map<Digest, std::string> users;
  anytls::PaddingRefPtr padding;
  sing::ListenerHandlerPtr handler;
  bool plain = false;  // no TLS or camouflage layer under the session
  std::shared_ptr<net::AuthHold> hold;
};

// The destination in SOCKS form, read from the stream piece by piece.
Task<Result<netip::Destination>> ReadSocksAddr(net::ConnPtr c) {
  std::vector<uint8_t> buf(2);
  if (auto r = co_await net::ReadFull(c, buf); !r) co_return Fail(r.error());
  auto size = socksaddr::SizeFromPrefix(buf);
  if (!size) co_return Fail(size.error());
  buf.resize(*size);
  if (auto r = co_await net::ReadFull(c, net::Bytes(buf).subspan(2)); !r) co_return Fail(r.error());
  auto parsed = socksaddr::Parse(buf);
  if (!parsed) co_return Fail(parsed.error());
  co_return parsed->dst;
}

Task<void> ServeStream(std::shared_ptr<const Shared> sh, async::Context ctx, netip::Destination source,
                       anytls::StreamPtr st) {
  auto dst = co_await ReadSocksAddr(st);
  if (!dst) {
    // The client learns why this stream failed and keeps its session: left
    // unanswered, its open watch would end every stream of the session.
    (void)co_await st->HandshakeFailure(dst.error());
  } else if (auto ok = co_await st->HandshakeSuccess(); ok) {
    net::ProtocolMetadata md{"", std::move(source), std::move(*dst)};
    (void)co_await sh->handler->NewConnection(std::move(ctx), st, std::move(md));
  }
  (void)co_await st->CloseWithError(net::deadline::ErrClosedPipe());
}

// On a plain listener a refused client learns nothing, not even where the
// server stopped reading; behind TLS the connection just closes.
Task<void> Refuse(std::shared_ptr<const Shared> sh, net::AuthTicketPtr ticket, net::ConnPtr c) {
  if (sh->plain) {
    co_await ticket->Discard(c);
  } else {
    c->Close();
  }
}

// Until the client has sent something (behind TLS: until its handshake is
// made), so that the first read's buffer is not held for a silent one.
Task<Result<void>> WaitForClient(net::ConnPtr c) {
  if (auto* tls = dynamic_cast<ssl::TlsConn*>(c.get())) co_return co_await tls->Handshake();
  if (auto* tcp = dynamic_cast<net::TcpConn*>(c.get())) co_return co_await tcp->WaitReadable();
  co_return Result<void>{};
}

Task<void> HandleConn(std::shared_ptr<const Shared> sh, net::ConnPtr c) {
  auto ticket = sh->hold->Admit(c);
  if (!co_await WaitForClient(c)) {
    c->Close();
    co_return;
  }
  std::vector<uint8_t> first(kFirstReadSize);
  auto n = co_await c->Read(first);
  if (!n) {
    c->Close();
    co_return;
  }
  first.resize(*n);
  if (first.size() < 32) {
    co_await Refuse(sh, ticket, c);
    co_return;
  }
  Digest d;
  std::copy(first.begin(), first.begin() + 32, d.begin());
  auto user = sh->users.find(d);
  if (user == sh->users.end()) {
    co_await Refuse(sh, ticket, c);
    co_return;
  }
  if (first.size() < kAuthHeaderSize) {
    co_await Refuse(sh, ticket, c);
    co_return;
  }
  const size_t padding = size_t(first[32]) << 8 | first[33];
  if (first.size() < kAuthHeaderSize + padding) {
    co_await Refuse(sh, ticket, c);
    co_return;
  }
  if (!ticket->Pass()) {
    c->Close();
    co_return;
  }
  std::vector<uint8_t> rest(first.begin() + static_cast<std::ptrdiff_t>(kAuthHeaderSize + padding),
                            first.end());
  auto cached = net::NewCachedConn(c, std::move(rest));
  // The password's user wins over one a camouflage layer authenticated,
  // unless it has no name.
  inbound::Additions extra;
  if (auto camouflage = servershell::CamouflageUser(c.get()))
    extra.push_back(inbound::WithInUser(*camouflage));
  auto ctx = async::WithValue(async::Context::Background(), sing::kAdditionsKey, std::move(extra));
  if (!user->second.empty()) ctx = async::WithValue(ctx, net::kAuthUserKey, user->second);
  netip::Destination source(c->RemoteAddr());
  auto ex = c->GetExecutor();
  auto session = anytls::Session::NewServerSession(
      cached,
      [sh, ctx, source, ex](anytls::StreamPtr st) {
        async::Spawn(ex, ServeStream(sh, ctx, source, std::move(st)));
      },
      sh->padding);
  co_await session->Run();
  (void)session->Close();
  c->Close();
}

// What every connection of one server reads: the users by digest, the
// padding scheme and the handler.
Result<std::shared_ptr<Shared>> NewShared(const AnyTLSServer& cfg, constant::TunnelPtr tunnel,
                                          inbound::Additions additions, std::shared_ptr<net::AuthHold> hold) {
  auto sh = std::make_shared<Shared>();
  sh->hold = std::move(hold);
  for (const auto& [name, password] : cfg.Users) {
    auto h = crypto::Hash(crypto::Digest::SHA256,
                          {reinterpret_cast<const uint8_t*>(password.data()), password.size()});
    Digest d;
    std::copy(h.begin(), h.end(), d.begin());
    sh->users[d] = name;
  }
  sh->padding = std::make_shared<anytls::PaddingRef>();
  const std::string scheme =
      cfg.PaddingScheme.empty() ? std::string(anytls::DefaultPaddingScheme()) : cfg.PaddingScheme;
  if (!anytls::UpdatePaddingScheme(scheme, *sh->padding))
    return Fail(Error("incorrect padding scheme format"));
  auto handler =
      sing::NewListenerHandler({.Tunnel = tunnel, .Type = constant::Type::ANYTLS, .Additions = additions});
  if (!handler) return Fail(handler.error());
  sh->handler = std::move(*handler);
  return sh;
}

}  // namespace

namespace detail {
Task<void> ServeConn(net::ConnPtr c, constant::TunnelPtr tunnel, AnyTLSServer cfg) {
  auto sh = NewShared(cfg, std::move(tunnel), {}, net::AuthHold::New());
  if (!sh) {
    c->Close();
    co_return;
  }
  (*sh)->plain = true;
  co_await HandleConn(*sh, std::move(c));
}
}  // namespace detail

std::string AnyTLSServer::String() const {
  value::Value users = nullptr;
  if (!Users.empty()) {
    value::Mapping m;
    for (const auto& [k, v] : Users) m.Set(k, v);
    users = std::move(m);
  }
  auto t = value::ToJSON(value::Value(value::Mapping{
      {"Enable", Enable},
      {"Listen", Listen},
      {"Users", users},
      {"Certificate", Certificate},
      {"PrivateKey", PrivateKey},
      {"ClientAuthType", ClientAuthType},
      {"ClientAuthCert", ClientAuthCert},
      {"EchKey", EchKey},
      {"ShadowTLS", sing::ToValue(ShadowTLS)},
      {"ResTLS", sing::ToValue(ResTLS)},
      {"JLSConfig", sing::ToValue(JLSConfig)},
      {"AllowInsecure", AllowInsecure},
      {"PaddingScheme", PaddingScheme},
  }));
  return t ? *t : std::string();
}

Result<sing::MultiAddrListenerPtr> New(const AnyTLSServer& cfg,
                                       std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-ANYTLS"), inbound::WithSpecialRules("")};
  servershell::Record r;
  r.Listen = cfg.Listen;
  r.Certificate = cfg.Certificate;
  r.PrivateKey = cfg.PrivateKey;
  r.ClientAuthType = cfg.ClientAuthType;
  r.ClientAuthCert = cfg.ClientAuthCert;
  r.EchKey = cfg.EchKey;
  r.ShadowTLS = cfg.ShadowTLS;
  r.ResTLS = cfg.ResTLS;
  r.JLSConfig = cfg.JLSConfig;

  auto sh = NewShared(cfg, tunnel, additions, shell::NewAuthHold(lc));
  if (!sh) return Fail(sh.error());
  (*sh)->plain = servershell::SecurityModes(r).empty();

  servershell::Spec spec;
  spec.record = std::move(r);
  spec.config = cfg.String();
  spec.allowPlain = cfg.AllowInsecure;
  spec.plainRefusal = std::string(servershell::kAnyTLSPlainRefusal);
  spec.handle = shell::BindHandler<Shared>(&HandleConn, *sh);
  spec.tunnel = tunnel;
  auto l = servershell::Listener::New(std::move(lc), std::move(spec));
  if (!l) return Fail(l.error());
  return sing::MultiAddrListenerPtr(std::move(*l));
}

}  // namespace zarvo::sing_anytls
