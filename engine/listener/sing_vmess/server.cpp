#include <algorithm>

#include "engine/common/text/format.h"
#include "engine/common/value/json.h"
#include "engine/listener/reality/reality.h"
#include "engine/listener/servershell/jls.h"
#include "engine/listener/servershell/restls.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/servershell/shadowtls.h"
#include "engine/listener/servershell/tlsmirror.h"
#include "engine/listener/shell/listener.h"
#include "engine/listener/sing/handler.h"
#include "engine/listener/sing_vmess/sing_vmess.h"
#include "engine/ntp/clock.h"
#include "engine/transport/mekya/mekya.h"
#include "engine/transport/mkcp/listener.h"
#include "engine/transport/vmess/protocol/service.h"

namespace zarvo::sing_vmess {

using async::Task;

namespace {

// What every connection of one server reads. The service calls the handler
// through a plain pointer: both live as long as any connection does.
struct Shared {
  sing::ListenerHandlerPtr handler;
  std::shared_ptr<vmessproto::Service> service;
  std::shared_ptr<net::AuthHold> hold;
};

Task<void> HandleConn(std::shared_ptr<const Shared> sh, net::ConnPtr c) {
  auto ticket = sh->hold->Admit(c);
  // The user a camouflage layer authenticated labels the flow unless the
  // VMess user has a name.
  inbound::Additions extra;
  if (auto user = servershell::CamouflageUser(c.get())) extra.push_back(inbound::WithInUser(*user));
  auto ctx = async::WithValue(async::Context::Background(), sing::kAdditionsKey, std::move(extra));
  ctx = async::WithValue(ctx, net::kAuthTicketKey, ticket);
  net::ProtocolMetadata md{"vmess", netip::Destination(c->RemoteAddr()), {}};
  // A client that fails to authenticate has been discarded by the service
  // until the deadline.
  auto r = co_await sh->service->NewConnection(std::move(ctx), c, std::move(md));
  if (!r) c->Close();
}

class Listener final : public constant::MultiAddrListener {
 public:
  Listener(std::string config, std::shared_ptr<vmessproto::Service> service)
      : config_(std::move(config)), service_(std::move(service)) {}

  std::vector<netip::AddrPort> AddrList() const override {
    std::vector<netip::AddrPort> out;
    for (const auto& l : listeners_) out.push_back(l->Addr());
    return out;
  }
  // Closes every listener (HTTP serving ends with its listener; accept
  // loops end on their closed socket), then stops the renewal task.
  Result<void> Close() override {
    std::optional<Error> last;
    for (const auto& l : listeners_)
      if (auto r = l->Close(); !r) last = r.error();
    service_->Close();
    if (last) return Fail(*last);
    return {};
  }
  std::string Config() const override { return config_; }

  void Add(shell::ListenerPtr l) { listeners_.push_back(std::move(l)); }

