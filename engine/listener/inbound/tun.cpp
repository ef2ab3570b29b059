#include "engine/listener/inbound/tun.h"

#include "engine/log/log.h"

namespace zarvo::linbound {

const structure::RecordInfo& TunOption::Fields() {
  using S = TunOption;
  static const structure::RecordInfo info("TunOption", {
                                                           structure::Embed<&S::base>("BaseOption"),
                                                           structure::Embed<&S::tun>("Tun"),
                                                       });
  return info;
}

value::Mapping TunOption::ToValue() const {
  value::Mapping m = base.ToValue();
  value::Value t = tun.ToValue();
  if (t.IsMapping())
    for (const auto& e : t.AsMapping())
      if (!(e.key.IsString() && e.key.AsString() == "enable")) m.Set(e.key, e.value);
  return m;
}

Result<std::shared_ptr<Tun>> Tun::New(std::shared_ptr<TunOption> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  std::shared_ptr<Tun> t(new Tun(std::move(*b), opt));
  t->tun_ = opt->tun;
  t->tun_.Enable = true;
  return t;
}

std::string Tun::Address() const { return l_ ? l_->Address() : std::string(); }

Result<void> Tun::Close() {
  if (!l_) return {};
  auto e = l_->Close();
  if (e) return Fail(*e);
  return {};
}

Result<void> Tun::Listen(constant::TunnelPtr tunnel) {
  const BaseOption& o = base_.Option();
  inbound::Additions additions = {inbound::WithInName(Name()), inbound::WithSpecialRules(o.SpecialRules),
                                  inbound::WithSpecialProxy(o.SpecialProxy)};
  auto l = sing_tun::New(std::move(tunnel), std::move(additions), tun_);
  if (!l) return Fail(l.error());
  l_ = *l;
  log::Infoln("Tun[%s] proxy listening at: %s", Name(), Address());
  return {};
}

}  // namespace zarvo::linbound
