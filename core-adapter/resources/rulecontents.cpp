// resources.ruleContents: the request's checks (remoterules.h), the cache
// file it names, and one page of it (rulepages.h).
#include <filesystem>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/envelope.h"
#include "core-adapter/resources/remoterules.h"
#include "core-adapter/resources/rulepages.h"

namespace zarvo::coreadapter::resources {

namespace {

// Counts the entries a built-in request carries as its own fallback: 512 pass and 513 are refused.
constexpr size_t kMaxFallbackEntries = 512;

Error invalidRule(std::string message) { return protocol::NewAPIError("INVALID_REMOTE_RULE", std::move(message)); }

}  // namespace

Result<protocol::RawJSON> readRemoteRuleContents(std::string_view payload,
                                                 const std::function<std::string()>& dataDir) {
  remoteRuleRequest r;
  int64_t offset = 0;
  std::vector<protocol::JSONField> fields = remoteRuleRequestFields(r);
  fields.push_back({"offset", &offset});
  if (auto d = protocol::decodePayload(payload, "remoteRuleContentRequest", fields); !d) return Fail(d.error());
  if (offset < 0 || !validRemoteRuleProfileId(r.profileId) || r.name.empty())
    return Fail(invalidRule("无效的规则集内容查询"));
  if (r.builtIn && (!validBuiltInRuleRequest(r) || r.fallback.size() > kMaxFallbackEntries))
    return Fail(invalidRule("无效的规则集内容查询"));
  if (r.behavior != "domain" && r.behavior != "ipcidr" && r.behavior != "classical")
    return Fail(invalidRule("无效的规则集类型"));
  if (r.format != "yaml" && r.format != "text" && r.format != "hrs") return Fail(invalidRule("无效的规则集格式"));
  auto object = remoteRuleHeaderObject(r);
  // A fault in reading the header object is carried into headers, so the single test below catches
  // both kinds and gives them one message.
  auto headers = object ? remoteRuleHeaders(*object) : Result<RuleHeaderMap>(Fail(object.error()));
  if (!headers) return Fail(invalidRule("无效的规则集请求头"));
  auto path = r.cachePath(*headers);
  if (!path) return Fail(path.error());
  // Asked for only once the request has passed its checks, so a malformed request fails without
  // calling dataDir.
  const std::string dir = dataDir();
  if (dir.empty()) return Fail(protocol::NewAPIError("NOT_INITIALIZED", "内核尚未初始化"));

  // Each call starts from the requested offset. This matters when fillCache fails on a built-in
  // set: it may already have changed count or entries, so the bundle reply needs a new page.
  auto page = [&] {
    ruleSetContentPage p;
    p.name = r.name;
    p.behavior = r.behavior;
    p.format = r.format;
    p.offset = offset;
    return p;
  };
  auto at = [&](const std::string& rel) { return (std::filesystem::path(dir) / rel).string(); };
  auto cache = readBoundedRuleCache(at(*path));
  // A remote set with no readable cache under its profile is looked up once more with the profile
  // id cleared. The id is cleared on a copy, and a second miss leads to the missing-cache error at
  // the end.
  if (!cache && !r.builtIn && !r.profileId.empty()) {
    remoteRuleRequest unscoped = r;
    unscoped.profileId.clear();
    if (auto other = unscoped.cachePath(*headers)) cache = readBoundedRuleCache(at(*other));
  }
  if (cache) {
    ruleSetContentPage p = page();
    if (p.fillCache(cache->content)) {
      p.source = "cache";
      p.updatedAt = ruleCacheTime(cache->mtimeNs);
      return protocol::RawJSON{p.JSON(), true};
    }
    // A remote set has no entries of its own to fall back on, so an unusable cache is an error
    // here; a built-in set goes on to its bundle.
    if (!r.builtIn)
      return Fail(protocol::NewAPIError("INVALID_REMOTE_RULE_CONTENT", "规则集缓存无法解析，请手动更新后重试", true));
  }
  if (r.builtIn) {
    ruleSetContentPage p = page();
    p.fillBundle(r.fallback);
    return protocol::RawJSON{p.JSON(), true};
  }
  return Fail(protocol::NewAPIError("REMOTE_RULE_CACHE_MISSING", "规则集尚未下载，请先手动更新", true));
}

}  // namespace zarvo::coreadapter::resources