 private:
  std::string config_;
  std::shared_ptr<vmessproto::Service> service_;
  std::vector<shell::ListenerPtr> listeners_;
};

mkcp::Config KcpSettings(const MKCPConfig& k) {
  return {.MTU = k.MTU,
          .TTI = k.TTI,
          .UplinkCapacity = k.UplinkCapacity,
          .DownlinkCapacity = k.DownlinkCapacity,
          .Congestion = k.Congestion,
          .WriteBuffer = k.WriteBuffer,
          .ReadBuffer = k.ReadBuffer,
          .Seed = k.Seed,
          .Header = k.Header};
}

// The outermost socket of one address: TCP, or UDP carrying mKCP.
Result<std::shared_ptr<net::Listener>> Open(const std::shared_ptr<constant::InboundListenConfig>& lc,
                                            const std::string& addr, const MKCPConfig& kcp) {
  if (!kcp.Enable) return shell::Listen(lc, addr);
  auto pc = shell::ListenPacket(lc, addr);
  if (!pc) return Fail(pc.error());
  auto l = mkcp::Listener::Listen(async::Context::Background(), *pc, KcpSettings(kcp));
  if (!l) {
    (*pc)->Close();
    return Fail(l.error());
  }
  return std::shared_ptr<net::Listener>(*l);
}

mekya::Config MekyaSettings(const MekyaConfig& m) {
  return {.KCP = KcpSettings(m.KCP),
          .URL = m.URL,
          .H2PoolSize = m.H2PoolSize,
          .MaxWriteDelay = m.MaxWriteDelay,
          .MaxRequestSize = m.MaxRequestSize,
          .PollingIntervalInitial = m.PollingIntervalInitial,
          .MaxWriteSize = m.MaxWriteSize,
          .MaxWriteDurationMs = m.MaxWriteDurationMs,
          .MaxSimultaneousWriteConnection = m.MaxSimultaneousWriteConnection,
          .PacketWritingBuffer = m.PacketWritingBuffer};
}

// The security layers the record switches on, in the order certificate,
// reality, tlsmirror, shadow-tls, res-tls, jls.
std::vector<std::string> SecurityModes(const VmessServer& cfg, const servershell::Record& r) {
  auto modes = servershell::SecurityModes(r);
  if (!cfg.TLSMirrorConfig.PrimaryKey.empty()) {
    auto at = modes.begin();
    while (at != modes.end() && (*at == "certificate" || *at == "reality")) ++at;
    modes.insert(at, "tlsmirror");
  }
  return modes;
}

servershell::TLSMirrorSettings MirrorSettings(const TLSMirrorConfig& m) {
  servershell::TLSMirrorSettings s;
  s.config.PrimaryKey = m.PrimaryKey;
  s.config.ExplicitNonceCipherSuites = m.ExplicitNonceCiphersuites;
  s.config.DeferInstanceDerivedWrite = {m.DeferInstanceDerivedWriteTime.BaseNanoseconds,
                                        m.DeferInstanceDerivedWriteTime.UniformRandomMultiplierNanoseconds};
  s.config.TransportLayerPadding.Enabled = m.TransportLayerPadding.Enabled;
  if (m.ConnectionEnrolment)
    s.config.ConnectionEnrolment = tlsmirror::ConnectionEnrolment{
        m.ConnectionEnrolment->PrimaryIngressOutbound, m.ConnectionEnrolment->PrimaryEgressOutbound};
  s.config.SequenceWatermarkingEnabled = m.SequenceWatermarkingEnabled;
  s.dest = m.Dest;
  s.proxy = m.Proxy;
  return s;
}

// Steps 3 and 8 to 13 of the start: everything that may refuse the record
// before a socket opens. Returns what the listeners serve with.
struct Layers {
  ssl::ConfigPtr tls;  // set when certificate TLS is on
  std::optional<servershell::ShadowTLSBuilder> shadowTLS;
  std::optional<reality::Builder> realityLayer;
  std::optional<servershell::JLSBuilder> jls;
  std::optional<servershell::RestlsBuilder> restls;
  shell::ConnHandler serve;
};

Result<Layers> Prepare(const VmessServer& cfg, const servershell::Record& r, shell::ConnHandler handle,
                       constant::TunnelPtr tunnel) {
  auto tls = servershell::BuildTLSConfig(r);
  if (!tls) return Fail(tls.error());

  auto modes = SecurityModes(cfg, r);
  if (modes.size() > 1) {
    std::string names;
    for (const auto& m : modes) names += (names.empty() ? "" : ", ") + m;
    return Fail(Error("security modes are mutually exclusive: " + names));
  }
  if (cfg.MKCPConfig.Enable) {
    const char* layer = cfg.ShadowTLS.Enable   ? "ShadowTLS"
                        : cfg.ResTLS.Enable    ? "Restls"
                        : cfg.JLSConfig.Enable ? "JLS"
                                               : nullptr;
    if (layer) return Fail(Error(std::string(layer) + " only supports TCP transports"));
  }
  // A mirror whose key cannot be decoded would drop every connection, a
  // prober's too, and one with a site but no key would serve plain VMess:
  // either way the camouflage is gone, so the start is refused.
  if (const auto& m = cfg.TLSMirrorConfig; !m.PrimaryKey.empty() || !m.Dest.empty()) {
    if (auto k = tlsmirror::DecodePrimaryKey(m.PrimaryKey); !k) return Fail(k.error());
  }
  // The camouflage servers are not part of this build; a record that asks
  // for one is refused rather than served without it.
  Layers out;
  if (!cfg.RealityConfig.PrivateKey.empty()) {
    auto b = reality::Builder::Build(cfg.RealityConfig, tunnel);
    if (!b) return Fail(b.error());
    out.realityLayer = std::move(*b);
  }
  if (cfg.ShadowTLS.Enable) {
    auto b = servershell::ShadowTLSBuilder::New(std::move(tunnel), cfg.ShadowTLS);
    if (!b) return Fail(b.error());
    out.shadowTLS = std::move(*b);
  }
  if (cfg.ResTLS.Enable) {
    auto b = servershell::RestlsBuilder::New(tunnel, cfg.ResTLS);
    if (!b) return Fail(b.error());
    out.restls = std::move(*b);
  }
  if (cfg.JLSConfig.Enable) {
    auto b = servershell::JLSBuilder::New(tunnel, cfg.JLSConfig);
    if (!b) return Fail(b.error());
    out.jls = std::move(*b);
  }

  auto transport = servershell::BuildHTTPTransport(r, handle);
  if (!transport) return Fail(transport.error());
  // mekya: the TLS layer offers both HTTP versions, each missing one put
  // first.
  if (cfg.MekyaConfig.Enable) {
    auto& alpn = (*tls)->NextProtos;
    for (const char* p : {"http/1.1", "h2"})
      if (std::find(alpn.begin(), alpn.end(), p) == alpn.end()) alpn.insert(alpn.begin(), p);
  }

  if ((*tls)->GetCertificate) out.tls = *tls;
  out.serve = std::move(handle);
  if (*transport) {
    (*tls)->NextProtos = (*transport)->alpn;
    http::ServerOptions opts;
    opts.idleTimeout = servershell::kHTTPIdleTimeout;
    opts.h2c = (*transport)->h2c;
    auto server = std::make_shared<http::Server>(std::move((*transport)->handler), opts);
    out.serve = [server](net::ConnPtr c) { return server->ServeConn(std::move(c)); };
  }
  return out;
}

}  // namespace

value::Value ToValue(const std::vector<VmessUser>& users) {
  if (users.empty()) return nullptr;
  value::Sequence s;
  for (const auto& u : users)
    s.push_back(value::Mapping{{"Username", u.Username}, {"UUID", u.UUID}, {"AlterID", u.AlterID}});
  return s;
}

value::Value ToValue(const MKCPConfig& k) {
  return value::Mapping{{"Enable", k.Enable},
                        {"MTU", k.MTU},
                        {"TTI", k.TTI},
                        {"UplinkCapacity", k.UplinkCapacity},
                        {"DownlinkCapacity", k.DownlinkCapacity},
                        {"Congestion", k.Congestion},
                        {"WriteBuffer", k.WriteBuffer},
                        {"ReadBuffer", k.ReadBuffer},
                        {"Seed", k.Seed},
                        {"Header", k.Header}};
}

value::Value ToValue(const TLSMirrorConfig& m) {
  value::Value suites = nullptr;
  if (!m.ExplicitNonceCiphersuites.empty()) {
    value::Sequence s;
    for (uint16_t v : m.ExplicitNonceCiphersuites) s.push_back(v);
    suites = std::move(s);
  }
  value::Value enrolment = nullptr;
  if (m.ConnectionEnrolment)
    enrolment = value::Mapping{{"PrimaryIngressOutbound", m.ConnectionEnrolment->PrimaryIngressOutbound},
                               {"PrimaryEgressOutbound", m.ConnectionEnrolment->PrimaryEgressOutbound}};
  return value::Mapping{
      {"PrimaryKey", m.PrimaryKey},
      {"Dest", m.Dest},
      {"Proxy", m.Proxy},
      {"ExplicitNonceCiphersuites", suites},
      {"DeferInstanceDerivedWriteTime",
       value::Mapping{{"BaseNanoseconds", m.DeferInstanceDerivedWriteTime.BaseNanoseconds},
                      {"UniformRandomMultiplierNanoseconds",
                       m.DeferInstanceDerivedWriteTime.UniformRandomMultiplierNanoseconds}}},
      {"TransportLayerPadding", value::Mapping{{"Enabled", m.TransportLayerPadding.Enabled}}},
      {"ConnectionEnrolment", enrolment},
      {"SequenceWatermarkingEnabled", m.SequenceWatermarkingEnabled}};
}

value::Value ToValue(const MekyaConfig& m) {
  return value::Mapping{{"Enable", m.Enable},
                        {"URL", m.URL},
                        {"H2PoolSize", m.H2PoolSize},
                        {"MaxWriteDelay", m.MaxWriteDelay},
                        {"MaxRequestSize", m.MaxRequestSize},
                        {"PollingIntervalInitial", m.PollingIntervalInitial},
                        {"MaxWriteSize", m.MaxWriteSize},
                        {"MaxWriteDurationMs", m.MaxWriteDurationMs},
                        {"MaxSimultaneousWriteConnection", m.MaxSimultaneousWriteConnection},
                        {"PacketWritingBuffer", m.PacketWritingBuffer},
                        {"KCP", ToValue(m.KCP)}};
}

std::string VmessServer::String() const {
  auto t = value::ToJSON(value::Value(value::Mapping{
      {"Enable", Enable},
      {"Listen", Listen},
      {"Users", ToValue(Users)},
      {"WsPath", WsPath},
      {"GrpcServiceName", GrpcServiceName},
      {"Certificate", Certificate},
      {"PrivateKey", PrivateKey},
      {"ClientAuthType", ClientAuthType},
      {"ClientAuthCert", ClientAuthCert},
      {"EchKey", EchKey},
      {"ShadowTLS", sing::ToValue(ShadowTLS)},
      {"ResTLS", sing::ToValue(ResTLS)},
      {"JLSConfig", sing::ToValue(JLSConfig)},
      {"RealityConfig", servershell::RealityValue(RealityConfig)},
      {"TLSMirrorConfig", ToValue(TLSMirrorConfig)},
      {"MekyaConfig", ToValue(MekyaConfig)},
      {"MKCPConfig", ToValue(MKCPConfig)},
      {"MuxOption", sing::ToValue(MuxOption)},
  }));
  return t ? *t : std::string();
}

Result<sing::MultiAddrListenerPtr> New(const VmessServer& cfg,
                                       std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-VMESS"), inbound::WithSpecialRules("")};
  // The TLS mirror answers enrolment control connections that arrive as
  // VMess streams itself: its tunnel wrapper goes in front of the handler.
  std::optional<servershell::TLSMirrorBuilder> mirror;
  constant::TunnelPtr handlerTunnel = tunnel;
  if (!cfg.TLSMirrorConfig.PrimaryKey.empty()) {
    mirror.emplace(MirrorSettings(cfg.TLSMirrorConfig), tunnel);
    handlerTunnel = mirror->WrapTunnel(tunnel);
  }
  auto handler = sing::NewListenerHandler({.Tunnel = handlerTunnel,
                                           .Type = constant::Type::VMESS,
                                           .Additions = std::move(additions),
                                           .MuxOption = cfg.MuxOption});
  if (!handler) return Fail(handler.error());
  if (cfg.MekyaConfig.Enable) {
    if (cfg.MKCPConfig.Enable) return Fail(Error("mkcp-config is unavailable in mekya"));
    if (!cfg.WsPath.empty() || !cfg.GrpcServiceName.empty())
      return Fail(Error("ws and grpc are unavailable in mekya"));
  }

  auto sh = std::make_shared<Shared>();
  sh->hold = shell::NewAuthHold(lc);
  sh->handler = std::move(*handler);
  sh->service = vmessproto::Service::New(sh->handler.get(), {.now = [] { return ntp::Now(); }});
  std::vector<std::string> names, ids;
  std::vector<int> alterIDs;
  for (const auto& u : cfg.Users) {
    names.push_back(u.Username);
    ids.push_back(u.UUID);
    alterIDs.push_back(u.AlterID);
  }
  if (auto r = sh->service->UpdateUsers(std::move(names), std::move(ids), std::move(alterIDs)); !r)
    return Fail(r.error());
  sh->service->Start(async::Runtime::Default().NextExecutor());
  auto l = std::make_shared<Listener>(cfg.String(), sh->service);

  const servershell::Record r = servershell::RecordOf(cfg);
  auto layers = Prepare(cfg, r, shell::BindHandler<Shared>(&HandleConn, sh), tunnel);
  if (!layers) {
    // The renewal task started above stops with the failed start.
    (void)l->Close();
    return Fail(layers.error());
  }

  for (auto& addr : servershell::SplitListen(cfg.Listen, true)) {
    auto sock = Open(lc, addr, cfg.MKCPConfig);
    if (!sock) {
      // Nothing of a failed start stays open: earlier listeners and the
      // renewal task end here.
      (void)l->Close();
      return Fail(sock.error());
    }
    std::shared_ptr<net::Listener> wrapped = *sock;
    if (layers->shadowTLS) {
      wrapped = layers->shadowTLS->NewListener(std::move(wrapped));
    } else if (layers->restls) {
      wrapped = layers->restls->NewListener(std::move(wrapped));
    } else if (layers->realityLayer) {
      wrapped = layers->realityLayer->NewListener(std::move(wrapped));
    } else if (layers->jls) {
      wrapped = layers->jls->NewListener(std::move(wrapped));
    } else if (mirror) {
      wrapped = mirror->NewListener(std::move(wrapped));
    } else if (layers->tls) {
      wrapped = servershell::NewTLSListener(std::move(wrapped), layers->tls);
    }
    if (cfg.MekyaConfig.Enable) {
      auto m = mekya::Listen(async::Context::Background(), wrapped, MekyaSettings(cfg.MekyaConfig));
      if (!m) {
        wrapped->Close();
        (void)l->Close();
        return Fail(m.error());
      }
      wrapped = std::move(*m);
    }
    l->Add(shell::Listener::Start(
        {.socket = std::move(wrapped), .handle = layers->serve, .rawAddress = addr, .config = l->Config()}));
  }
  return sing::MultiAddrListenerPtr(std::move(l));
}

}  // namespace zarvo::sing_vmess
