#include "engine/listener/inbound/shadowquic.h"

namespace zarvo::linbound {

namespace {

value::Sequence TextList(const std::vector<std::string>& v) {
  value::Sequence s;
  for (const auto& x : v) s.push_back(x);
  return s;
}

}  // namespace

const structure::RecordInfo& ShadowQuicUser::Fields() {
  using S = ShadowQuicUser;
  static const structure::RecordInfo info("ShadowQuicUser",
                                          {
                                              structure::Field<&S::Username>("Username", R"(inbound:"username")"),
                                              structure::Field<&S::Password>("Password", R"(inbound:"password")"),
                                          });
  return info;
}

const structure::RecordInfo& ShadowQuicJLSUpstream::Fields() {
  using S = ShadowQuicJLSUpstream;
  static const structure::RecordInfo info(
      "ShadowQuicJLSUpstream", {
                                   structure::Field<&S::Addr>("Addr", R"(inbound:"addr")"),
                                   structure::Field<&S::SNI>("SNI", R"(inbound:"sni,omitempty")"),
                                   structure::Field<&S::Proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
                                   structure::Field<&S::RateLimit>("RateLimit", R"(inbound:"rate-limit,omitempty")"),
                               });
  return info;
}

const structure::RecordInfo& ShadowQuicOption::Fields() {
  using S = ShadowQuicOption;
  static const structure::RecordInfo info(
      "ShadowQuicOption",
      {
          structure::Embed<&S::base>("BaseOption"),
          structure::Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
          structure::Field<&S::JLSUpstream>("JLSUpstream", R"(inbound:"jls-upstream")"),
          structure::Field<&S::ALPN>("ALPN", R"(inbound:"alpn,omitempty")"),
          structure::Field<&S::QUICVersions>("QUICVersions", R"(inbound:"quic-versions,omitempty")"),
          structure::Field<&S::ZeroRTT>("ZeroRTT", R"(inbound:"zero-rtt,omitempty")"),
          structure::Field<&S::CongestionController>("CongestionController",
                                                     R"(inbound:"congestion-controller,omitempty")"),
          structure::Field<&S::Up>("Up", R"(inbound:"up,omitempty")"),
          structure::Field<&S::Down>("Down", R"(inbound:"down,omitempty")"),
          structure::Field<&S::IgnoreClientBandwidth>("IgnoreClientBandwidth",
                                                      R"(inbound:"ignore-client-bandwidth,omitempty")"),
          structure::Field<&S::MaxIdleTime>("MaxIdleTime", R"(inbound:"max-idle-time,omitempty")"),
          structure::Field<&S::MaxDatagramFrameSize>("MaxDatagramFrameSize",
                                                     R"(inbound:"max-datagram-frame-size,omitempty")"),
          structure::Field<&S::ReceiveWindowConn>("ReceiveWindowConn", R"(inbound:"recv-window-conn,omitempty")"),
          structure::Field<&S::ReceiveWindow>("ReceiveWindow", R"(inbound:"recv-window,omitempty")"),
          structure::Field<&S::DisableMTUDiscovery>("DisableMTUDiscovery",
                                                    R"(inbound:"disable-mtu-discovery,omitempty")"),
          structure::Field<&S::CWND>("CWND", R"(inbound:"cwnd,omitempty")"),
          structure::Field<&S::BBRProfile>("BBRProfile", R"(inbound:"bbr-profile,omitempty")"),
          structure::Field<&S::MuxOption>("MuxOption", R"(inbound:"mux-option,omitempty")"),
      });
  return info;
}

value::Mapping ShadowQuicOption::ToValue() const {
  auto m = base.ToValue();
  value::Value users = nullptr;
  if (Users) {
    value::Sequence list;
    for (const auto& u : *Users) list.push_back(value::Mapping{{"Username", u.Username}, {"Password", u.Password}});
    users = std::move(list);
  }
  m.Set("Users", std::move(users));
  m.Set("JLSUpstream", value::Mapping{{"Addr", JLSUpstream.Addr},
                                      {"SNI", JLSUpstream.SNI},
                                      {"Proxy", JLSUpstream.Proxy},
                                      {"RateLimit", JLSUpstream.RateLimit}});
  m.Set("ALPN", TextList(ALPN));
  m.Set("QUICVersions", TextList(QUICVersions));
  m.Set("ZeroRTT", ZeroRTT);
  m.Set("CongestionController", CongestionController);
  m.Set("Up", Up);
  m.Set("Down", Down);
  m.Set("IgnoreClientBandwidth", IgnoreClientBandwidth);
  m.Set("MaxIdleTime", MaxIdleTime);
  m.Set("MaxDatagramFrameSize", MaxDatagramFrameSize);
  m.Set("ReceiveWindowConn", ReceiveWindowConn);
  m.Set("ReceiveWindow", ReceiveWindow);
  m.Set("DisableMTUDiscovery", DisableMTUDiscovery);
  m.Set("CWND", CWND);
  m.Set("BBRProfile", BBRProfile);
  m.Set("MuxOption", sing::ToValue(MuxOption.Build()));
  return m;
}

Result<std::shared_ptr<ShadowQuic>> ShadowQuic::New(std::shared_ptr<ShadowQuicOption> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  sing_shadowquic::ShadowQuicServer s;
  s.Enable = true;
  s.Listen = b->RawAddress();
  if (opt->Users)
    for (const auto& u : *opt->Users) s.Users.push_back(u);
  s.JLSUpstream = opt->JLSUpstream;
  s.ALPN = opt->ALPN;
  s.QUICVersions = opt->QUICVersions;
  s.ZeroRTT = opt->ZeroRTT;
  s.CongestionController = opt->CongestionController;
  s.Up = opt->Up;
  s.Down = opt->Down;
  s.IgnoreClientBandwidth = opt->IgnoreClientBandwidth;
  s.MaxIdleTime = opt->MaxIdleTime;
  s.MaxDatagramFrameSize = opt->MaxDatagramFrameSize;
  s.ReceiveWindowConn = opt->ReceiveWindowConn;
  s.ReceiveWindow = opt->ReceiveWindow;
  s.DisableMTUDiscovery = opt->DisableMTUDiscovery;
  s.CWND = opt->CWND;
  s.BBRProfile = opt->BBRProfile;
  s.MuxOption = opt->MuxOption.Build();
  return std::shared_ptr<ShadowQuic>(new ShadowQuic(std::move(*b), opt, std::move(s)));
}

Result<sing::MultiAddrListenerPtr> ShadowQuic::StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                           constant::TunnelPtr tunnel,
                                                           inbound::Additions additions) const {
  return sing_shadowquic::New(server_, std::move(lc), std::move(tunnel), std::move(additions));
}

}  // namespace zarvo::linbound
