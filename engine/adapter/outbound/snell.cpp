#include "engine/adapter/outbound/snell.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/hop.h"
#include "engine/common/net/context_guard.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/text/format.h"
#include "engine/transport/simple-obfs/simpleobfs.h"

namespace zarvo::outbound {

const structure::RecordInfo& SnellOption::Fields() {
  using S = SnellOption;
  static const structure::RecordInfo info(
      "SnellOption", {
                         structure::Embed<&S::Basic>("BasicOption"),
                         structure::Field<&S::Name>("Name", R"(proxy:"name")"),
                         structure::Field<&S::Server>("Server", R"(proxy:"server")"),
                         structure::Field<&S::Port>("Port", R"(proxy:"port")"),
                         structure::Field<&S::Psk>("Psk", R"(proxy:"psk")"),
                         structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
                         structure::Field<&S::Version>("Version", R"(proxy:"version,omitempty")"),
                         structure::Field<&S::Reuse>("Reuse", R"(proxy:"reuse,omitempty")"),
                         structure::Field<&S::Mode>("Mode", R"(proxy:"mode,omitempty")"),
                         structure::Field<&S::ObfsOption>("ObfsOption", R"(proxy:"obfs-opts,omitempty")"),
                         structure::Field<&S::ClientFingerprint>("ClientFingerprint",
                                                                 R"(proxy:"client-fingerprint,omitempty")"),
                     });
  return info;
}

namespace {

Result<void> DecodeObfsOpts(const std::map<std::string, value::Value>& opts, SimpleObfsOption* out) {
  static const structure::DecoderOption opt{"obfs", true, structure::DashKeyRewriter()};
  value::Mapping m;
  for (const auto& [k, v] : opts) m.Set(k, v);
  return structure::Decoder(opt).Decode(m, out);
}

}  // namespace

Snell::Snell(const BaseOption& base, SnellOption option) : Base(base), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option) {
  SnellOption o = option;
  const std::string addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));
  SimpleObfsOption obfs;
  if (auto r = DecodeObfsOpts(o.ObfsOption, &obfs); !r)
    return Fail(text::Errorf("snell %s initialize obfs error: %w", addr, r.error()));
  const std::string& mode = obfs.Mode;
  bool known = mode.empty() || mode == "tls" || mode == "http" || mode == "shadow-tls" || mode == "jls" ||
               mode == "restls";
  if (!known) return Fail(text::Errorf("snell %s obfs mode error: %s", addr, mode));
  std::shared_ptr<const shadowtls::ShadowTLSOption> shadowTLS;
  if (mode == "shadow-tls") {
    auto t = NewShadowTLSPlugin(o.ObfsOption, o.ClientFingerprint);
    if (!t) return Fail(text::Errorf("snell %s initialize shadow-tls-plugin error: %w", addr, t.error()));
    shadowTLS = std::move(*t);
  }
  std::shared_ptr<const restls::Config> restlsConfig;
  if (mode == "restls") {
    auto r = NewRestlsPlugin(o.ObfsOption, o.ClientFingerprint);
    if (!r) return Fail(text::Errorf("snell %s initialize restls-plugin error: %w", addr, r.error()));
    restlsConfig = std::move(*r);
  }
  std::shared_ptr<const jls::ClientConfig> jlsConfig;
  if (mode == "jls") {
    auto j = NewJLSPlugin(o.ObfsOption, o.ClientFingerprint);
    if (!j) return Fail(text::Errorf("snell %s initialize jls-plugin error: %w", addr, j.error()));
    jlsConfig = std::move(*j);
  }

  if (o.Version == 0) o.Version = 1;
  if (o.Version == 5) o.Version = 4;
  const bool reuse = o.Version == 2 || ((o.Version == 4 || o.Version == 6) && o.Reuse);
  snell::V6Mode v6mode = snell::V6Mode::kDefault;
  switch (o.Version) {
    case 1:
    case 2:
      if (o.UDP) return Fail(text::Errorf("snell version %d not support UDP", o.Version));
      break;
    case 3:
    case 4:
      break;
    case 6: {
      if (auto r = snell::ValidateV6PSK(o.Psk); !r) return Fail(text::Errorf("snell %s %w", addr, r.error()));
      if (mode == "tls" || mode == "http")
        return Fail(text::Errorf("snell %s version 6 does not support obfs mode %s", addr, mode));
      auto m = snell::ParseV6Mode(o.Mode);
      if (!m) return Fail(text::Errorf("snell %s %w", addr, m.error()));
      v6mode = *m;
      break;
    }
    default:
      return Fail(text::Errorf("snell version error: %d", o.Version));
  }
  if (!o.Mode.empty() && o.Version != 6)
    return Fail(text::Errorf("snell %s mode is only supported on version 6", addr));

  const BaseOption b = NewBaseOption(o.Name, addr, constant::AdapterType::Snell, o.UDP, o.Basic);

  auto s = std::make_shared<Snell>(b, o);
  s->psk_ = o.Psk;
  s->obfs_ = std::move(obfs);
  s->shadowTLS_ = std::move(shadowTLS);
  s->jls_ = std::move(jlsConfig);
  s->restls_ = std::move(restlsConfig);
  s->version_ = o.Version;
  s->v6Mode_ = v6mode;
  s->reuse_ = reuse;
  if (reuse) {
    std::weak_ptr<Snell> weak = s;
    s->pool_ = snell::Pool::New([weak](async::Context ctx) { return Snell::PoolDial(weak, std::move(ctx)); });
  }
  return s;
}

