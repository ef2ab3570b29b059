// Remote rule-set requests: decoding, the checks of resources.prepareRule
// and ruleStatus, the cache path and the status row.
#include "core-adapter/resources/remoterules.h"

#include <filesystem>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/envelope.h"
#include "core-adapter/resources/presetrules.h"
#include "core-adapter/settings/profile_normalize.h"
#include "core-adapter/subscription/download.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"
#include "engine/config/config.h"
#include "engine/constant/provider/provider.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/provider.h"
#include "platform/safefile.h"

namespace zarvo::coreadapter::resources {

namespace {

constexpr size_t kMaxStatusRequests = 160;
constexpr int64_t kMaxInterval = 31'536'000;
constexpr int64_t kSizeLimit = 16'777'216;
constexpr std::string_view kPresetPrefix = "zarvo-preset-";

Error invalid(std::string message) { return protocol::NewAPIError("INVALID_REMOTE_RULE", std::move(message)); }

// U+0000-U+001F and U+007F-U+009F, counted by code point.
bool validRuleName(std::string_view name) {
  if (name.empty() || name.find(',') != std::string_view::npos) return false;
  size_t runes = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c & 0xc0) != 0x80) ++runes;
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < name.size()) {
      unsigned char n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return runes <= 128;
}

std::string trimSpace(std::string_view s) {
  // Go's strings.TrimSpace on ASCII white space and the Unicode spaces the
  // desktop could put in a name.
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The members of a JSON array's text (already checked by the decoder).
Result<std::vector<std::string_view>> arrayMembers(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && protocol::IsJSONSpace(s[i])) ++i;
  };
  skip();
  if (s.substr(i, 4) == "null" || s.empty()) return out;
  if (i >= s.size() || s[i] != '[') return Fail(Error("json: cannot unmarshal into []remoteRuleRequest"));
  ++i;
  skip();
  if (i < s.size() && s[i] == ']') return out;
  for (;;) {
    auto end = protocol::ScanJSONValue(s, i);
    if (!end) return Fail(std::move(end.error()));
    out.push_back(s.substr(i, *end - i));
    i = *end;
    skip();
    if (i < s.size() && s[i] == ',') {
      ++i;
      skip();
      continue;
    }
    return out;
  }
}

}  // namespace

std::vector<protocol::JSONField> remoteRuleRequestFields(remoteRuleRequest& r) {
  return {
      {"url", &r.url},
      {"userAgent", &r.userAgent},
      {"route", &r.route},
      {"timeout", &r.timeout},
      {"physicalNetwork", &r.physicalNetwork},
      {"physicalDNS", &r.physicalDNS},
      {"systemProxy", &r.systemProxy},
      {"profileId", &r.profileId},
      {"name", &r.name},
      {"behavior", &r.behavior},
      {"format", &r.format},
      {"interval", &r.interval},
      {"headers", &r.headers},
      {"builtIn", &r.builtIn},
      {"fallback", &r.fallback},
  };
}

Result<remoteRuleRequest> decodeRemoteRuleRequest(std::string_view payload) {
  remoteRuleRequest r;
  auto fields = remoteRuleRequestFields(r);
  if (auto d = protocol::decodePayload(payload, "remoteRuleRequest", fields); !d) return Fail(std::move(d.error()));
  return r;
}

Result<value::Mapping> remoteRuleHeaderObject(const remoteRuleRequest& r) {
  if (r.headers.empty()) return value::Mapping();
  auto v = value::ParseJSON(r.headers.bytes);
  if (!v) return Fail(std::move(v.error()));
  if (v->IsNull()) return value::Mapping();
  if (!v->IsMapping()) return Fail(Error("远程规则请求头需要文本内容"));
  return std::move(v->AsMapping());
}

