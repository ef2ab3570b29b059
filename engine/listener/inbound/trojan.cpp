#include "engine/listener/inbound/trojan.h"

namespace zarvo::linbound {

const structure::RecordInfo& TrojanUser::Fields() {
  using S = TrojanUser;
  static const structure::RecordInfo info(
      "TrojanUser", {
                        structure::Field<&S::Username>("Username", R"(inbound:"username,omitempty")"),
                        structure::Field<&S::Password>("Password", R"(inbound:"password")"),
                    });
  return info;
}

const structure::RecordInfo& TrojanSSOption::Fields() {
  using S = TrojanSSOption;
  static const structure::RecordInfo info(
      "TrojanSSOption", {
                            structure::Field<&S::Enabled>("Enabled", R"(inbound:"enabled,omitempty")"),
                            structure::Field<&S::Method>("Method", R"(inbound:"method,omitempty")"),
                            structure::Field<&S::Password>("Password", R"(inbound:"password,omitempty")"),
                        });
  return info;
}

const structure::RecordInfo& TrojanOption::Fields() {
  using S = TrojanOption;
  static const structure::RecordInfo info(
      "TrojanOption",
      {
          structure::Embed<&S::base>("BaseOption"),
          structure::Field<&S::Users>("Users", R"(inbound:"users")"),
          structure::Field<&S::WsPath>("WsPath", R"(inbound:"ws-path,omitempty")"),
          structure::Field<&S::GrpcServiceName>("GrpcServiceName",
                                                R"(inbound:"grpc-service-name,omitempty")"),
          structure::Embed<&S::TLS>("TLSOptions"),
          structure::Field<&S::AllowInsecure>("AllowInsecure", R"(inbound:"allow-insecure,omitempty")"),
          structure::Field<&S::ShadowTLS>("ShadowTLS", R"(inbound:"shadow-tls,omitempty")"),
          structure::Field<&S::ResTLS>("ResTLS", R"(inbound:"res-tls,omitempty")"),
          structure::Field<&S::JLSConfig>("JLSConfig", R"(inbound:"jls-config,omitempty")"),
          structure::Field<&S::MuxOption>("MuxOption", R"(inbound:"mux-option,omitempty")"),
          structure::Field<&S::SSOption>("SSOption", R"(inbound:"ss-option,omitempty")"),
      });
  return info;
}

value::Mapping TrojanOption::ToValue() const {
  auto m = base.ToValue();
  value::Sequence users;
  for (const auto& u : Users)
    users.push_back(value::Mapping{{"Username", u.Username}, {"Password", u.Password}});
  m.Set("Users", std::move(users));
  m.Set("WsPath", WsPath);
  m.Set("GrpcServiceName", GrpcServiceName);
  TLS.AppendTo(m);
  m.Set("AllowInsecure", AllowInsecure);
  m.Set("ShadowTLS", ShadowTLS.ToValue());
  m.Set("ResTLS", sing::ToValue(ResTLS.Build()));
  m.Set("JLSConfig", sing::ToValue(JLSConfig.Build()));
  m.Set("MuxOption", sing::ToValue(MuxOption.Build()));
  m.Set("SSOption",
        value::Mapping{
            {"Enabled", SSOption.Enabled}, {"Method", SSOption.Method}, {"Password", SSOption.Password}});
  return m;
}

Result<std::shared_ptr<Trojan>> Trojan::New(std::shared_ptr<TrojanOption> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  sing_trojan::TrojanServer s;
  s.Enable = true;
  s.Listen = b->RawAddress();
  s.Users.reserve(opt->Users.size());
  for (const auto& u : opt->Users) s.Users.push_back({u.Username, u.Password});
  s.WsPath = opt->WsPath;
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
  // Passed on unchanged: the server checks the method when it starts.
  s.TrojanSSOption = {opt->SSOption.Enabled, opt->SSOption.Method, opt->SSOption.Password};
  return std::shared_ptr<Trojan>(new Trojan(std::move(*b), opt, std::move(s)));
}

Result<sing::MultiAddrListenerPtr> Trojan::StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                       constant::TunnelPtr tunnel,
                                                       inbound::Additions additions) const {
  sing_trojan::TrojanServer copy = server_;
  return sing_trojan::New(copy, std::move(lc), std::move(tunnel), std::move(additions));
}

}  // namespace zarvo::linbound
