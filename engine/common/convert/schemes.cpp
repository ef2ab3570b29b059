// Trojan, TUIC, Hysteria, Hysteria2, HTTP/SOCKS, AnyTLS and mieru links.
#include <optional>

#include "engine/common/convert/convert.h"
#include "engine/common/convert/internal.h"
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"

namespace zarvo::convert {

namespace {

std::string UserName(const url::URL& u) { return u.user ? u.user->Username() : std::string(); }
// The user info as written (escaped): "user" or "user:pass".
std::string UserInfoText(const url::URL& u) { return u.user ? u.user->String() : std::string(); }

void SetIfNotEmpty(Proxy& p, std::string_view key, const std::string& v) {
  if (!v.empty()) p.Set(key, v);
}

// The parsed link, its query, and a map begun with the unique name of the
// fragment, the type, server and port.
struct Begun {
  url::URL u;
  url::Values q;
  Proxy p;
};
std::optional<Begun> Begin(NameRegistry& names, std::string_view line, std::string_view type) {
  auto u = url::Parse(line);
  if (!u) return std::nullopt;
  Begun b{*u, u->Query(), {}};
  b.p.Set("name", uniqueName(names, u->fragment));
  b.p.Set("type", type);
  b.p.Set("server", u->Hostname());
  b.p.Set("port", u->Port());
  return b;
}

}  // namespace

void ConvertTrojan(NameRegistry& names, std::string_view line, std::vector<Proxy>& out) {
  auto b = Begin(names, line, "trojan");
  if (!b) return;
  const url::URL* u = &b->u;
  const url::Values& q = b->q;
  Proxy& p = b->p;
  p.Set("password", UserName(*u));
  p.Set("udp", true);
  p.Set("skip-cert-verify", QueryBool(q.Get("allowInsecure")));
  SetIfNotEmpty(p, "sni", q.Get("sni"));
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) p.Set("alpn", SplitList(alpn));
  std::string network = Lower(q.Get("type"));
  if (!network.empty()) {
    p.Set("network", network == "httpupgrade" ? std::string("ws") : network);
    if (network == "grpc") {
      p.Set("grpc-opts", Proxy{{"grpc-service-name", q.Get("serviceName")}});
    } else if (network == "ws" || network == "httpupgrade") {
      Proxy ws;
      ws.Set("headers", Proxy{{"User-Agent", std::string(RandUserAgent())}});
      ws.Set("path", q.Get("path"));
      if (network == "httpupgrade") ws.Set("v2ray-http-upgrade", true);
      p.Set("ws-opts", std::move(ws));
    }
  }
  std::string fp = q.Get("fp");
  p.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
  SetIfNotEmpty(p, "fingerprint", q.Get("pcs"));
  out.push_back(std::move(p));
}

void ConvertTuic(NameRegistry& names, std::string_view line, std::vector<Proxy>& out) {
  auto b = Begin(names, line, "tuic");
  if (!b) return;
  const url::URL* u = &b->u;
  const url::Values& q = b->q;
  Proxy& p = b->p;
  p.Set("udp", true);
  if (u->user && u->user->Password()) {
    p.Set("uuid", u->user->Username());
    p.Set("password", *u->user->Password());
  } else {
    p.Set("token", UserName(*u));
  }
  SetIfNotEmpty(p, "congestion-controller", q.Get("congestion_control"));
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) p.Set("alpn", SplitList(alpn));
  SetIfNotEmpty(p, "sni", q.Get("sni"));
  if (q.Get("disable_sni") == "1") p.Set("disable-sni", true);
  SetIfNotEmpty(p, "udp-relay-mode", q.Get("udp_relay_mode"));
  out.push_back(std::move(p));
}

void ConvertHysteria(NameRegistry& names, std::string_view line, std::vector<Proxy>& out) {
  auto b = Begin(names, line, "hysteria");
  if (!b) return;
  const url::Values& q = b->q;
  Proxy& p = b->p;
  p.Set("sni", q.Get("peer"));
  p.Set("obfs", q.Get("obfs"));
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) p.Set("alpn", SplitList(alpn));
  p.Set("auth_str", q.Get("auth"));
  p.Set("protocol", q.Get("protocol"));
  std::string up = q.Get("up"), down = q.Get("down");
  p.Set("up", up.empty() ? q.Get("upmbps") : up);
  p.Set("down", down.empty() ? q.Get("downmbps") : down);
  p.Set("skip-cert-verify", QueryBool(q.Get("insecure")));
  out.push_back(std::move(p));
}

std::pair<std::string, std::string> splitHysteria2Ports(std::string_view link) {
  size_t sep = link.find("://");
  if (sep == std::string_view::npos) return {std::string(link), {}};
  size_t start = sep + 3;
  size_t end = link.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = link.size();
  std::string_view authority = link.substr(start, end - start);
  std::string_view userinfo;
  std::string_view rest = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at + 1);
    rest = authority.substr(at + 1);
  }
  if (rest.find(']') != std::string_view::npos) return {std::string(link), {}};
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {std::string(link), {}};
  std::string_view ports = rest.substr(colon + 1);
  if (ports.find_first_of(",-") == std::string_view::npos) return {std::string(link), {}};
  std::string_view first = ports.substr(0, ports.find_first_of(",-"));
  if (first.empty()) return {std::string(link), {}};
  std::string out = std::string(link.substr(0, start)) + std::string(userinfo) + std::string(rest.substr(0, colon)) +
                    ":" + std::string(first) + std::string(link.substr(end));
  return {out, std::string(ports)};
}