bool validRemoteRuleProfileId(std::string_view id) {
  if (id.size() > 128) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool validBuiltInRuleRequest(const remoteRuleRequest& r) {
  std::string_view name = r.name;
  if (!name.starts_with(kPresetPrefix)) return false;
  std::string_view rest = name.substr(kPresetPrefix.size());
  if (rest.empty() || rest.size() > 50) return false;
  for (char c : rest)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  if (r.interval != 0 || r.format != "text" || (r.behavior != "domain" && r.behavior != "classical")) return false;
  auto headers = remoteRuleHeaderObject(r);
  return headers && headers->empty();
}

Result<checkedRemoteRule> checkRemoteRuleRequest(remoteRuleRequest& r) {
  r.name = trimSpace(r.name);
  if (!validRemoteRuleProfileId(r.profileId) || !validRuleName(r.name) || r.interval < 0 ||
      r.interval > kMaxInterval || !subscription::validSubscriptionUserAgent(r.userAgent))
    return Fail(invalid("规则名称、更新间隔或 User-Agent 无效"));
  if (r.builtIn && !validBuiltInRuleRequest(r)) return Fail(invalid("内置规则集参数无效"));
  if (r.behavior.empty() != r.format.empty()) return Fail(invalid("请同时选择规则类型和格式，或使用自动识别"));
  if (!r.behavior.empty()) {
    if (r.behavior != "domain" && r.behavior != "ipcidr" && r.behavior != "classical")
      return Fail(invalid("规则类型无效"));
    if ((r.format != "yaml" && r.format != "text" && r.format != "hrs") ||
        (r.behavior == "classical" && r.format == "hrs"))
      return Fail(invalid("规则格式无效，HRS 仅支持域名或 IP 网段"));
  }
  auto target = remoteRuleURL(r.url);
  if (!target) return Fail(invalid(target.error().Text()));
  auto object = remoteRuleHeaderObject(r);
  if (!object) return Fail(invalid("远程规则请求头需要文本内容"));
  auto headers = remoteRuleHeaders(*object);
  if (!headers) return Fail(invalid(headers.error().Text()));
  return checkedRemoteRule{std::move(*target), std::move(*headers)};
}

Result<std::string> remoteRuleRequest::cachePath(const RuleHeaderMap& headers) const {
  value::Mapping record;
  record.Set("type", value::Value("http"));
  record.Set("url", value::Value(url));
  record.Set("behavior", value::Value(behavior));
  record.Set("format", value::Value(format));
  record.Set("interval", value::Value(interval));
  record.Set("size-limit", value::Value(kSizeLimit));
  if (!profileId.empty() && !builtIn) record.Set("x-zarvo-rule-scope", value::Value(profileId));
  if (!headers.empty()) {
    value::Mapping h;
    for (const auto& [k, values] : headers) {
      value::Sequence seq;
      for (const auto& v : values) seq.emplace_back(v);
      h.Set(k, value::Value(std::move(seq)));
    }
    record.Set("header", value::Value(std::move(h)));
  }
  value::Mapping section;
  section.Set(name, value::Value(std::move(record)));
  value::Mapping doc;
  doc.Set("rule-providers", value::Value(std::move(section)));
  if (auto r = settings::normalizeProviderPaths(doc, "rule-providers"); !r) return Fail(std::move(r.error()));
  std::string path = value::Value(std::move(doc))["rule-providers"][name]["path"].AsString();
  if (!builtIn) return path;
  std::filesystem::path p(path);
  return (p.parent_path() / "built-in" / p.filename()).generic_string();
}

protocol::RawJSON preparedRuleJSON(const std::string& behavior, const std::string& format, size_t size,
                                   int64_t count) {
  std::string out = "{\"behavior\":" + value::QuoteJSON(behavior) + ",\"format\":" + value::QuoteJSON(format) +
                    ",\"size\":" + std::to_string(size) + ",\"count\":" + std::to_string(count) + "}";
  return protocol::RawJSON{std::move(out), true};
}

Result<remoteRuleStatusQuery> decodeRemoteRuleStatusQuery(std::string_view payload) {
  remoteRuleStatusQuery q;
  protocol::RawJSON providers;
  const protocol::JSONField fields[] = {{"profileId", &q.profileId}, {"providers", &providers}};
  if (auto d = protocol::decodePayload(payload, "remoteRuleStatusRequest", fields); !d)
    return Fail(std::move(d.error()));
  auto members = arrayMembers(providers.bytes);
  if (!members) return Fail(protocol::NewAPIError("INVALID_REQUEST", "JSON 参数错误：" + members.error().Text()));
  if (!validRemoteRuleProfileId(q.profileId) || members->size() > kMaxStatusRequests)
    return Fail(invalid("无效的远程规则集状态查询"));
  for (std::string_view m : *members) {
    remoteRuleRequest r;
    auto f = remoteRuleRequestFields(r);
    if (auto d = protocol::DecodeJSONObject(m, "remoteRuleRequest", f); !d)
      return Fail(protocol::NewAPIError("INVALID_REQUEST", "JSON 参数错误：" + d.error().Text()));
    q.providers.push_back(std::move(r));
  }
  return q;
}

Resource remoteRuleRow(const remoteRuleRequest& r) {
  Resource row;
  row.id = "rule:" + r.name;
  row.name = r.name;
  row.kind = "rule";
  row.vehicleType = "HTTP";
  row.canUpdate = true;
  return row;
}

}  // namespace zarvo::coreadapter::resources

