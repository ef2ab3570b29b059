#include "engine/listener/inbound/vmess.h"

namespace zarvo::linbound {

const structure::RecordInfo& VmessUser::Fields() {
  using S = VmessUser;
  static const structure::RecordInfo info(
      "VmessUser", {
                       structure::Field<&S::Username>("Username", R"(inbound:"username,omitempty")"),
                       structure::Field<&S::UUID>("UUID", R"(inbound:"uuid")"),
                       structure::Field<&S::AlterID>("AlterID", R"(inbound:"alterId,omitempty")"),
                   });
  return info;
}

const structure::RecordInfo& TLSMirrorTimeSpec::Fields() {
  using S = TLSMirrorTimeSpec;
  static const structure::RecordInfo info(
      "TLSMirrorTimeSpec",
      {
          structure::Field<&S::BaseNanoseconds>("BaseNanoseconds", R"(inbound:"base-nanoseconds,omitempty")"),
          structure::Field<&S::UniformRandomMultiplierNanoseconds>(
              "UniformRandomMultiplierNanoseconds",
              R"(inbound:"uniform-random-multiplier-nanoseconds,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& TLSMirrorTransportLayerPadding::Fields() {
  using S = TLSMirrorTransportLayerPadding;
  static const structure::RecordInfo info(
      "TLSMirrorTransportLayerPadding",
      {
          structure::Field<&S::Enabled>("Enabled", R"(inbound:"enabled,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& TLSMirrorConnectionEnrolment::Fields() {
  using S = TLSMirrorConnectionEnrolment;
  static const structure::RecordInfo info(
      "TLSMirrorConnectionEnrolment",
      {
          structure::Field<&S::PrimaryIngressOutbound>("PrimaryIngressOutbound",
                                                       R"(inbound:"primary-ingress-outbound,omitempty")"),
          structure::Field<&S::PrimaryEgressOutbound>("PrimaryEgressOutbound",
                                                      R"(inbound:"primary-egress-outbound,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& MKCPConfig::Fields() {
  using S = MKCPConfig;
  static const structure::RecordInfo info(
      "MKCPConfig",
      {
          structure::Field<&S::Enable>("Enable", R"(inbound:"enable,omitempty")"),
          structure::Field<&S::MTU>("MTU", R"(inbound:"mtu,omitempty")"),
          structure::Field<&S::TTI>("TTI", R"(inbound:"tti,omitempty")"),
          structure::Field<&S::UplinkCapacity>("UplinkCapacity", R"(inbound:"uplink-capacity,omitempty")"),
          structure::Field<&S::DownlinkCapacity>("DownlinkCapacity",
                                                 R"(inbound:"downlink-capacity,omitempty")"),
          structure::Field<&S::Congestion>("Congestion", R"(inbound:"congestion,omitempty")"),
          structure::Field<&S::WriteBuffer>("WriteBuffer", R"(inbound:"write-buffer,omitempty")"),
          structure::Field<&S::ReadBuffer>("ReadBuffer", R"(inbound:"read-buffer,omitempty")"),
          structure::Field<&S::Seed>("Seed", R"(inbound:"seed,omitempty")"),
          structure::Field<&S::Header>("Header", R"(inbound:"header,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& TLSMirrorConfig::Fields() {
  using S = TLSMirrorConfig;
  static const structure::RecordInfo info(
      "TLSMirrorConfig",
      {
          structure::Field<&S::PrimaryKey>("PrimaryKey", R"(inbound:"primary-key,omitempty")"),
          structure::Field<&S::Dest>("Dest", R"(inbound:"dest,omitempty")"),
          structure::Field<&S::Proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
          structure::Field<&S::ExplicitNonceCiphersuites>(
              "ExplicitNonceCiphersuites", R"(inbound:"explicit-nonce-ciphersuites,omitempty")"),
          structure::Field<&S::DeferInstanceDerivedWriteTime>(
              "DeferInstanceDerivedWriteTime", R"(inbound:"defer-instance-derived-write-time,omitempty")"),
          structure::Field<&S::TransportLayerPadding>("TransportLayerPadding",
                                                      R"(inbound:"transport-layer-padding,omitempty")"),
          structure::Field<&S::ConnectionEnrolment>("ConnectionEnrolment",
                                                    R"(inbound:"connection-enrolment,omitempty")"),
          structure::Field<&S::SequenceWatermarkingEnabled>(
              "SequenceWatermarkingEnabled", R"(inbound:"sequence-watermarking-enabled,omitempty")"),
      });
  return info;
}

sing_vmess::TLSMirrorConfig TLSMirrorConfig::Build() const {
  sing_vmess::TLSMirrorConfig m;
  m.PrimaryKey = PrimaryKey;
  m.Dest = Dest;
  m.Proxy = Proxy;
  m.ExplicitNonceCiphersuites = ExplicitNonceCiphersuites;
  m.DeferInstanceDerivedWriteTime = DeferInstanceDerivedWriteTime;
  m.TransportLayerPadding = TransportLayerPadding;
  if (ConnectionEnrolment) m.ConnectionEnrolment = *ConnectionEnrolment;
  m.SequenceWatermarkingEnabled = SequenceWatermarkingEnabled;
  return m;
}

const structure::RecordInfo& MekyaConfig::Fields() {
  using S = MekyaConfig;
  static const structure::RecordInfo info(
      "MekyaConfig",
      {
          structure::Field<&S::Enable>("Enable", R"(inbound:"enable,omitempty")"),
          structure::Field<&S::URL>("URL", R"(inbound:"url,omitempty")"),
          structure::Field<&S::H2PoolSize>("H2PoolSize", R"(inbound:"h2-pool-size,omitempty")"),
          structure::Field<&S::MaxWriteDelay>("MaxWriteDelay", R"(inbound:"max-write-delay,omitempty")"),
          structure::Field<&S::MaxRequestSize>("MaxRequestSize", R"(inbound:"max-request-size,omitempty")"),
          structure::Field<&S::PollingIntervalInitial>("PollingIntervalInitial",
                                                       R"(inbound:"polling-interval-initial,omitempty")"),
          structure::Field<&S::MaxWriteSize>("MaxWriteSize", R"(inbound:"max-write-size,omitempty")"),
          structure::Field<&S::MaxWriteDurationMs>("MaxWriteDurationMs",
                                                   R"(inbound:"max-write-duration-ms,omitempty")"),
          structure::Field<&S::MaxSimultaneousWriteConnection>(
              "MaxSimultaneousWriteConnection", R"(inbound:"max-simultaneous-write-connection,omitempty")"),
          structure::Field<&S::PacketWritingBuffer>("PacketWritingBuffer",
                                                    R"(inbound:"packet-writing-buffer,omitempty")"),
          structure::Field<&S::KCP>("KCP", R"(inbound:"kcp,omitempty")"),
      });
  return info;
}

sing_vmess::MekyaConfig MekyaConfig::Build() const {
  return {Enable,
          URL,
          H2PoolSize,
          MaxWriteDelay,
          MaxRequestSize,
          PollingIntervalInitial,
          MaxWriteSize,
          MaxWriteDurationMs,
          MaxSimultaneousWriteConnection,
          PacketWritingBuffer,
          KCP};
}

const structure::RecordInfo& VmessOption::Fields() {
  using S = VmessOption;
  static const structure::RecordInfo info(
      "VmessOption",
      {
          structure::Embed<&S::base>("BaseOption"),
          structure::Field<&S::Users>("Users", R"(inbound:"users")"),
          structure::Field<&S::WsPath>("WsPath", R"(inbound:"ws-path,omitempty")"),
          structure::Field<&S::GrpcServiceName>("GrpcServiceName",
                                                R"(inbound:"grpc-service-name,omitempty")"),
          structure::Embed<&S::TLS>("TLSOptions"),
          structure::Field<&S::ShadowTLS>("ShadowTLS", R"(inbound:"shadow-tls,omitempty")"),
          structure::Field<&S::ResTLS>("ResTLS", R"(inbound:"res-tls,omitempty")"),
          structure::Field<&S::JLSConfig>("JLSConfig", R"(inbound:"jls-config,omitempty")"),
          structure::Field<&S::TLSMirrorConfig>("TLSMirrorConfig", R"(inbound:"tlsmirror-config,omitempty")"),
          structure::Field<&S::MekyaConfig>("MekyaConfig", R"(inbound:"mekya-config,omitempty")"),
          structure::Field<&S::MKCPConfig>("MKCPConfig", R"(inbound:"mkcp-config,omitempty")"),
          structure::Field<&S::MuxOption>("MuxOption", R"(inbound:"mux-option,omitempty")"),
      });
  return info;
}

namespace {

std::vector<sing_vmess::VmessUser> ServerUsers(const std::vector<VmessUser>& users) {
  std::vector<sing_vmess::VmessUser> out;
  out.reserve(users.size());
  for (const auto& u : users) out.push_back({u.Username, u.UUID, u.AlterID});
  return out;
}

}  // namespace

value::Mapping VmessOption::ToValue() const {
  auto m = base.ToValue();
  // An empty list is a list here: only a server record shows none as null.
  value::Sequence users;
  for (const auto& u : Users)
    users.push_back(value::Mapping{{"Username", u.Username}, {"UUID", u.UUID}, {"AlterID", u.AlterID}});
  m.Set("Users", std::move(users));
  m.Set("WsPath", WsPath);
  m.Set("GrpcServiceName", GrpcServiceName);
  TLS.AppendTo(m);
  m.Set("ShadowTLS", ShadowTLS.ToValue());
  m.Set("ResTLS", sing::ToValue(ResTLS.Build()));
  m.Set("JLSConfig", sing::ToValue(JLSConfig.Build()));
  // An absent enrolment is null, an empty one a record: the two differ.
  m.Set("TLSMirrorConfig", sing_vmess::ToValue(TLSMirrorConfig.Build()));
  m.Set("MekyaConfig", sing_vmess::ToValue(MekyaConfig.Build()));
  m.Set("MKCPConfig", sing_vmess::ToValue(sing_vmess::MKCPConfig(MKCPConfig)));
  m.Set("MuxOption", sing::ToValue(MuxOption.Build()));
  return m;
}

Result<std::shared_ptr<Vmess>> Vmess::New(std::shared_ptr<VmessOption> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  sing_vmess::VmessServer s;
  s.Enable = true;
  s.Listen = b->RawAddress();
  s.Users = ServerUsers(opt->Users);
  s.WsPath = opt->WsPath;
  s.GrpcServiceName = opt->GrpcServiceName;
  s.Certificate = opt->TLS.Certificate;
  s.PrivateKey = opt->TLS.PrivateKey;
  s.ClientAuthType = opt->TLS.ClientAuthType;
  s.ClientAuthCert = opt->TLS.ClientAuthCert;
  s.EchKey = opt->TLS.EchKey;
  s.ShadowTLS = opt->ShadowTLS.Build();
  s.ResTLS = opt->ResTLS.Build();
  s.JLSConfig = opt->JLSConfig.Build();
  s.RealityConfig = opt->TLS.Reality.Build();
  s.TLSMirrorConfig = opt->TLSMirrorConfig.Build();
  s.MekyaConfig = opt->MekyaConfig.Build();
  s.MKCPConfig = opt->MKCPConfig;
  s.MuxOption = opt->MuxOption.Build();
  return std::shared_ptr<Vmess>(new Vmess(std::move(*b), opt, std::move(s)));
}

Result<sing::MultiAddrListenerPtr> Vmess::StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                      constant::TunnelPtr tunnel,
                                                      inbound::Additions additions) const {
  sing_vmess::VmessServer copy = server_;
  return sing_vmess::New(copy, std::move(lc), std::move(tunnel), std::move(additions));
}

}  // namespace zarvo::linbound
