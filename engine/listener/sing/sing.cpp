#include "engine/listener/sing/sing.h"

#include <algorithm>

#include "engine/common/text/format.h"
#include "engine/common/url/url.h"
#include "engine/common/value/json.h"

namespace zarvo::sing {

namespace {

std::string Text(value::Mapping m) {
  auto t = value::ToJSON(value::Value(std::move(m)));
  return t ? *t : std::string();
}

value::Value Strings(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  value::Sequence s;
  for (const auto& x : v) s.push_back(x);
  return s;
}

Result<URLParts> Split(std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return Fail(u.error());
  URLParts p;
  p.addr = u->host;
  if (u->user) {
    p.user = u->user->Username();
    p.password = u->user->Password().value_or("");
  }
  return p;
}

Error Unsupported(const char* what) {
  return Error(text::Sprintf("unsupported: the %s server is not built yet", what));
}

}  // namespace

std::string ShadowsocksServer::String() const {
  return Text(value::Mapping{
      {"Enable", Enable}, {"Listen", Listen}, {"Password", Password}, {"Cipher", Cipher}, {"Udp", Udp}});
}

std::string VmessServer::String() const {
  value::Value users = nullptr;
  if (!Users.empty()) {
    value::Sequence s;
    for (const auto& u : Users) s.push_back(value::Mapping{{"Username", u.Username}, {"UUID", u.UUID}, {"AlterID", u.AlterID}});
    users = std::move(s);
  }
  return Text(value::Mapping{{"Enable", Enable}, {"Listen", Listen}, {"Users", users}});
}

std::string TuicServer::String() const {
  value::Value users = nullptr;
  if (!Users.empty()) {
    auto sorted = Users;
    std::sort(sorted.begin(), sorted.end());
    value::Mapping m;
    for (const auto& [k, v] : sorted) m.Set(k, v);
    users = std::move(m);
  }
  return Text(value::Mapping{{"enable", Enable},
                             {"listen", Listen},
                             {"token", Strings(Token)},
                             {"users", users},
                             {"certificate", Certificate},
                             {"private-key", PrivateKey},
                             {"congestion-controller", CongestionController},
                             {"max-idle-time", MaxIdleTime},
                             {"authentication-timeout", AuthenticationTimeout},
                             {"alpn", Strings(ALPN)},
                             {"max-udp-relay-packet-size", MaxUdpRelayPacketSize},
                             {"cwnd", CWND}});
}

Result<URLParts> ParseSSURL(std::string_view text) { return Split(text); }
Result<URLParts> ParseVmessURL(std::string_view text) { return Split(text); }

Result<MultiAddrListenerPtr> NewShadowsocks(const ShadowsocksServer&, std::shared_ptr<constant::InboundListenConfig>,
                                           constant::TunnelPtr, inbound::Additions) {
  return Fail(Unsupported("Shadowsocks"));
}
Result<MultiAddrListenerPtr> NewVmess(const VmessServer&, std::shared_ptr<constant::InboundListenConfig>,
                                      constant::TunnelPtr, inbound::Additions) {
  return Fail(Unsupported("VMess"));
}
Result<MultiAddrListenerPtr> NewTuic(const TuicServer&, std::shared_ptr<constant::InboundListenConfig>,
                                     constant::TunnelPtr, inbound::Additions) {
  return Fail(Unsupported("TUIC"));
}

}  // namespace zarvo::sing
