#include "engine/common/convert/convert.h"

#include <algorithm>

#include "engine/common/convert/internal.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"

namespace zarvo::convert {

void ConvertTrojan(NameRegistry& names, std::string_view line, std::vector<Proxy>& out);
void ConvertTuic(NameRegistry& names, std::string_view line, std::vector<Proxy>& out);
void ConvertHysteria(NameRegistry& names, std::string_view line, std::vector<Proxy>& out);
void ConvertHysteria2(NameRegistry& names, std::string_view line, std::string_view scheme, std::vector<Proxy>& out);
void ConvertHttpSocks(NameRegistry& names, std::string_view line, std::string_view scheme, std::vector<Proxy>& out);
void ConvertAnyTLS(NameRegistry& names, std::string_view line, std::vector<Proxy>& out);
void ConvertMieru(NameRegistry& names, std::string_view line, std::vector<Proxy>& out);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t c = s.find(sep, pos);
    out.emplace_back(s.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
    if (c == std::string_view::npos) return out;
    pos = c + 1;
  }
}

value::Sequence SplitList(std::string_view s) {
  value::Sequence out;
  for (auto& item : Split(s, ',')) out.emplace_back(std::move(item));
  return out;
}

bool QueryBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

Result<std::string> tryDecodeBase64(std::string_view s) {
  if (auto r = text::RawStdEncoding.DecodeString(s)) return r;
  return text::StdEncoding.DecodeString(s);
}

