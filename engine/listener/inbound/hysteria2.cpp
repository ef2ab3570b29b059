#include "engine/listener/inbound/hysteria2.h"

namespace zarvo::linbound {

namespace {

value::Sequence Seq(const std::vector<std::string>& v) {
  value::Sequence s;
  for (const auto& x : v) s.push_back(x);
  return s;
}

}  // namespace

const structure::RecordInfo& Hysteria2RealmOption::Fields() {
  using S = Hysteria2RealmOption;
  static const structure::RecordInfo info(
      "Hysteria2RealmOption",
      {
          structure::Field<&S::Enable>("Enable", R"(inbound:"enable,omitempty")"),
          structure::Field<&S::ServerURL>("ServerURL", R"(inbound:"server-url,omitempty")"),
          structure::Field<&S::Token>("Token", R"(inbound:"token,omitempty")"),
          structure::Field<&S::RealmID>("RealmID", R"(inbound:"realm-id,omitempty")"),
          structure::Field<&S::STUNServers>("STUNServers", R"(inbound:"stun-servers,omitempty")"),
          structure::Field<&S::SNI>("SNI", R"(inbound:"sni,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(inbound:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(inbound:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(inbound:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(inbound:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(inbound:"private-key,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(inbound:"alpn,omitempty")"),
          structure::Field<&S::Proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& Hysteria2Option::Fields() {
  using S = Hysteria2Option;
  static const structure::RecordInfo info(
      "Hysteria2Option",
      {
          structure::Embed<&S::base>("BaseOption"),
          structure::Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
          structure::Field<&S::Obfs>("Obfs", R"(inbound:"obfs,omitempty")"),
          structure::Field<&S::ObfsPassword>("ObfsPassword", R"(inbound:"obfs-password,omitempty")"),
          structure::Field<&S::ObfsMinPacketSize>("ObfsMinPacketSize", R"(inbound:"obfs-min-packet-size,omitempty")"),
          structure::Field<&S::ObfsMaxPacketSize>("ObfsMaxPacketSize", R"(inbound:"obfs-max-packet-size,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(inbound:"certificate")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(inbound:"private-key")"),
          structure::Field<&S::ClientAuthType>("ClientAuthType", R"(inbound:"client-auth-type,omitempty")"),
          structure::Field<&S::ClientAuthCert>("ClientAuthCert", R"(inbound:"client-auth-cert,omitempty")"),
          structure::Field<&S::EchKey>("EchKey", R"(inbound:"ech-key,omitempty")"),
          structure::Field<&S::MaxIdleTime>("MaxIdleTime", R"(inbound:"max-idle-time,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(inbound:"alpn,omitempty")"),
          structure::Field<&S::Up>("Up", R"(inbound:"up,omitempty")"),
          structure::Field<&S::Down>("Down", R"(inbound:"down,omitempty")"),
          structure::Field<&S::IgnoreClientBandwidth>("IgnoreClientBandwidth",
                                                      R"(inbound:"ignore-client-bandwidth,omitempty")"),
          structure::Field<&S::Masquerade>("Masquerade", R"(inbound:"masquerade,omitempty")"),
          structure::Field<&S::CWND>("CWND", R"(inbound:"cwnd,omitempty")"),
          structure::Field<&S::BBRProfile>("BBRProfile", R"(inbound:"bbr-profile,omitempty")"),
          structure::Field<&S::UdpMTU>("UdpMTU", R"(inbound:"udp-mtu,omitempty")"),
          structure::Field<&S::MuxOption>("MuxOption", R"(inbound:"mux-option,omitempty")"),
          structure::Field<&S::RealmOpts>("RealmOpts", R"(inbound:"realm-opts,omitempty")"),
          structure::Field<&S::InitialStreamReceiveWindow>("InitialStreamReceiveWindow",
                                                           R"(inbound:"initial-stream-receive-window,omitempty")"),
          structure::Field<&S::MaxStreamReceiveWindow>("MaxStreamReceiveWindow",
                                                       R"(inbound:"max-stream-receive-window,omitempty")"),
          structure::Field<&S::InitialConnectionReceiveWindow>(
              "InitialConnectionReceiveWindow", R"(inbound:"initial-connection-receive-window,omitempty")"),
          structure::Field<&S::MaxConnectionReceiveWindow>("MaxConnectionReceiveWindow",
                                                           R"(inbound:"max-connection-receive-window,omitempty")"),
      });
  return info;
}

value::Mapping Hysteria2Option::ToValue() const {
  auto m = base.ToValue();
  value::Mapping users;
  for (const auto& [k, v] : Users) users.Set(k, v);
  m.Set("Users", std::move(users));
  m.Set("Obfs", Obfs);
  m.Set("ObfsPassword", ObfsPassword);
  m.Set("ObfsMinPacketSize", ObfsMinPacketSize);
  m.Set("ObfsMaxPacketSize", ObfsMaxPacketSize);
  m.Set("Certificate", Certificate);
  m.Set("PrivateKey", PrivateKey);
  m.Set("ClientAuthType", ClientAuthType);
  m.Set("ClientAuthCert", ClientAuthCert);
  m.Set("EchKey", EchKey);
  m.Set("MaxIdleTime", MaxIdleTime);
  m.Set("ALPN", Seq(ALPN));
  m.Set("Up", Up);
  m.Set("Down", Down);
  m.Set("IgnoreClientBandwidth", IgnoreClientBandwidth);
  m.Set("Masquerade", Masquerade);
  m.Set("CWND", CWND);
  m.Set("BBRProfile", BBRProfile);
  m.Set("UdpMTU", UdpMTU);
  m.Set("MuxOption", sing::ToValue(MuxOption.Build()));
  const auto& r = RealmOpts;
  m.Set("RealmOpts", value::Mapping{{"Enable", r.Enable},
                                    {"ServerURL", r.ServerURL},
                                    {"Token", r.Token},
                                    {"RealmID", r.RealmID},
                                    {"STUNServers", Seq(r.STUNServers)},
                                    {"SNI", r.SNI},
                                    {"SkipCertVerify", r.SkipCertVerify},
                                    {"NameCertVerify", r.NameCertVerify},
                                    {"Fingerprint", r.Fingerprint},
                                    {"Certificate", r.Certificate},
                                    {"PrivateKey", r.PrivateKey},
                                    {"ALPN", Seq(r.ALPN)},
                                    {"Proxy", r.Proxy}});
  m.Set("InitialStreamReceiveWindow", InitialStreamReceiveWindow);
  m.Set("MaxStreamReceiveWindow", MaxStreamReceiveWindow);
  m.Set("InitialConnectionReceiveWindow", InitialConnectionReceiveWindow);
  m.Set("MaxConnectionReceiveWindow", MaxConnectionReceiveWindow);
  return m;
}

Result<std::shared_ptr<Hysteria2>> Hysteria2::New(std::shared_ptr<Hysteria2Option> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  sing_hysteria2::Hysteria2Server s;
  s.Enable = true;
  s.Listen = b->RawAddress();
  s.Users = opt->Users;
  s.Obfs = opt->Obfs;
  s.ObfsPassword = opt->ObfsPassword;
  s.ObfsMinPacketSize = opt->ObfsMinPacketSize;
  s.ObfsMaxPacketSize = opt->ObfsMaxPacketSize;
  s.Certificate = opt->Certificate;
  s.PrivateKey = opt->PrivateKey;
  s.ClientAuthType = opt->ClientAuthType;
  s.ClientAuthCert = opt->ClientAuthCert;
  s.EchKey = opt->EchKey;
  s.MaxIdleTime = opt->MaxIdleTime;
  s.ALPN = opt->ALPN;
  s.Up = opt->Up;
  s.Down = opt->Down;
  s.IgnoreClientBandwidth = opt->IgnoreClientBandwidth;
  s.Masquerade = opt->Masquerade;
  s.CWND = opt->CWND;
  s.BBRProfile = opt->BBRProfile;
  s.UdpMTU = opt->UdpMTU;
  s.MuxOption = opt->MuxOption.Build();
  s.RealmOpts = opt->RealmOpts.Build();
  s.InitialStreamReceiveWindow = opt->InitialStreamReceiveWindow;
  s.MaxStreamReceiveWindow = opt->MaxStreamReceiveWindow;
  s.InitialConnectionReceiveWindow = opt->InitialConnectionReceiveWindow;
  s.MaxConnectionReceiveWindow = opt->MaxConnectionReceiveWindow;
  return std::shared_ptr<Hysteria2>(new Hysteria2(std::move(*b), opt, std::move(s)));
}

Result<sing::MultiAddrListenerPtr> Hysteria2::StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                          constant::TunnelPtr tunnel,
                                                          inbound::Additions additions) const {
  return sing_hysteria2::New(server_, std::move(lc), std::move(tunnel), std::move(additions));
}

}  // namespace zarvo::linbound
