#include "engine/listener/inbound/tuic.h"

#include "engine/listener/sing_tuic/sing_tuic.h"

namespace zarvo::linbound {

const structure::RecordInfo& TuicOption::Fields() {
  using S = TuicOption;
  static const structure::RecordInfo info(
      "TuicOption",
      {
          structure::Embed<&S::base>("BaseOption"),
          structure::Field<&S::Token>("Token", R"(inbound:"token,omitempty")"),
          structure::Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(inbound:"certificate")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(inbound:"private-key")"),
          structure::Field<&S::ClientAuthType>("ClientAuthType", R"(inbound:"client-auth-type,omitempty")"),
          structure::Field<&S::ClientAuthCert>("ClientAuthCert", R"(inbound:"client-auth-cert,omitempty")"),
          structure::Field<&S::EchKey>("EchKey", R"(inbound:"ech-key,omitempty")"),
          structure::Field<&S::CongestionController>("CongestionController",
                                                     R"(inbound:"congestion-controller,omitempty")"),
          structure::Field<&S::MaxIdleTime>("MaxIdleTime", R"(inbound:"max-idle-time,omitempty")"),
          structure::Field<&S::AuthenticationTimeout>("AuthenticationTimeout",
                                                      R"(inbound:"authentication-timeout,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(inbound:"alpn,omitempty")"),
          structure::Field<&S::MaxUdpRelayPacketSize>("MaxUdpRelayPacketSize",
                                                      R"(inbound:"max-udp-relay-packet-size,omitempty")"),
          structure::Field<&S::CWND>("CWND", R"(inbound:"cwnd,omitempty")"),
          structure::Field<&S::BBRProfile>("BBRProfile", R"(inbound:"bbr-profile,omitempty")"),
          structure::Field<&S::MuxOption>("MuxOption", R"(inbound:"mux-option,omitempty")"),
      });
  return info;
}

value::Mapping TuicOption::ToValue() const {
  auto m = base.ToValue();
  value::Sequence tokens;
  for (const auto& t : Token) tokens.push_back(t);
  m.Set("Token", std::move(tokens));
  value::Mapping users;
  for (const auto& [k, v] : Users) users.Set(k, v);
  m.Set("Users", std::move(users));
  m.Set("Certificate", Certificate);
  m.Set("PrivateKey", PrivateKey);
  m.Set("ClientAuthType", ClientAuthType);
  m.Set("ClientAuthCert", ClientAuthCert);
  m.Set("EchKey", EchKey);
  m.Set("CongestionController", CongestionController);
  m.Set("MaxIdleTime", MaxIdleTime);
  m.Set("AuthenticationTimeout", AuthenticationTimeout);
  value::Sequence alpn;
  for (const auto& a : ALPN) alpn.push_back(a);
  m.Set("ALPN", std::move(alpn));
  m.Set("MaxUdpRelayPacketSize", MaxUdpRelayPacketSize);
  m.Set("CWND", CWND);
  m.Set("BBRProfile", BBRProfile);
  m.Set("MuxOption", sing::ToValue(MuxOption.Build()));
  return m;
}

Result<std::shared_ptr<Tuic>> Tuic::New(std::shared_ptr<TuicOption> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  sing::TuicServer s;
  s.Enable = true;
  s.Listen = b->RawAddress();
  s.Token = opt->Token;
  for (const auto& [k, v] : opt->Users) s.Users.emplace_back(k, v);
  s.Certificate = opt->Certificate;
  s.PrivateKey = opt->PrivateKey;
  s.ClientAuthType = opt->ClientAuthType;
  s.ClientAuthCert = opt->ClientAuthCert;
  s.EchKey = opt->EchKey;
  s.CongestionController = opt->CongestionController;
  s.MaxIdleTime = opt->MaxIdleTime;
  s.AuthenticationTimeout = opt->AuthenticationTimeout;
  s.ALPN = opt->ALPN;
  s.MaxUdpRelayPacketSize = opt->MaxUdpRelayPacketSize;
  s.CWND = opt->CWND;
  s.BBRProfile = opt->BBRProfile;
  s.MuxOption = opt->MuxOption.Build();
  return std::shared_ptr<Tuic>(new Tuic(std::move(*b), opt, std::move(s)));
}

Result<sing::MultiAddrListenerPtr> Tuic::StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                     constant::TunnelPtr tunnel,
                                                     inbound::Additions additions) const {
  return sing_tuic::New(server_, std::move(lc), std::move(tunnel), std::move(additions));
}

}  // namespace zarvo::linbound