Task<Result<snell::SnellPtr>> Snell::PoolDial(std::weak_ptr<Snell> self, Context ctx) {
  auto s = self.lock();
  if (!s) co_return Fail(errs::Closed());
  std::string network = "tcp";
  std::string address = s->addr_;
  auto c = co_await s->dialer_->DialContext(ctx, std::move(network), std::move(address));
  if (!c) co_return Fail(c.error());
  net::ConnPtr server = *c;
  auto layered = co_await s->camouflage(std::move(ctx), server);
  if (!layered) {
    server->Close();
    co_return Fail(layered.error());
  }
  // No request header here: the flow writes it.
  co_return s->streamConnContext(std::move(*layered));
}

snell::SnellPtr Snell::streamConnContext(net::ConnPtr c) {
  if (obfs_.Mode == "tls") {
    c = simpleobfs::NewTLSObfs(std::move(c), obfs_.Host);
  } else if (obfs_.Mode == "http") {
    c = simpleobfs::NewHTTPObfs(std::move(c), obfs_.Host, std::to_string(option_.Port));
  }
  if (version_ == 6) return std::make_shared<snell::Snell>(snell::NewV6Conn(std::move(c), psk_, v6Mode_));
  return snell::StreamConn(std::move(c), psk_, version_);
}

Task<Result<void>> Snell::writeHeaderContext(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  std::optional<net::ContextGuard> guard;
  if (ctx.Cancellable()) guard.emplace(net::SetupContextForConn(ctx, c));
  Result<void> out;
  if (metadata->NetWork == constant::NetWork::UDP) {
    out = co_await snell::WriteUDPHeader(c, version_);
    // From version 4 on the reply is read now; version 3 reads it with the
    // first packet.
    auto* plain = dynamic_cast<snell::Snell*>(c.get());
    if (out && version_ > 3 && plain) out = co_await plain->ReadReply();
  } else {
    std::string host = metadata->String();
    out = co_await snell::WriteHeaderWithReuse(c, std::move(host), metadata->DstPort, version_, reuse_);
  }
  if (guard) (*guard)(&out);
  co_return out;
}

Task<Result<net::ConnPtr>> Snell::camouflage(Context ctx, net::ConnPtr c) {
  if (jls_) {
    // Its error goes up unchanged.
    auto handshake = jls::NewClient(std::move(ctx), std::move(c), jls_);
    co_return co_await std::move(handshake);
  }
  if (restls_) {
    // Its error goes up unchanged.
    auto handshake = restls::NewRestls(std::move(ctx), std::move(c), restls_);
    auto r = co_await std::move(handshake);
    if (!r) co_return Fail(r.error());
    co_return net::ConnPtr(std::move(*r));
  }
  if (!shadowTLS_) co_return c;
  // Its error goes up unchanged.
  std::optional<shadowtls::ShadowTLSOption> opt = *shadowTLS_;
  auto handshake = shadowtls::NewShadowTLS(std::move(ctx), std::move(c), std::move(opt));
  co_return co_await std::move(handshake);
}

Task<Result<snell::SnellPtr>> Snell::StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  auto layered = co_await camouflage(ctx, std::move(c));
  if (!layered) co_return Fail(layered.error());
  auto s = streamConnContext(std::move(*layered));
  auto h = co_await writeHeaderContext(std::move(ctx), s, std::move(metadata));
  if (!h) co_return Fail(h.error());
  co_return s;
}

Task<Result<constant::ConnPtr>> Snell::DialContext(Context ctx, MetadataPtr metadata) {
  if (reuse_) {
    // The flow's context does not bound a new pooled dial.
    auto get = pool_->Get();
    auto got = co_await std::move(get);
    if (!got) co_return Fail(got.error());
    std::shared_ptr<snell::PoolConn> pc = *got;
    // A pooled session lives on the executor it was dialed on: the header
    // is written there.
    auto write = writeHeaderContext(std::move(ctx), pc, std::move(metadata));
    Result<void> h;
    auto here = co_await boost::asio::this_coro::executor;
    if (pc->GetExecutor() == here) {
      h = co_await std::move(write);
    } else {
      auto hop = zarvo::async::On(pc->GetExecutor(), std::move(write));
      h = co_await std::move(hop);
    }
    if (!h) {
      pc->Close();
      co_return Fail(h.error());
    }
    pc->MarkReusable();
    co_return NewConn(std::move(pc), *this);
  }
  std::string network = "tcp";
  std::string address = addr_;
  auto c = co_await dialer_->DialContext(ctx, std::move(network), std::move(address));
  if (!c) co_return Fail(text::Errorf("%s connect error: %w", addr_, c.error()));
  net::ConnPtr server = *c;
  auto s = co_await StreamConnContext(std::move(ctx), server, std::move(metadata));
  if (!s) {
    server->Close();
    co_return Fail(s.error());
  }
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  std::string network = "tcp";
  std::string address = addr_;
  auto c = co_await dialer_->DialContext(ctx, std::move(network), std::move(address));
  if (!c) co_return Fail(c.error());
  net::ConnPtr server = *c;
  auto s = co_await StreamConnContext(std::move(ctx), server, std::move(metadata));
  if (!s) {
    server->Close();
    co_return Fail(s.error());
  }
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  auto pc = std::make_shared<snell::PacketConn>(std::move(*s));
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), *this, std::move(self));
}

}  // namespace zarvo::outbound
