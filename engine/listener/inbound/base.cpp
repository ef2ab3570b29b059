#include "engine/listener/inbound/base.h"

#include <algorithm>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/text/time.h"
#include "engine/common/value/json.h"

namespace zarvo::linbound {

namespace {

value::Value Users(const AuthUsers& u) {
  if (!u) return nullptr;
  value::Sequence s;
  for (const auto& x : *u) s.push_back(value::Mapping{{"Username", x.Username}, {"Password", x.Password}});
  return s;
}

value::Value Strings(const std::vector<std::string>& v) {
  value::Sequence s;
  for (const auto& x : v) s.push_back(x);
  if (v.empty()) return nullptr;  // a nil list
  return s;
}

}  // namespace

std::string JSONRecord::JSONText() const {
  auto t = value::ToJSON(value::Value(ToValue()));
  return t ? *t : std::string();
}

const structure::RecordInfo& BaseOption::Fields() {
  using S = BaseOption;
  static const structure::RecordInfo info("BaseOption", {
      structure::Field<&S::NameStr>("NameStr", R"(inbound:"name")"),
      structure::Field<&S::Listen>("Listen", R"(inbound:"listen,omitempty")"),
      structure::Field<&S::Port>("Port", R"(inbound:"port,omitempty")"),
      structure::Field<&S::SpecialRules>("SpecialRules", R"(inbound:"rule,omitempty")"),
      structure::Field<&S::SpecialProxy>("SpecialProxy", R"(inbound:"proxy,omitempty")"),
      structure::Field<&S::RoutingMark>("RoutingMark", R"(inbound:"routing-mark,omitempty")"),
      structure::Field<&S::AuthTimeout>("AuthTimeout", R"(inbound:"auth-timeout,omitempty")"),
      structure::Field<&S::MaxUnauthenticated>("MaxUnauthenticated", R"(inbound:"max-unauthenticated,omitempty")"),
  });
  return info;
}

value::Mapping BaseOption::ToValue() const {
  value::Mapping m{{"NameStr", NameStr},           {"Listen", Listen},
                   {"Port", Port},                 {"SpecialRules", SpecialRules},
                   {"SpecialProxy", SpecialProxy}, {"RoutingMark", RoutingMark}};
  // Written only when set, so the records of entries without them keep
  // their texts.
  if (!AuthTimeout.empty()) m.Set("AuthTimeout", AuthTimeout);
  if (MaxUnauthenticated != 0) m.Set("MaxUnauthenticated", MaxUnauthenticated);
  return m;
}

Result<net::AuthHoldOptions> BaseOption::AuthHold() const {
  net::AuthHoldOptions o;
  if (!AuthTimeout.empty()) {
    auto d = text::ParseDuration(AuthTimeout);
    if (!d) return Fail(d.error());
    if (*d <= text::Duration::zero()) return Fail(Errorf("auth-timeout must be positive: {}", AuthTimeout));
    o.deadline = *d;
  }
  if (MaxUnauthenticated < 0) return Fail(Errorf("max-unauthenticated must not be negative: {}", MaxUnauthenticated));
  if (MaxUnauthenticated > 0) o.limit = size_t(MaxUnauthenticated);
  return o;
}

inbound::Additions BaseOption::Additions() const {
  return {inbound::WithInName(NameStr), inbound::WithSpecialRules(SpecialRules),
          inbound::WithSpecialProxy(SpecialProxy)};
}

std::shared_ptr<constant::InboundListenConfig> BaseOption::ListenConfig() const {
  if (ListenConfigForAPI) return ListenConfigForAPI;
  auto hold = AuthHold();
  return std::make_shared<inbound::ListenConfig>(RoutingMark, hold ? *hold : net::AuthHoldOptions{});
}

bool Config::Equal(const constant::InboundConfig& other) const {
  const auto* o = dynamic_cast<const Config*>(&other);
  return o && o->JSONText() == JSONText();
}

const structure::RecordInfo& AuthUser::Fields() {
  using S = AuthUser;
  static const structure::RecordInfo info("AuthUser", {
      structure::Field<&S::Username>("Username", R"(inbound:"username")"),
      structure::Field<&S::Password>("Password", R"(inbound:"password")"),
  });
  return info;
}

lconfig::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return lconfig::DefaultAuthStore();
  if (users->empty()) return lconfig::NilAuthStore();
  std::vector<auth::AuthUser> list;
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return lconfig::NewAuthStore(auth::NewAuthenticator(list));
}

const structure::RecordInfo& RealityLimitFallback::Fields() {
  using S = RealityLimitFallback;
  static const structure::RecordInfo info("RealityLimitFallback", {
      structure::Field<&S::AfterBytes>("AfterBytes", R"(inbound:"after-bytes,omitempty")"),
      structure::Field<&S::BytesPerSec>("BytesPerSec", R"(inbound:"bytes-per-sec,omitempty")"),
      structure::Field<&S::BurstBytesPerSec>("BurstBytesPerSec", R"(inbound:"burst-bytes-per-sec,omitempty")"),
  });
  return info;
}

