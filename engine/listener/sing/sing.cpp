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

}  // namespace

value::Value ToValue(const ShadowTLS& v) {
  auto hs = [](const ShadowTLSHandshakeOptions& h) { return value::Mapping{{"Dest", h.Dest}, {"Proxy", h.Proxy}}; };
  value::Value users = nullptr;
  if (v.Users) {
    value::Sequence s;
    for (const auto& u : *v.Users) s.push_back(value::Mapping{{"Name", u.Name}, {"Password", u.Password}});
    users = std::move(s);
  }
  value::Mapping byName;  // a map: keys sorted
  for (const auto& [k, h] : v.HandshakeForServerName) byName.Set(k, hs(h));
  return value::Mapping{{"Enable", v.Enable},
                        {"Version", v.Version},
                        {"Password", v.Password},
                        {"Users", users},
                        {"Handshake", hs(v.Handshake)},
                        {"HandshakeForServerName", std::move(byName)},
                        {"StrictMode", v.StrictMode},
                        {"WildcardSNI", v.WildcardSNI}};
}

value::Value ToValue(const ResTLS& v) {
  return value::Mapping{{"Enable", v.Enable},         {"Dest", v.Dest},
                        {"Password", v.Password},     {"RestlsScript", v.RestlsScript},
                        {"MinRecordLen", v.MinRecordLen}, {"RateLimit", v.RateLimit},
                        {"Proxy", v.Proxy}};
}

value::Value ToValue(const JLSConfig& v) {
  value::Value users = nullptr;
  if (!v.Users.empty()) {
    value::Sequence s;
    for (const auto& u : v.Users) s.push_back(value::Mapping{{"Username", u.Username}, {"Password", u.Password}});
    users = std::move(s);
  }
  return value::Mapping{{"Enable", v.Enable}, {"Users", users},         {"SNI", v.SNI},
                        {"Dest", v.Dest},     {"ALPN", Strings(v.ALPN)}, {"Proxy", v.Proxy},
                        {"RateLimit", v.RateLimit}};
}

value::Value ToValue(const MuxOption& v) {
  return value::Mapping{
      {"Padding", v.Padding},
      {"Brutal", value::Mapping{{"Enabled", v.Brutal.Enabled}, {"Up", v.Brutal.Up}, {"Down", v.Brutal.Down}}}};
}

value::Value ToValue(const KcpTun& v) {
  return value::Mapping{{"Enable", v.Enable},       {"Key", v.Key},
                        {"Crypt", v.Crypt},         {"Mode", v.Mode},
                        {"Conn", v.Conn},           {"AutoExpire", v.AutoExpire},
                        {"ScavengeTTL", v.ScavengeTTL}, {"MTU", v.MTU},
                        {"RateLimit", v.RateLimit}, {"SndWnd", v.SndWnd},
                        {"RcvWnd", v.RcvWnd},       {"DataShard", v.DataShard},
                        {"ParityShard", v.ParityShard}, {"DSCP", v.DSCP},
                        {"NoComp", v.NoComp},       {"AckNodelay", v.AckNodelay},
                        {"NoDelay", v.NoDelay},     {"Interval", v.Interval},
                        {"Resend", v.Resend},       {"NoCongestion", v.NoCongestion},
                        {"SockBuf", v.SockBuf},     {"SmuxVer", v.SmuxVer},
                        {"SmuxBuf", v.SmuxBuf},     {"FrameSize", v.FrameSize},
                        {"StreamBuf", v.StreamBuf}, {"KeepAlive", v.KeepAlive}};
}

value::Value ToValue(const SimpleObfs& v) { return value::Mapping{{"Enable", v.Enable}, {"Mode", v.Mode}}; }

std::string ShadowsocksServer::String() const {
  value::Value users = nullptr;
  if (Users) {
    value::Mapping m;
    for (const auto& [k, v] : *Users) m.Set(k, v);
    users = std::move(m);
  }
  return Text(value::Mapping{{"Enable", Enable},
                             {"Listen", Listen},
                             {"Password", Password},
                             {"Users", users},
                             {"Cipher", Cipher},
                             {"Udp", Udp},
                             {"MuxOption", ToValue(MuxOption)},
                             {"ShadowTLS", ToValue(ShadowTLS)},
                             {"ResTLS", ToValue(ResTLS)},
                             {"JLSConfig", ToValue(JLSConfig)},
                             {"KcpTun", ToValue(KcpTun)},
                             {"SimpleObfs", ToValue(SimpleObfs)}});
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

}  // namespace zarvo::sing
