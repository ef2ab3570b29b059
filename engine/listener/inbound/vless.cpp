#include "engine/listener/inbound/vless.h"

namespace zarvo::linbound {

const structure::RecordInfo& VlessUser::Fields() {
  using S = VlessUser;
  static const structure::RecordInfo info(
      "VlessUser", {
                       structure::Field<&S::Username>("Username", R"(inbound:"username,omitempty")"),
                       structure::Field<&S::UUID>("UUID", R"(inbound:"uuid")"),
                       structure::Field<&S::Flow>("Flow", R"(inbound:"flow,omitempty")"),
                   });
  return info;
}

const structure::RecordInfo& VlessOption::Fields() {
  using S = VlessOption;
  static const structure::RecordInfo info(
      "VlessOption",
      {
          structure::Embed<&S::base>("BaseOption"),
          structure::Field<&S::Users>("Users", R"(inbound:"users")"),
          structure::Field<&S::Decryption>("Decryption", R"(inbound:"decryption,omitempty")"),
          structure::Field<&S::WsPath>("WsPath", R"(inbound:"ws-path,omitempty")"),
          structure::Field<&S::XHTTPConfig>("XHTTPConfig", R"(inbound:"xhttp-config,omitempty")"),
          structure::Field<&S::GrpcServiceName>("GrpcServiceName",
                                                R"(inbound:"grpc-service-name,omitempty")"),
          structure::Embed<&S::TLS>("TLSOptions"),
          structure::Field<&S::AllowInsecure>("AllowInsecure", R"(inbound:"allow-insecure,omitempty")"),
          structure::Field<&S::ShadowTLS>("ShadowTLS", R"(inbound:"shadow-tls,omitempty")"),
          structure::Field<&S::ResTLS>("ResTLS", R"(inbound:"res-tls,omitempty")"),
          structure::Field<&S::JLSConfig>("JLSConfig", R"(inbound:"jls-config,omitempty")"),
          structure::Field<&S::MuxOption>("MuxOption", R"(inbound:"mux-option,omitempty")"),
      });
  return info;
}

value::Mapping VlessOption::ToValue() const {
  auto m = base.ToValue();
  value::Sequence users;
  for (const auto& u : Users)
    users.push_back(value::Mapping{{"Username", u.Username}, {"UUID", u.UUID}, {"Flow", u.Flow}});
  m.Set("Users", std::move(users));
  m.Set("Decryption", Decryption);
  m.Set("WsPath", WsPath);
  m.Set("XHTTPConfig", XHTTPConfig.ToValue());
  m.Set("GrpcServiceName", GrpcServiceName);
  TLS.AppendTo(m);
  m.Set("AllowInsecure", AllowInsecure);
  m.Set("ShadowTLS", ShadowTLS.ToValue());
  m.Set("ResTLS", sing::ToValue(ResTLS.Build()));
  m.Set("JLSConfig", sing::ToValue(JLSConfig.Build()));
  m.Set("MuxOption", sing::ToValue(MuxOption.Build()));
  return m;
}

Result<std::shared_ptr<Vless>> Vless::New(std::shared_ptr<VlessOption> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  sing_vless::VlessServer s;
  s.Enable = true;
  s.Listen = b->RawAddress();
  s.Users.reserve(opt->Users.size());
  for (const auto& u : opt->Users) s.Users.push_back({u.Username, u.UUID, u.Flow});
  s.Decryption = opt->Decryption;
  s.WsPath = opt->WsPath;
  s.XHTTPConfig = opt->XHTTPConfig;
  s.GrpcServiceName = opt->GrpcServiceName;
  s.Certificate = opt->TLS.Certificate;
  s.PrivateKey = opt->TLS.PrivateKey;
  s.ClientAuthType = opt->TLS.ClientAuthType;
  s.ClientAuthCert = opt->TLS.ClientAuthCert;
  s.EchKey = opt->TLS.EchKey;
  s.AllowInsecure = opt->AllowInsecure;
  s.ShadowTLS = opt->ShadowTLS.Build();
  s.ResTLS = opt->ResTLS.Build();
  s.JLSConfig = opt->JLSConfig.Build();
  s.RealityConfig = opt->TLS.Reality.Build();
  s.MuxOption = opt->MuxOption.Build();
  return std::shared_ptr<Vless>(new Vless(std::move(*b), opt, std::move(s)));
}

Result<sing::MultiAddrListenerPtr> Vless::StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                      constant::TunnelPtr tunnel,
                                                      inbound::Additions additions) const {
  sing_vless::VlessServer copy = server_;
  return sing_vless::New(copy, std::move(lc), std::move(tunnel), std::move(additions));
}

}  // namespace zarvo::linbound