std::string urlSafe(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string uniqueName(NameRegistry& names, const std::string& name) {
  auto [it, fresh] = names.try_emplace(name, 0);
  if (fresh) return name;
  it->second++;
  return text::Sprintf("%s-%02d", name, it->second);
}

namespace {

// The Shadowsocks method names and, for the 2022 methods, their key sizes.
// A stand-in for the cipher table of the Shadowsocks outbound.
bool ShadowsocksAccepts(std::string_view method, std::string_view password) {
  static constexpr std::string_view kMethods[] = {
      "none", "dummy", "plain", "rc4-md5", "rc4", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
      "aes-192-cfb", "aes-256-cfb", "chacha20", "chacha20-ietf", "xchacha20", "aes-128-gcm", "aes-192-gcm",
      "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "chacha20-poly1305", "xchacha20-poly1305",
      "aes-128-ccm", "aes-192-ccm", "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv", "chacha8-ietf-poly1305",
      "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aegis-128l", "aegis-256", "aez-384", "deoxys-ii-256-128",
      "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "bf-cfb", "camellia-128-cfb", "camellia-192-cfb",
      "camellia-256-cfb", "cast5-cfb", "des-cfb", "idea-cfb", "rc2-cfb", "seed-cfb", "salsa20"};
  std::string m = Lower(method);
  size_t key = 0;
  if (m == "2022-blake3-aes-128-gcm") key = 16;
  if (m == "2022-blake3-aes-256-gcm" || m == "2022-blake3-chacha20-poly1305") key = 32;
  if (key == 0) return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
  // Each key of a multi-user password ("ipsk:upsk") must decode to the size.
  for (const auto& part : Split(password, ':')) {
    auto k = text::StdEncoding.DecodeString(part);
    if (!k || k->size() != key) return false;
  }
  return true;
}

std::pair<std::string, std::string> CutColon(std::string_view s, bool* found) {
  size_t c = s.find(':');
  *found = c != std::string_view::npos;
  if (!*found) return {std::string(s), std::string()};
  return {std::string(s.substr(0, c)), std::string(s.substr(c + 1))};
}

void ConvertSS(NameRegistry& names, std::string_view line, std::vector<Proxy>& out) {
  auto first = url::Parse(line);
  if (!first) return;
  std::string name = uniqueName(names, first->fragment);
  url::URL link = *first;
  if (link.Port().empty()) {
    // The legacy form: the whole authority is base64.
    auto decoded = text::RawStdEncoding.DecodeString(link.host);
    if (!decoded) return;
    auto again = url::Parse("ss://" + *decoded);
    if (!again) return;
    link = *again;
  }
  std::string method, password;
  if (link.user && link.user->Password()) {
    method = link.user->Username();
    password = *link.user->Password();
  } else {
    std::string user = link.user ? link.user->Username() : std::string();
    std::string decoded;
    if (auto d = text::RawURLEncoding.DecodeString(user)) {
      decoded = std::move(*d);
    } else {
      decoded = text::StdEncoding.Decode(user).data;
    }
    bool found = false;
    std::tie(method, password) = CutColon(decoded, &found);
    if (!found) return;
    if (!ShadowsocksAccepts(method, password)) {
      std::string raw = text::RawStdEncoding.Decode(user).data;
      std::tie(method, password) = CutColon(raw, &found);
    }
  }
  url::Values query = link.Query();
  Proxy p;
  p.Set("name", name);
  p.Set("type", "ss");
  p.Set("server", link.Hostname());
  p.Set("port", link.Port());
  p.Set("cipher", method);
  p.Set("password", password);
  p.Set("udp", true);
  if (query.Get("udp-over-tcp") == "true" || query.Get("uot") == "1") p.Set("udp-over-tcp", true);
  std::string plugin = query.Get("plugin");
  if (plugin.find(';') != std::string::npos) {
    std::string q = "pluginName=" + plugin;
    std::replace(q.begin(), q.end(), ';', '&');
    url::Values opts = url::ParseQueryLenient(q);
    std::string pluginName = opts.Get("pluginName");
    if (pluginName.find("obfs") != std::string::npos) {
      p.Set("plugin", "obfs");
      p.Set("plugin-opts", Proxy{{"mode", opts.Get("obfs")}, {"host", opts.Get("obfs-host")}});
    } else if (pluginName.find("v2ray-plugin") != std::string::npos) {
      std::string mode = opts.Get("mode"), host = opts.Get("host");
      if (mode.empty()) mode = opts.Get("obfs");
      if (host.empty()) host = opts.Get("obfs-host");
      p.Set("plugin", "v2ray-plugin");
      p.Set("plugin-opts", Proxy{{"mode", mode},
                                 {"host", host},
                                 {"path", opts.Get("path")},
                                 {"tls", plugin.find("tls") != std::string::npos}});
    }
  }
  out.push_back(std::move(p));
}

void ConvertSSR(NameRegistry& names, std::string_view line, std::vector<Proxy>& out) {
  size_t sep = line.find("://");
  auto decoded = text::TryDecodeBase64(line.substr(sep + 3));
  if (!decoded) return;
  std::string_view d = *decoded;
  size_t q = d.find("/?");
  if (q == std::string_view::npos) return;
  std::vector<std::string> f = Split(d.substr(0, q), ':');
  if (f.size() != 6) return;
  std::string password = text::RawURLEncoding.DecodeString(urlSafe(f[5])).value_or(std::string());
  auto query = url::ParseQuery(urlSafe(d.substr(q + 2)));
  if (!query) return;
  auto param = [&](std::string_view k) {
    return text::RawURLEncoding.DecodeString(query->Get(k)).value_or(std::string());
  };
  Proxy p;
  p.Set("name", uniqueName(names, param("remarks")));
  p.Set("type", "ssr");
  p.Set("server", f[0]);
  p.Set("port", f[1]);
  p.Set("cipher", f[3]);
  p.Set("password", password);
  p.Set("obfs", f[4]);
  p.Set("protocol", f[2]);
  p.Set("udp", true);
  if (std::string v = param("obfsparam"); !v.empty()) p.Set("obfs-param", v);
  if (std::string v = param("protoparam"); !v.empty()) p.Set("protocol-param", v);
  out.push_back(std::move(p));
}

const value::Value& Unchanged(const value::Mapping& m, std::string_view key) {
  static const value::Value null;
  const value::Value* v = m.Find(key);
  return v ? *v : null;
}

bool NonEmptyText(const value::Value& v) { return v.IsString() && !v.AsString().empty(); }

void ConvertVmessJSON(NameRegistry& names, std::string_view json, std::vector<Proxy>& out) {
  auto parsed = value::ParseJSON(json, value::JSONReadOptions{true});
  if (!parsed || !parsed->IsMapping()) return;
  const value::Mapping& v = parsed->AsMapping();
  const value::Value& ps = Unchanged(v, "ps");
  if (!ps.IsString()) return;
  Proxy p;
  p.Set("name", uniqueName(names, ps.AsString()));
  p.Set("type", "vmess");
  p.Set("server", Unchanged(v, "add"));
  p.Set("port", Unchanged(v, "port"));
  p.Set("uuid", Unchanged(v, "id"));
  p.Set("alterId", v.Contains("aid") ? Unchanged(v, "aid") : value::Value(int64_t{0}));
  p.Set("udp", true);
  p.Set("xudp", true);
  const value::Value& tls = Unchanged(v, "tls");
  p.Set("tls", tls.IsString() && Lower(tls.AsString()).ends_with("tls"));
  p.Set("skip-cert-verify", false);
  const value::Value& scy = Unchanged(v, "scy");
  p.Set("cipher", NonEmptyText(scy) ? scy.AsString() : std::string("auto"));
  if (const value::Value& sni = Unchanged(v, "sni"); NonEmptyText(sni)) p.Set("servername", sni.AsString());
  if (const value::Value& alpn = Unchanged(v, "alpn"); tls.IsString() && alpn.IsString()) {
    p.Set("alpn", SplitList(alpn.AsString()));
  }
  const value::Value& net = Unchanged(v, "net");
  if (!net.IsString()) {
    out.push_back(std::move(p));
    return;
  }
  const value::Value& type = Unchanged(v, "type");
  std::string network;
  if (type.IsString() && type.AsString() == "http") {
    network = "http";
  } else if (Lower(net.AsString()) == "http") {
    network = "h2";
  } else {
    network = Lower(net.AsString());
  }
  p.Set("network", network);
  const value::Value& path = Unchanged(v, "path");
  const value::Value& host = Unchanged(v, "host");
  if (network == "h2") {
    Proxy h2;
    h2.Set("path", NonEmptyText(path) ? path.AsString() : std::string("/"));
    if (NonEmptyText(host)) h2.Set("host", value::Sequence{host});
    p.Set("h2-opts", std::move(h2));
  } else if (network == "ws" || network == "httpupgrade") {
    Proxy ws;
    Proxy headers;
    if (NonEmptyText(host)) headers.Set("Host", host);
    if (network == "httpupgrade") {
      p.Set("network", "ws");
      ws.Set("v2ray-http-upgrade", true);
    }
    std::string ws_path = "/";
    if (NonEmptyText(path)) {
      ws_path = path.AsString();
      if (auto u = url::Parse(ws_path)) {
        url::Values q = u->Query();
        std::string ed = q.Get("ed");
        if (!ed.empty()) {
          if (auto n = text::Atoi(ed)) {
            if (network == "ws") {
              ws.Set("max-early-data", *n);
              ws.Set("early-data-header-name", "Sec-WebSocket-Protocol");
            } else {
              ws.Set("v2ray-http-upgrade-fast-open", true);
            }
            q.Del("ed");
            url::URL rewritten = *u;
            rewritten.raw_query = q.Encode();
            ws_path = rewritten.String();
          }
        }
        if (std::string eh = q.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", eh);
      }
    }
    ws.Set("path", ws_path);
    ws.Set("headers", std::move(headers));
    p.Set("ws-opts", std::move(ws));
  } else if (network == "grpc") {
    p.Set("grpc-opts", Proxy{{"grpc-service-name", path}});
  } else if (network == "http") {
    Proxy http;
    http.Set("path", value::Sequence{NonEmptyText(path) ? path : value::Value("/")});
    Proxy headers;
    if (NonEmptyText(host)) headers.Set("Host", value::Sequence{host});
    http.Set("headers", std::move(headers));
    p.Set("http-opts", std::move(http));
  }
  out.push_back(std::move(p));
}

void ConvertV(NameRegistry& names, std::string_view line, std::string_view scheme, std::vector<Proxy>& out,
              const Warn& warn) {
  auto link = url::Parse(line);
  if (!link) return;
  if (scheme == "vless") {
    if (auto host = tryDecodeBase64(link->host)) link->host = *host;
  }
  Proxy p;
  if (auto r = handleVShareLink(names, *link, scheme, p); !r) {
    if (warn) warn(text::Sprintf("error:%s line:%s", text::Excerpt(r.error().Text()), text::Excerpt(line)));
    return;
  }
  url::Values query = link->Query();
  if (scheme == "vmess") {
    p.Set("alterId", int64_t{0});
    std::string enc = query.Get("encryption");
    p.Set("cipher", enc.empty() ? std::string("auto") : enc);
  } else {
    if (std::string flow = query.Get("flow"); !flow.empty()) p.Set("flow", Lower(flow));
    if (std::string enc = query.Get("encryption"); !enc.empty()) p.Set("encryption", enc);
  }
  out.push_back(std::move(p));
}

}  // namespace

Result<std::vector<Proxy>> ConvertsV2Ray(std::string_view body, Warn warn) {
  std::string decoded;
  if (auto d = tryDecodeBase64(body)) {
    decoded = std::move(*d);
    body = decoded;
  }
  NameRegistry names;
  names.reserve(200);
  std::vector<Proxy> out;
  out.reserve(static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1);
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    size_t sep = line.find("://");
    if (line.empty() || sep == std::string_view::npos) continue;
    std::string scheme = Lower(line.substr(0, sep));
    if (scheme == "ss") {
      ConvertSS(names, line, out);
    } else if (scheme == "ssr") {
      ConvertSSR(names, line, out);
    } else if (scheme == "vmess") {
      if (auto json = tryDecodeBase64(line.substr(sep + 3))) {
        ConvertVmessJSON(names, *json, out);
      } else {
        ConvertV(names, line, "vmess", out, warn);
      }
    } else if (scheme == "vless") {
      ConvertV(names, line, "vless", out, warn);
    } else if (scheme == "trojan") {
      ConvertTrojan(names, line, out);
    } else if (scheme == "tuic") {
      ConvertTuic(names, line, out);
    } else if (scheme == "hysteria") {
      ConvertHysteria(names, line, out);
    } else if (scheme == "hysteria2" || scheme == "hy2" || scheme == "hysteria2+realm" || scheme == "hy2+realm") {
      ConvertHysteria2(names, line, scheme, out);
    } else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
               scheme == "socks5h") {
      ConvertHttpSocks(names, line, scheme, out);
    } else if (scheme == "anytls") {
      ConvertAnyTLS(names, line, out);
    } else if (scheme == "mierus") {
      ConvertMieru(names, line, out);
    }
  }
  if (out.empty()) return Fail(Error("convert v2ray subscribe error: format invalid"));
  return out;
}

}  // namespace zarvo::convert