void ConvertHysteria2(NameRegistry& names, std::string_view line, std::string_view scheme, std::vector<Proxy>& out) {
  auto [rewritten, ports] = splitHysteria2Ports(line);
  auto u = url::Parse(rewritten);
  if (!u) return;
  bool realm = scheme.ends_with("+realm");
  url::Values q = u->Query();
  Proxy p;
  p.Set("name", uniqueName(names, u->fragment));
  p.Set("type", "hysteria2");
  p.Set("server", u->Hostname());
  std::string port = u->Port();
  p.Set("port", port.empty() ? std::string("443") : port);
  SetIfNotEmpty(p, "ports", ports);
  p.Set("obfs", q.Get("obfs"));
  p.Set("obfs-password", q.Get("obfs-password"));
  p.Set("sni", q.Get("sni"));
  p.Set("skip-cert-verify", QueryBool(q.Get("insecure")));
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) p.Set("alpn", SplitList(alpn));
  p.Set("fingerprint", q.Get("pinSHA256"));
  p.Set("down", q.Get("down"));
  p.Set("up", q.Get("up"));
  if (!realm) {
    SetIfNotEmpty(p, "password", UserInfoText(*u));
  } else {
    SetIfNotEmpty(p, "password", q.Get("auth"));
    Proxy opts;
    opts.Set("enable", true);
    opts.Set("server-url", "https://" + u->host);
    if (auto token = url::PathUnescape(UserInfoText(*u)); token && !token->empty()) opts.Set("token", *token);
    std::string path = u->EscapedPath();
    if (path.starts_with("/")) path.erase(0, 1);
    if (auto id = url::PathUnescape(path); id && !id->empty()) opts.Set("realm-id", *id);
    if (const auto* stun = q.GetAll("stun"); stun && !stun->empty()) {
      value::Sequence list;
      for (const auto& s : *stun) list.emplace_back(s);
      opts.Set("stun-servers", std::move(list));
    }
    p.Set("realm-opts", std::move(opts));
  }
  out.push_back(std::move(p));
}

void ConvertHttpSocks(NameRegistry& names, std::string_view line, std::string_view scheme, std::vector<Proxy>& out) {
  auto u = url::Parse(line);
  if (!u) return;
  std::string host = u->Hostname(), port = u->Port();
  if (host.empty() || port.empty()) return;
  std::string base = u->fragment.empty() ? text::Sprintf("%s:%s", host, port) : u->fragment;
  std::string user, pass;
  if (std::string info = UserInfoText(*u); !info.empty()) {
    // Some links carry base64("user:pass") as their user info.
    if (auto d = tryDecodeBase64(info)) info = *d;
    std::vector<std::string> parts = Split(info, ':');
    user = parts[0];
    if (parts.size() == 2) pass = parts[1];
  }
  bool http = scheme == "http" || scheme == "https";
  Proxy p;
  p.Set("name", uniqueName(names, base));
  p.Set("type", http ? "http" : "socks5");
  p.Set("server", host);
  p.Set("port", port);
  p.Set("username", user);
  p.Set("password", pass);
  p.Set("skip-cert-verify", false);
  p.Set("tls", scheme == "https");
  out.push_back(std::move(p));
}

void ConvertAnyTLS(NameRegistry& names, std::string_view line, std::vector<Proxy>& out) {
  auto u = url::Parse(line);
  if (!u) return;
  std::string host = u->Hostname(), port = u->Port();
  if (host.empty() || port.empty()) return;
  std::string user = UserName(*u);
  std::string pass = u->user && u->user->Password() ? *u->user->Password() : user;
  url::Values q = u->Query();
  Proxy p;
  p.Set("name", uniqueName(names, u->fragment.empty() ? text::Sprintf("%s:%s", host, port) : u->fragment));
  p.Set("type", "anytls");
  p.Set("server", host);
  p.Set("port", port);
  p.Set("username", user);
  p.Set("password", pass);
  p.Set("sni", q.Get("sni"));
  p.Set("fingerprint", q.Get("hpkp"));
  p.Set("skip-cert-verify", q.Get("insecure") == "1");
  p.Set("udp", true);
  out.push_back(std::move(p));
}

void ConvertMieru(NameRegistry& names, std::string_view line, std::vector<Proxy>& out) {
  auto u = url::Parse(line);
  if (!u) return;
  std::string host = u->Hostname();
  if (host.empty()) return;
  std::string user = UserName(*u);
  std::string pass = u->user && u->user->Password() ? *u->user->Password() : std::string();
  url::Values q = u->Query();
  std::string base = u->fragment;
  if (base.empty()) base = q.Get("profile");
  if (base.empty()) base = host;
  const auto* ports = q.GetAll("port");
  const auto* protocols = q.GetAll("protocol");
  if (!ports || !protocols || ports->size() != protocols->size() || ports->empty()) return;
  for (size_t i = 0; i < ports->size(); i++) {
    const std::string& port = (*ports)[i];
    const std::string& proto = (*protocols)[i];
    // The name is taken before the port is checked.
    std::string name = uniqueName(names, text::Sprintf("%s:%s/%s", base, port, proto));
    Proxy p;
    p.Set("name", name);
    p.Set("type", "mieru");
    p.Set("server", host);
    p.Set("transport", proto);
    p.Set("udp", true);
    p.Set("username", user);
    p.Set("password", pass);
    if (port.find('-') == std::string::npos) {
      auto n = text::Atoi(port);
      if (!n) continue;
      p.Set("port", *n);
    } else {
      p.Set("port-range", port);
    }
    for (const char* k : {"multiplexing", "handshake-mode", "traffic-pattern"}) SetIfNotEmpty(p, k, q.Get(k));
    out.push_back(std::move(p));
  }
}

}  // namespace zarvo::convert
