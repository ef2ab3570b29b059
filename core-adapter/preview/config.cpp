/*
 * Renders a profile into an engine configuration and takes a single node out of it, ready to be
 * tested on its own. previewConfigMemo::prepare merges settings and override, renders, decodes,
 * and keeps the last result under a lock; previewNodeFromConfig then works on a decoded mapping
 * and touches no shared state. It finds the one node of the given name, refuses options it cannot
 * carry over, and chooses the dial network. If the entry is a domain, it also hands back a lookup
 * built from the profile's DNS, which entryResolver wraps to filter IPv6 and reuse a diagnosis'
 * answers.
 */
#include "core-adapter/preview/config.h"

#include <openssl/sha.h>

#include "core-adapter/diagnosis/node_copy.h"
#include "core-adapter/dns/entry_disclosure.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/overlay.h"
#include "core-adapter/settings/render.h"
#include "core-adapter/settings/settings.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"
#include "engine/common/value/yaml.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::coreadapter::preview {

namespace {

using diagnosis::canonicalPreviewMapping;
using diagnosis::nonemptyPreviewValue;

std::array<uint8_t, 32> digest(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

Error invalidConfig(std::string message) { return protocol::NewAPIError("INVALID_CONFIG", std::move(message)); }

// PREVIEW_UNSUPPORTED with the refusal suffix.
Error unsupported(std::string_view message) {
  std::string m(message);
  m += kPreviewRefusalSuffix;
  return protocol::NewAPIError("PREVIEW_UNSUPPORTED", std::move(m));
}

const value::Value* top(const value::Mapping& config, std::string_view key) { return config.Find(key); }

bool isText(const value::Value* v) { return v && v->IsString(); }

struct candidate {
  const value::Value* item;
  bool overrideDependent;
};

// Gathers nodes from the proxies list and from the payloads of inline providers; providers of
// another type are skipped. The items point into config, which must outlive the result. Entries
// that are not mappings are kept, and previewNodeFromConfig turns them into INVALID_CONFIG. An
// override marks only the node asked for, not its neighbours in the same payload.
std::vector<candidate> previewCandidates(const value::Mapping& config, std::string_view name) {
  std::vector<candidate> out;
  if (const auto* proxies = top(config, "proxies"); proxies && proxies->IsSequence())
    for (const auto& item : proxies->AsSequence()) out.push_back({&item, false});
  const auto* providers = top(config, "proxy-providers");
  if (!providers || !providers->IsMapping()) return out;
  for (const auto& e : providers->AsMapping()) {
    if (!e.value.IsMapping()) continue;
    const auto& p = e.value.AsMapping();
    const auto* type = p.Find(std::string_view("type"));
    if (!isText(type) || type->AsString() != "inline") continue;
    const auto* payload = p.Find(std::string_view("payload"));
    if (!payload || !payload->IsSequence()) continue;
    const bool overridden = nonemptyPreviewValue(p.Find(std::string_view("override")));
    for (const auto& item : payload->AsSequence()) {
      const value::Value* n = item.IsMapping() ? item.AsMapping().Find(std::string_view("name")) : nullptr;
      out.push_back({&item, overridden && isText(n) && n->AsString() == name});
    }
  }
  return out;
}

// Canonicalises a nested option mapping in place of its value.
Result<std::optional<value::Mapping>> canonicalNested(const value::Mapping& node, std::string_view key) {
  const auto* v = node.Find(key);
  // An empty optional means there is no such mapping, which callers must tell apart from a failed
  // canonicalisation; hence the two layers to unwrap.
  if (!v || !v->IsMapping()) return std::optional<value::Mapping>();
  auto m = canonicalPreviewMapping(v->AsMapping());
  if (!m) return Fail(m.error());
  return std::optional<value::Mapping>(std::move(*m));
}

constexpr std::array<std::string_view, 10> kPreviewTypes = {"ss",     "ssr",    "http",   "socks5", "vmess",
                                                            "vless",  "trojan", "anytls", "tuic",   "hysteria2"};

constexpr std::array<std::string_view, 17> kConnectionKeys = {
    "interface-name", "routing-mark",    "tfo",         "mptcp",         "plugin",     "plugin-opts",
    "ech-opts",       "shadow-tls-opts", "restls-opts", "jls-opts",      "tlsmirror-opts", "mekya-opts",
    "mkcp-opts",      "grpc-opts",       "xhttp-opts",  "certificate",   "private-key"};

bool validServer(const value::Value* v) {
  if (!isText(v)) return false;
  const std::string& s = v->AsString();
  // The explicit length 3 is needed: without it the set would end at its own NUL, and a server
  // containing a NUL would pass.
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  return !text::TrimSpace(s).empty();
}

bool validPort(const value::Value* v) {
  if (!v || !v->IsInt()) return false;
  // An unsigned kind is refused before AsInt reads it, even if its number would be in range.
  if (v->kind() == value::Kind::kUint) return false;
  const int64_t p = v->AsInt();
  return p >= 1 && p <= 65535;
}

// Combines the top-level ipv6 switch with the node's ip-version. Only an explicit false turns IPv6
// off; an absent key leaves it on. With it off, ipv6-prefer falls back to tcp4, while plain ipv6
// has no fallback and is refused. The version is compared in lower case, so "IPv4" gives tcp4.
Result<std::string> previewNetwork(const value::Mapping& config, const value::Mapping& node) {
  const auto* ipv6 = top(config, "ipv6");
  const bool ipv6Off = ipv6 && ipv6->IsBool() && !ipv6->AsBool();
  std::string network = ipv6Off ? "tcp4" : "tcp";
  const auto* v = node.Find(std::string_view("ip-version"));
  if (!v || (v->IsString() && v->AsString().empty())) return network;
  if (!v->IsString()) return Fail(invalidConfig("节点 ip-version 必须为字符串"));
  const std::string version = text::ToLower(v->AsString());
  if (version == "dual") return network;
  if (version == "ipv4") return std::string("tcp4");
  if (version == "ipv6") {
    if (ipv6Off) return Fail(unsupported("当前配置关闭 IPv6，但节点要求仅 IPv6"));
    return std::string("tcp6");
  }
  if (version == "ipv4-prefer") return std::string(ipv6Off ? "tcp4" : "tcp4-prefer");
  if (version == "ipv6-prefer") return std::string(ipv6Off ? "tcp4" : "tcp6-prefer");
  return Fail(invalidConfig("不支持的节点 ip-version"));
}

// Narrows the network first, then tries a diagnosis' answers, then asks the lookup. With IPv6 off,
// "ip6" fails at once and any other network becomes "ip4", so stored answers are filtered the same
// way as fresh ones.
async::Task<Result<std::vector<netip::Addr>>> resolveEntry(bool ipv6, previewLookup lookup, async::Context ctx,
                                                           std::string network, std::string host) {
  const bool* diagnostic = ctx.Value(previewDiagnosticDNSLookupKey);
  if (!ipv6 && !(diagnostic && *diagnostic)) {
    if (network == "ip6") co_return Fail(resolver::ErrIPv6Disabled());
    network = "ip4";
  }
  // Stored answers count only for the same host, compared through entryDomainKey. A match is
  // final: even if it yields an error, no query is sent.
  if (const auto* answers = ctx.Value(previewDiagnosisAnswersKey);
      answers && answers->host == coredns::entryDomainKey(host))
    co_return answers->lookup(host, network);
  auto op = lookup(std::move(ctx), std::move(network), std::move(host));
  co_return co_await std::move(op);
}

// The entry resolver: IPv6 answers only where the profile's DNS allows
// them (a diagnosis' own lookups excepted), a diagnosis' answers reused.
previewLookup entryResolver(const value::Mapping& config, previewLookup lookup) {
  // Off unless the dns section sets ipv6 to a literal true, the reverse of previewNetwork, where
  // the top-level ipv6 counts as on unless it is false.
  bool ipv6 = false;
  if (const auto* dns = top(config, "dns"); dns && dns->IsMapping()) {
    const auto* v = dns->AsMapping().Find(std::string_view("ipv6"));
    ipv6 = v && v->IsBool() && v->AsBool();
  }
  // The coroutine gets its own copies: the function may go before it ends.
  return [ipv6, lookup = std::move(lookup)](async::Context ctx, std::string network, std::string host) {
    return resolveEntry(ipv6, lookup, std::move(ctx), std::move(network), std::move(host));
  };
}

}  // namespace

Result<value::Mapping> decodePreviewConfig(std::string_view data) {
  auto v = value::ParseYAML(data);
  if (!v || !v->IsMapping() || !v->AsMapping().AllStringKeys())
    return Fail(invalidConfig("独立测速配置不是有效 YAML"));
  return std::move(v->AsMapping());
}

void previewConfigMemo::drop() {
  // Previews that already hold the pointer keep their configuration alive; only the next prepare
  // has to render again.
  std::lock_guard lk(mu_);
  value_.reset();
}

Result<preparedPreviewConfigPtr> previewConfigMemo::prepare(const async::Context& ctx, std::string_view settingsJSON,
                                                            const std::vector<std::string>& systemDNS,
                                                            const previewConfigOptions& o) {
  previewConfigKey key{.config = digest(o.config), .override = digest(o.customOverride),
                       .settings = digest(settingsJSON), .dns = {}};
  // The NUL keeps the borders between servers in the key: {"a", "bc"} and {"ab", "c"} would
  // otherwise both read "abc".
  for (size_t i = 0; i < systemDNS.size(); ++i) {
    if (i) key.dns.push_back('\0');
    key.dns += systemDNS[i];
  }
  std::lock_guard lk(mu_);
  // The wait for the lock can be long, as another preview may be rendering, so a caller cancelled
  // meanwhile leaves here, even if the cached value would fit.
  if (auto err = ctx.Err()) return Fail(*err);
  if (value_ && value_->key == key) return value_;
  auto json = value::ParseJSON(settingsJSON);
  if (!json) return Fail(json.error());
  settings::CoreSettings s = settings::defaultSettings();
  if (auto r = settings::decodeSettingsOver(s, *json); !r) return Fail(r.error());
  auto merged = settings::settingsWithProfile(o.customOverride, s);
  if (!merged) return Fail(merged.error());
  // A start's rendering with nothing of the running core: no route mode,
  // LAN access off, port 0.
  auto rendered = settings::normalizeSettings(o.config, "", false, 0, *merged);
  if (!rendered) return Fail(rendered.error());
  auto raw = decodePreviewConfig(rendered->text);
  if (!raw) return Fail(raw.error());
  // Checked again after the slow steps, so that a cancelled preparation is not stored. A failed
  // return up to this point leaves the earlier value_ in place.
  if (auto err = ctx.Err()) return Fail(*err);
  value_ = std::make_shared<const preparedPreviewConfig>(
      preparedPreviewConfig{.key = std::move(key), .data = std::move(rendered->text), .raw = std::move(*raw)});
  return value_;
}

Result<previewNode> previewNodeFromConfig(const value::Mapping& config, std::string_view name,
                                          const previewDNSLookupMaker& makeLookup) {
  // The scan goes on after the first match, so a second node of the same name is noticed even when
  // one stands in proxies and the other in an inline provider. It also means that a malformed
  // entry after the match still fails the call.
  const value::Mapping* match = nullptr;
  bool overrideDependent = false;
  for (const auto& c : previewCandidates(config, name)) {
    if (!c.item->IsMapping()) return Fail(invalidConfig("proxies 必须由节点对象组成"));
    const auto* n = c.item->AsMapping().Find(std::string_view("name"));
    if (!isText(n) || n->AsString() != name) continue;
    if (match) return Fail(invalidConfig("独立测速不能使用重名节点"));
    match = &c.item->AsMapping();
    overrideDependent = c.overrideDependent;
  }
  if (!match) {
    // With providers present the node may belong to one that is not read here, so the answer is a
    // refusal; without them the name is simply not found.
    if (nonemptyPreviewValue(top(config, "proxy-providers")))
      return Fail(unsupported("该节点不在订阅静态节点中，独立测速不会下载或复用 provider"));
    return Fail(protocol::NewAPIError("NODE_NOT_FOUND", "该节点不在当前订阅的静态节点中"));
  }
  if (overrideDependent) return Fail(unsupported("该 inline provider 依赖节点 override，独立测速暂不能等价应用"));

  // The node checks below read canonical keys. node refers into canonical, so it must not be used
  // once the mapping has been moved into out.
  auto canonical = canonicalPreviewMapping(*match);
  if (!canonical) return Fail(canonical.error());
  const value::Mapping& node = *canonical;
  auto key = [&](std::string_view k) { return node.Find(k); };

  const auto* type = key("type");
  const std::string kind = isText(type) ? type->AsString() : std::string();
  if (std::find(kPreviewTypes.begin(), kPreviewTypes.end(), kind) == kPreviewTypes.end())
    return Fail(unsupported("该协议暂不支持无监听的独立测速"));
  if (kind == "hysteria2") {
    if (nonemptyPreviewValue(key("ports"))) return Fail(unsupported("独立测速暂不创建 Hysteria2 端口跳跃会话"));
    auto realm = canonicalNested(node, "realm-opts");
    if (!realm) return Fail(realm.error());
    if (*realm && nonemptyPreviewValue((*realm)->Find(std::string_view("enable"))))
      return Fail(unsupported("独立测速暂不创建 Hysteria2 Realm/STUN 会话"));
  }
  for (std::string_view k : kConnectionKeys)
    if (nonemptyPreviewValue(key(k)))
      return Fail(unsupported("节点依赖 " + std::string(k) + "，独立测速不能安全保留其连接语义"));
  if (const auto* network = key("network"); isText(network) && !network->AsString().empty()) {
    const std::string& n = network->AsString();
    // udp and quic are accepted only for the two QUIC protocols: "udp" passes on a tuic node and
    // is refused on a vless node.
    const bool quic = kind == "hysteria2" || kind == "tuic";
    if (n != "tcp" && n != "ws" && !(quic && (n == "udp" || n == "quic")))
      return Fail(unsupported("该节点传输 " + n + " 暂不支持独立测速"));
    if (n == "ws" && nonemptyPreviewValue(top(config, "global-ua")))
      return Fail(unsupported("WebSocket 依赖全局 User-Agent，独立测速暂不能等价覆盖"));
  }
  auto smux = canonicalNested(node, "smux");
  if (!smux) return Fail(smux.error());
  if (*smux && nonemptyPreviewValue((*smux)->Find(std::string_view("enabled"))))
    return Fail(unsupported("独立测速暂不创建额外 smux 连接池"));
  if (nonemptyPreviewValue(top(config, "tls"))) return Fail(unsupported("该配置依赖全局 TLS 证书设置"));
  if (!validServer(key("server"))) return Fail(invalidConfig("节点 server 无效"));
  if (!validPort(key("port"))) return Fail(invalidConfig("节点 port 必须为 1～65535 的整数"));
  if (nonemptyPreviewValue(top(config, "hosts")))
    return Fail(unsupported("该配置依赖 hosts 映射，独立测速暂不替换或绕过 hosts"));
  auto network = previewNetwork(config, node);
  if (!network) return Fail(network.error());

  previewNode out{.mapping = std::move(*canonical), .network = std::move(*network), .resolve = std::nullopt};
  // A chained node goes back without a resolver, so its server may still be a domain; an empty
  // resolve does not prove that the address is literal.
  if (nonemptyPreviewValue(out.mapping.Find(std::string_view("dialer-proxy")))) return out;
  std::string entry = out.mapping.Find(std::string_view("server"))->AsString();
  // A literal ip on a tuic node takes the place of server as the entry, so the node passes the
  // next check and needs no lookup even when server is a domain.
  if (kind == "tuic") {
    if (const auto* ip = out.mapping.Find(std::string_view("ip")); nonemptyPreviewValue(ip)) {
      if (!ip->IsString()) return Fail(invalidConfig("TUIC ip 必须为字面 IP"));
      if (!netip::ParseAddr(ip->AsString())) return Fail(unsupported("独立测速暂不处理 TUIC ip 字段的额外域名解析"));
      entry = ip->AsString();
    }
  }
  if (netip::ParseAddr(entry)) return out;
  // The profile's DNS is read only from here on, so an unsupported nameserver does not hinder a
  // node whose entry is a literal address.
  auto lookup = makeLookup ? makeLookup(config) : previewDNSLookup(config);
  if (!lookup) return Fail(lookup.error());
  out.resolve = entryResolver(config, std::move(*lookup));
  return out;
}

}  // namespace zarvo::coreadapter::preview