namespace zarvo::coreadapter::resources {

namespace {

using constant::provider::VehicleContent;
using constant::provider::VehiclePtr;

// A managed provider's vehicle: the parsed provider's file, address, type
// and proxy; reads through the rule-set download, writes the cache.
class managedRemoteRuleVehicle final : public constant::provider::Vehicle {
 public:
  managedRemoteRuleVehicle(VehiclePtr inner, RuleHeaderMap headers, std::string behavior, std::string format,
                           std::string userAgent, RuleNetworkSource network)
      : inner_(std::move(inner)),
        headers_(std::move(headers)),
        behavior_(std::move(behavior)),
        format_(std::move(format)),
        userAgent_(std::move(userAgent)),
        network_(std::move(network)) {}

  std::string Path() const override { return inner_->Path(); }
  std::string Proxy() const override { return inner_->Proxy(); }
  constant::provider::VehicleType Type() const override { return inner_->Type(); }
  std::string Url() const override { return inner_->Url(); }
  async::Task<Result<VehicleContent>> Read(async::Context ctx, utils::HashType) override {
    return read(ctx, inner_->Url(), headers_, behavior_, format_, userAgent_, network_);
  }
  Result<void> Write(std::string_view bytes) override { return writeRemoteRuleCache(inner_->Path(), bytes); }

 private:
  static async::Task<Result<VehicleContent>> read(async::Context ctx, std::string address, RuleHeaderMap headers,
                                                  std::string behavior, std::string format, std::string ua,
                                                  RuleNetworkSource network) {
    auto target = remoteRuleURL(address);
    if (!target) co_return Fail(std::move(target.error()));
    RuleNetwork net = network();
    auto [dctx, cancel] = async::WithTimeout(ctx, std::chrono::duration_cast<async::Clock::duration>(net.overallLimit));
    auto downloading = downloadRemoteRuleOver(dctx, remoteRuleRoutes(net, true), std::move(*target), std::move(headers),
                                              std::move(ua), net.roots, remoteRuleContentCheck(behavior, format));
    auto got = co_await std::move(downloading);
    cancel();
    if (!got) co_return Fail(std::move(got.error()));
    utils::HashType digest = utils::MakeHash(got->content);
    co_return VehicleContent{std::move(got->content), digest};
  }

