#include "engine/listener/inbound/snell.h"

#include "engine/common/text/format.h"

namespace zarvo::linbound {

const structure::RecordInfo& SnellObfsOption::Fields() {
  using S = SnellObfsOption;
  static const structure::RecordInfo info(
      "SnellObfsOption", {
                             structure::Field<&S::Mode>("Mode", R"(inbound:"mode,omitempty")"),
                             structure::Field<&S::Host>("Host", R"(inbound:"host,omitempty")"),
                         });
  return info;
}

const structure::RecordInfo& SnellOption::Fields() {
  using S = SnellOption;
  static const structure::RecordInfo info(
      "SnellOption", {
                         structure::Embed<&S::base>("BaseOption"),
                         structure::Field<&S::Psk>("Psk", R"(inbound:"psk")"),
                         structure::Field<&S::Version>("Version", R"(inbound:"version,omitempty")"),
                         structure::Field<&S::Mode>("Mode", R"(inbound:"mode,omitempty")"),
                         structure::Field<&S::UDP>("UDP", R"(inbound:"udp,omitempty")"),
                         structure::Field<&S::ObfsOpts>("ObfsOpts", R"(inbound:"obfs-opts,omitempty")"),
                         structure::Field<&S::ShadowTLS>("ShadowTLS", R"(inbound:"shadow-tls,omitempty")"),
                         structure::Field<&S::ResTLS>("ResTLS", R"(inbound:"res-tls,omitempty")"),
                         structure::Field<&S::JLSConfig>("JLSConfig", R"(inbound:"jls-config,omitempty")"),
                     });
  return info;
}

value::Mapping SnellOption::ToValue() const {
  auto m = base.ToValue();
  m.Set("Psk", Psk);
  m.Set("Version", Version);
  m.Set("Mode", Mode);
  m.Set("UDP", UDP);
  m.Set("ObfsOpts", value::Mapping{{"Mode", ObfsOpts.Mode}, {"Host", ObfsOpts.Host}});
  m.Set("ShadowTLS", ShadowTLS.ToValue());
  m.Set("ResTLS", sing::ToValue(ResTLS.Build()));
  m.Set("JLSConfig", sing::ToValue(JLSConfig.Build()));
  return m;
}

Result<std::shared_ptr<Snell>> Snell::New(std::shared_ptr<SnellOption> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  // The default lands in the record itself, so records compare after it.
  if (opt->Version == 0) opt->Version = 4;
  if (opt->Version < 1 || opt->Version > 6)
    return Fail(Error(text::Sprintf("snell inbound version %d is not supported", opt->Version)));
  sing_snell::SnellServer s;
  s.Listen = b->RawAddress();
  s.Psk = opt->Psk;
  s.Version = opt->Version;
  s.Mode = opt->Mode;
  s.UDP = opt->UDP;
  s.ObfsMode = opt->ObfsOpts.Mode;
  s.ObfsHost = opt->ObfsOpts.Host;
  s.ShadowTLS = opt->ShadowTLS.Build();
  s.ResTLS = opt->ResTLS.Build();
  s.JLSConfig = opt->JLSConfig.Build();
  return std::shared_ptr<Snell>(new Snell(std::move(*b), opt, std::move(s)));
}

Result<sing::MultiAddrListenerPtr> Snell::StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                      constant::TunnelPtr tunnel,
                                                      inbound::Additions additions) const {
  sing_snell::SnellServer copy = server_;
  return sing_snell::New(std::move(lc), std::move(tunnel), std::move(additions), copy);
}

}  // namespace zarvo::linbound
