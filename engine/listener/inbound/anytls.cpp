#include "engine/listener/inbound/anytls.h"

namespace zarvo::linbound {

const structure::RecordInfo& AnyTLSOption::Fields() {
  using S = AnyTLSOption;
  static const structure::RecordInfo info(
      "AnyTLSOption",
      {
          structure::Embed<&S::base>("BaseOption"),
          structure::Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(inbound:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(inbound:"private-key,omitempty")"),
          structure::Field<&S::ClientAuthType>("ClientAuthType", R"(inbound:"client-auth-type,omitempty")"),
          structure::Field<&S::ClientAuthCert>("ClientAuthCert", R"(inbound:"client-auth-cert,omitempty")"),
          structure::Field<&S::EchKey>("EchKey", R"(inbound:"ech-key,omitempty")"),
          structure::Field<&S::ShadowTLS>("ShadowTLS", R"(inbound:"shadow-tls,omitempty")"),
          structure::Field<&S::ResTLS>("ResTLS", R"(inbound:"res-tls,omitempty")"),
          structure::Field<&S::JLSConfig>("JLSConfig", R"(inbound:"jls-config,omitempty")"),
          structure::Field<&S::AllowInsecure>("AllowInsecure", R"(inbound:"allow-insecure,omitempty")"),
          structure::Field<&S::PaddingScheme>("PaddingScheme", R"(inbound:"padding-scheme,omitempty")"),
      });
  return info;
}

value::Mapping AnyTLSOption::ToValue() const {
  auto m = base.ToValue();
  value::Value users = nullptr;
  if (!Users.empty()) {
    value::Mapping u;  // std::map: keys in sorted order
    for (const auto& [k, v] : Users) u.Set(k, v);
    users = std::move(u);
  }
  m.Set("Users", std::move(users));
  m.Set("Certificate", Certificate);
  m.Set("PrivateKey", PrivateKey);
  m.Set("ClientAuthType", ClientAuthType);
  m.Set("ClientAuthCert", ClientAuthCert);
  m.Set("EchKey", EchKey);
  m.Set("ShadowTLS", ShadowTLS.ToValue());
  m.Set("ResTLS", sing::ToValue(ResTLS.Build()));
  m.Set("JLSConfig", sing::ToValue(JLSConfig.Build()));
  m.Set("AllowInsecure", AllowInsecure);
  m.Set("PaddingScheme", PaddingScheme);
  return m;
}

Result<std::shared_ptr<AnyTLS>> AnyTLS::New(std::shared_ptr<AnyTLSOption> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  sing_anytls::AnyTLSServer s;
  s.Enable = true;
  s.Listen = b->RawAddress();
  s.Users = opt->Users;
  s.Certificate = opt->Certificate;
  s.PrivateKey = opt->PrivateKey;
  s.ClientAuthType = opt->ClientAuthType;
  s.ClientAuthCert = opt->ClientAuthCert;
  s.EchKey = opt->EchKey;
  s.ShadowTLS = opt->ShadowTLS.Build();
  s.ResTLS = opt->ResTLS.Build();
  s.JLSConfig = opt->JLSConfig.Build();
  s.AllowInsecure = opt->AllowInsecure;
  s.PaddingScheme = opt->PaddingScheme;
  return std::shared_ptr<AnyTLS>(new AnyTLS(std::move(*b), opt, std::move(s)));
}

Result<sing::MultiAddrListenerPtr> AnyTLS::StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                       constant::TunnelPtr tunnel,
                                                       inbound::Additions additions) const {
  sing_anytls::AnyTLSServer copy = server_;
  return sing_anytls::New(copy, std::move(lc), std::move(tunnel), std::move(additions));
}

}  // namespace zarvo::linbound
