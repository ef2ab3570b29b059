#include "engine/listener/inbound/hysteria2_realm.h"

namespace zarvo::linbound {

const structure::RecordInfo& Hysteria2RealmServerOption::Fields() {
  using S = Hysteria2RealmServerOption;
  static const structure::RecordInfo info(
      "Hysteria2RealmServerOption",
      {
          structure::Embed<&S::base>("BaseOption"),
          structure::Field<&S::Token>("Token", R"(inbound:"token")"),
          structure::Field<&S::MaxRealms>("MaxRealms", R"(inbound:"max-realms,omitempty")"),
          structure::Field<&S::MaxRealmsPerIP>("MaxRealmsPerIP", R"(inbound:"max-realms-per-ip,omitempty")"),
          structure::Field<&S::TrustedProxyHeader>("TrustedProxyHeader", R"(inbound:"trusted-proxy-header,omitempty")"),
          structure::Field<&S::RealmNamePattern>("RealmNamePattern", R"(inbound:"realm-name-pattern,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(inbound:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(inbound:"private-key,omitempty")"),
          structure::Field<&S::ClientAuthType>("ClientAuthType", R"(inbound:"client-auth-type,omitempty")"),
          structure::Field<&S::ClientAuthCert>("ClientAuthCert", R"(inbound:"client-auth-cert,omitempty")"),
          structure::Field<&S::EchKey>("EchKey", R"(inbound:"ech-key,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(inbound:"alpn,omitempty")"),
      });
  return info;
}

value::Mapping Hysteria2RealmServerOption::ToValue() const {
  auto m = base.ToValue();
  m.Set("Token", Token);
  m.Set("MaxRealms", MaxRealms);
  m.Set("MaxRealmsPerIP", MaxRealmsPerIP);
  m.Set("TrustedProxyHeader", TrustedProxyHeader);
  m.Set("RealmNamePattern", RealmNamePattern);
  m.Set("Certificate", Certificate);
  m.Set("PrivateKey", PrivateKey);
  m.Set("ClientAuthType", ClientAuthType);
  m.Set("ClientAuthCert", ClientAuthCert);
  m.Set("EchKey", EchKey);
  value::Sequence alpn;
  for (const auto& a : ALPN) alpn.push_back(a);
  m.Set("ALPN", std::move(alpn));
  return m;
}

Result<std::shared_ptr<Hysteria2RealmServer>> Hysteria2RealmServer::New(
    std::shared_ptr<Hysteria2RealmServerOption> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  hysteria2_realm::Hysteria2RealmServer s;
  s.Enable = true;
  s.Listen = b->RawAddress();
  s.Token = opt->Token;
  s.MaxRealms = opt->MaxRealms;
  s.MaxRealmsPerIP = opt->MaxRealmsPerIP;
  s.TrustedProxyHeader = opt->TrustedProxyHeader;
  s.RealmNamePattern = opt->RealmNamePattern;
  s.Certificate = opt->Certificate;
  s.PrivateKey = opt->PrivateKey;
  s.ClientAuthType = opt->ClientAuthType;
  s.ClientAuthCert = opt->ClientAuthCert;
  s.EchKey = opt->EchKey;
  s.ALPN = opt->ALPN;
  return std::shared_ptr<Hysteria2RealmServer>(new Hysteria2RealmServer(std::move(*b), opt, std::move(s)));
}

Result<sing::MultiAddrListenerPtr> Hysteria2RealmServer::StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                                     constant::TunnelPtr tunnel,
                                                                     inbound::Additions additions) const {
  return hysteria2_realm::New(server_, std::move(lc), std::move(tunnel), std::move(additions));
}

}  // namespace zarvo::linbound