  VehiclePtr inner_;
  RuleHeaderMap headers_;
  std::string behavior_, format_, userAgent_;
  RuleNetworkSource network_;
};

Error yamlTypeError(std::string_view key, std::string_view want) {
  return Error("yaml: unmarshal errors:\n  cannot unmarshal " + std::string(key) + " into " + std::string(want));
}

Result<std::string> textKey(const value::Mapping& m, std::string_view key) {
  const value::Value* v = m.Find(key);
  if (!v || v->IsNull()) return std::string();
  if (!v->IsScalar()) return Fail(yamlTypeError(key, "string"));
  return value::ToText(*v);
}

}  // namespace

Result<void> installManagedRemoteRuleVehicles(const value::Value& doc, config::Config& cfg,
                                              const std::string& homeDir, RuleNetworkSource network) {
  if (!doc.IsMapping()) return {};
  const value::Value* providers = doc.AsMapping().Find(std::string_view("rule-providers"));
  if (!providers || !providers->IsMapping()) return {};
  for (const auto& entry : providers->AsMapping()) {
    if (!entry.value.IsMapping()) continue;
    const value::Mapping& m = entry.value.AsMapping();
    const std::string name = value::ToText(entry.key);
    auto type = textKey(m, "type");
    auto scope = textKey(m, "x-zarvo-rule-scope");
    auto source = textKey(m, "x-zarvo-builtin-source");
    if (!type) return Fail(type.error());
    if (!scope) return Fail(scope.error());
    if (!source) return Fail(source.error());
    bool managed = false;
    if (const value::Value* v = m.Find(std::string_view("x-zarvo-managed")); v && !v->IsNull()) {
      if (!v->IsBool()) return Fail(yamlTypeError("x-zarvo-managed", "bool"));
      managed = v->AsBool();
    }
    if (!source->empty() && *type == "inline") {
      if (auto r = installBuiltInRuleProvider(cfg, homeDir, name, *source, m); !r) return r;
      continue;
    }
    if (!managed || *type != "http") continue;
    auto found = cfg.RuleProviders.find(name);
    if (found == cfg.RuleProviders.end()) continue;
    auto old = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(found->second);
    if (!old) continue;

    auto format = textKey(m, "format");
    if (!format) return Fail(format.error());
    if (!format->empty() && *format != "yaml" && *format != "text" && *format != "hrs")
      return Fail(Error("unsupported format type: " + *format));
    if (format->empty()) *format = "yaml";
    auto parsedFormat = rules::provider::ParseRuleFormat(*format);
    if (!parsedFormat) return Fail(parsedFormat.error());
    int64_t interval = 0;
    if (const value::Value* v = m.Find(std::string_view("interval")); v && !v->IsNull()) {
      if (!v->IsInt() || v->AsInt() < 0) return Fail(yamlTypeError("interval", "uint"));
      interval = v->AsInt();
    }
    // The header map goes on the wire as the download sends it: it passes
    // the same rule as a request's headers.
    value::Mapping header;
    if (const value::Value* v = m.Find(std::string_view("header")); v && !v->IsNull()) {
      if (!v->IsMapping()) return Fail(yamlTypeError("header", "map[string][]string"));
      header = v->AsMapping();
    }
    auto headers = remoteRuleHeaders(header);
    if (!headers) return Fail(std::move(headers.error()));

    const VehiclePtr& inner = old->GetVehicle();
    std::string behavior(constant::provider::String(old->Behavior()));
    for (char& c : behavior) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string ua = cfg.General ? cfg.General->GlobalUA : "";
    auto vehicle = std::make_shared<managedRemoteRuleVehicle>(inner, std::move(*headers), behavior, *format, ua,
                                                              network);
    if (!scope->empty()) {
      value::Mapping plain = m;
      plain.Erase("x-zarvo-rule-scope");
      value::Mapping section;
      section.Set(name, value::Value(std::move(plain)));
      value::Mapping unscopedDoc;
      unscopedDoc.Set("rule-providers", value::Value(std::move(section)));
      if (auto r = settings::normalizeProviderPaths(unscopedDoc, "rule-providers"); !r) return Fail(r.error());
      std::string rel = value::Value(std::move(unscopedDoc))["rule-providers"][name]["path"].AsString();
      std::filesystem::path mine(inner->Path());
      std::filesystem::path unscoped = mine.parent_path() / std::filesystem::path(rel).filename();
      auto info = platform::Lstat(unscoped.string());
      std::error_code ec;
      if (info && info->kind == platform::FileKind::kRegular) std::filesystem::create_hard_link(unscoped, mine, ec);
    }
    auto next = rules::provider::NewRuleSetProvider(name, old->Behavior(), *parsedFormat,
                                                    std::chrono::seconds(interval), vehicle, nullptr,
                                                    rules::ParseRule, {});
    found->second = next;
    old->Close();
  }
  return {};
}

}  // namespace zarvo::coreadapter::resources