const structure::RecordInfo& RealityConfig::Fields() {
  using S = RealityConfig;
  static const structure::RecordInfo info("RealityConfig", {
      structure::Field<&S::Dest>("Dest", R"(inbound:"dest")"),
      structure::Field<&S::PrivateKey>("PrivateKey", R"(inbound:"private-key")"),
      structure::Field<&S::ShortID>("ShortID", R"(inbound:"short-id")"),
      structure::Field<&S::ServerNames>("ServerNames", R"(inbound:"server-names")"),
      structure::Field<&S::MaxTimeDifference>("MaxTimeDifference", R"(inbound:"max-time-difference,omitempty")"),
      structure::Field<&S::Proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
      structure::Field<&S::LimitFallbackUpload>("LimitFallbackUpload", R"(inbound:"limit-fallback-upload,omitempty")"),
      structure::Field<&S::LimitFallbackDownload>("LimitFallbackDownload",
                                                  R"(inbound:"limit-fallback-download,omitempty")"),
  });
  return info;
}

lconfig::RealityConfig RealityConfig::Build() const {
  lconfig::RealityConfig r;
  r.Dest = Dest;
  r.PrivateKey = PrivateKey;
  r.ShortID = ShortID;
  r.ServerNames = ServerNames;
  r.MaxTimeDifference = MaxTimeDifference;
  r.Proxy = Proxy;
  r.LimitFallbackUpload = {LimitFallbackUpload.AfterBytes, LimitFallbackUpload.BytesPerSec,
                           LimitFallbackUpload.BurstBytesPerSec};
  r.LimitFallbackDownload = {LimitFallbackDownload.AfterBytes, LimitFallbackDownload.BytesPerSec,
                             LimitFallbackDownload.BurstBytesPerSec};
  return r;
}

const structure::RecordInfo& TLSOptions::Fields() {
  using S = TLSOptions;
  static const structure::RecordInfo info("TLSOptions", {
      structure::Field<&S::Certificate>("Certificate", R"(inbound:"certificate,omitempty")"),
      structure::Field<&S::PrivateKey>("PrivateKey", R"(inbound:"private-key,omitempty")"),
      structure::Field<&S::ClientAuthType>("ClientAuthType", R"(inbound:"client-auth-type,omitempty")"),
      structure::Field<&S::ClientAuthCert>("ClientAuthCert", R"(inbound:"client-auth-cert,omitempty")"),
      structure::Field<&S::EchKey>("EchKey", R"(inbound:"ech-key,omitempty")"),
      structure::Field<&S::Reality>("RealityConfig", R"(inbound:"reality-config,omitempty")"),
  });
  return info;
}

void TLSOptions::AppendTo(value::Mapping& m) const {
  auto limit = [](const RealityLimitFallback& l) {
    return value::Mapping{{"AfterBytes", l.AfterBytes}, {"BytesPerSec", l.BytesPerSec},
                          {"BurstBytesPerSec", l.BurstBytesPerSec}};
  };
  m.Set("Certificate", Certificate);
  m.Set("PrivateKey", PrivateKey);
  m.Set("ClientAuthType", ClientAuthType);
  m.Set("ClientAuthCert", ClientAuthCert);
  m.Set("EchKey", EchKey);
  m.Set("RealityConfig", value::Mapping{{"Dest", Reality.Dest},
                                               {"PrivateKey", Reality.PrivateKey},
                                               {"ShortID", Strings(Reality.ShortID)},
                                               {"ServerNames", Strings(Reality.ServerNames)},
                                               {"MaxTimeDifference", Reality.MaxTimeDifference},
                                               {"Proxy", Reality.Proxy},
                                               {"LimitFallbackUpload", limit(Reality.LimitFallbackUpload)},
                                               {"LimitFallbackDownload", limit(Reality.LimitFallbackDownload)}});
}

value::Value UsersValue(const AuthUsers& u) { return Users(u); }

Result<Base> Base::New(std::shared_ptr<BaseOption> opt) {
  if (opt->Listen.empty()) opt->Listen = "0.0.0.0";
  auto ip = netip::ParseAddr(opt->Listen);
  if (!ip) return Fail(ip.error());
  auto ports = utils::NewUnsignedRanges<uint16_t>(opt->Port);
  if (!ports) return Fail(ports.error());
  if (auto hold = opt->AuthHold(); !hold) return Fail(hold.error());
  Base b;
  b.opt_ = opt;
  b.name_ = opt->NameStr;
  b.listenAddr_ = *ip;
  b.ports_ = std::move(*ports);
  return b;
}

std::vector<std::string> Base::Addresses() const {
  std::vector<std::string> out;
  const auto host = listenAddr_.ToString();
  ports_.Range([&](uint16_t p) {
    out.push_back(netip::JoinHostPort(host, std::to_string(p)));
    return true;
  });
  if (out.empty()) out.push_back(netip::JoinHostPort(host, "0"));
  return out;
}

std::string Base::RawAddress() const {
  std::string s;
  for (const auto& a : Addresses()) s += (s.empty() ? "" : ",") + a;
  return s;
}

}  // namespace zarvo::linbound
