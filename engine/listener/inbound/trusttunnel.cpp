#include "engine/listener/inbound/trusttunnel.h"

namespace zarvo::linbound {

const structure::RecordInfo& TrustTunnelOption::Fields() {
  using S = TrustTunnelOption;
  static const structure::RecordInfo info(
      "TrustTunnelOption",
      {
          structure::Embed<&S::base>("BaseOption"),
          structure::Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(inbound:"certificate")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(inbound:"private-key")"),
          structure::Field<&S::ClientAuthType>("ClientAuthType", R"(inbound:"client-auth-type,omitempty")"),
          structure::Field<&S::ClientAuthCert>("ClientAuthCert", R"(inbound:"client-auth-cert,omitempty")"),
          structure::Field<&S::EchKey>("EchKey", R"(inbound:"ech-key,omitempty")"),
          structure::Field<&S::Network>("Network", R"(inbound:"network,omitempty")"),
          structure::Field<&S::CongestionController>("CongestionController",
                                                     R"(inbound:"congestion-controller,omitempty")"),
          structure::Field<&S::CWND>("CWND", R"(inbound:"cwnd,omitempty")"),
          structure::Field<&S::BBRProfile>("BBRProfile", R"(inbound:"bbr-profile,omitempty")"),
      });
  return info;
}

value::Mapping TrustTunnelOption::ToValue() const {
  auto m = base.ToValue();
  m.Set("Users", UsersValue(Users));
  m.Set("Certificate", Certificate);
  m.Set("PrivateKey", PrivateKey);
  m.Set("ClientAuthType", ClientAuthType);
  m.Set("ClientAuthCert", ClientAuthCert);
  m.Set("EchKey", EchKey);
  value::Sequence network;
  for (const auto& n : Network) network.push_back(n);
  m.Set("Network", std::move(network));
  m.Set("CongestionController", CongestionController);
  m.Set("CWND", CWND);
  m.Set("BBRProfile", BBRProfile);
  return m;
}

Result<std::shared_ptr<TrustTunnel>> TrustTunnel::New(std::shared_ptr<TrustTunnelOption> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  sing_trusttunnel::TrustTunnelServer s;
  s.Enable = true;
  s.Listen = b->RawAddress();
  // In list order: a later entry of the same name replaces an earlier one.
  if (opt->Users)
    for (const auto& u : *opt->Users) s.Users[u.Username] = u.Password;
  s.Certificate = opt->Certificate;
  s.PrivateKey = opt->PrivateKey;
  s.ClientAuthType = opt->ClientAuthType;
  s.ClientAuthCert = opt->ClientAuthCert;
  s.EchKey = opt->EchKey;
  s.Network = opt->Network;
  s.CongestionController = opt->CongestionController;
  s.CWND = opt->CWND;
  s.BBRProfile = opt->BBRProfile;
  return std::shared_ptr<TrustTunnel>(new TrustTunnel(std::move(*b), opt, std::move(s)));
}

Result<sing::MultiAddrListenerPtr> TrustTunnel::StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                            constant::TunnelPtr tunnel,
                                                            inbound::Additions additions) const {
  return sing_trusttunnel::New(server_, std::move(lc), std::move(tunnel), std::move(additions));
}

}  // namespace zarvo::linbound
