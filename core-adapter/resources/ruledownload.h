// Remote rule-set downloads: the address and header rules of a request,
// the three network routes tried in turn within one time limit, one fetch
// with its redirect policy and size cap, and the atomic cache write.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/resources/rulecontent.h"
#include "core-adapter/subscription/dial.h"
#include "core-adapter/subscription/download.h"
#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/url/url.h"
#include "engine/common/value/value.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::coreadapter::resources {

using async::Task;

// Lower-case header name to its values, as the header rule produced them.
using RuleHeaderMap = std::map<std::string, std::vector<std::string>>;

// The two refusals compared by identity.
const Error& errRemoteRuleRedirect();  // "规则文件重定向不安全或跳转次数过多"
const Error& errNoSystemProxy();       // "系统没有配置适用的代理"

// The address rule: at most 4,096 bytes, http or https with a host, no
// backslash or control character ("请填写有效的 HTTP 或 HTTPS 规则文件地址").
// A file page of the code host becomes its raw file; the fragment goes.
Result<url::URL> remoteRuleURL(std::string_view text);

// The header rule over a JSON object's members (name to a string or a
// list of strings), checked in the order the messages are listed.
Result<RuleHeaderMap> remoteRuleHeaders(const value::Mapping& headers);

// "Accept-encoding" style: the first letter and every letter after a
// hyphen upper-cased, the others lower-cased.
std::string canonicalRuleHeaderName(std::string_view name);

// The proxy a request goes through on a route (its error ends the attempt).
using RuleProxyFunc = std::function<Task<Result<url::URL>>(async::Context ctx, url::URL target)>;

struct RuleRoute {
  std::string label;
  std::chrono::nanoseconds limit;
  subscription::DialFunc dial;
  RuleProxyFunc proxy;  // none: straight to the server
};

// What the routes reach outside the download; members so that tests can
// put loopback peers and small limits in their place.
struct RuleNetwork {
  subscription::DialFunc direct;
  // The system proxy for a URL on route 2 (asked without a request
  // list); none when nothing applies.
  subscription::SystemProxyFunc systemProxy;
  // The engine's tunnel handle as a dial, none before it is published.
  std::function<std::optional<subscription::DialFunc>()> tunnel;
  ssl::CertPoolPtr roots;  // none: the system's roots
  std::chrono::nanoseconds directLimit = std::chrono::seconds(7);
  std::chrono::nanoseconds systemLimit = std::chrono::seconds(8);
  std::chrono::nanoseconds currentLimit = std::chrono::seconds(9);
  std::chrono::nanoseconds overallLimit = std::chrono::seconds(24);
};

// 直连, 系统代理 and, when allowed and published, 当前连接.
std::vector<RuleRoute> remoteRuleRoutes(const RuleNetwork& net, bool allowCurrent);

// One fetch: a fresh client per request (TLS offers h2 and http/1.1),
// redirects under the policy, 2xx only, no web page, a body of 1 byte to
// 16 MiB. Errors are the two refusals or a network error kind's text.
Task<Result<std::string>> fetchRemoteRule(async::Context ctx, url::URL target, RuleHeaderMap headers,
                                          std::string userAgent, subscription::DialFunc dial,
                                          RuleProxyFunc proxy, ssl::CertPoolPtr roots);

// The normaliser as the download calls it: any error it gives is taken as
// a content error (firstRemoteRuleContentError finds it).
using RuleContentCheck = std::function<Result<normalizedRemoteRule>(std::string body)>;
// normalizeRemoteRuleContent for the requested pair (empty: detect).
RuleContentCheck remoteRuleContentCheck(std::string behavior, std::string format);

// The routes in order under one overall limit, each under its own; the
// first that yields accepted content wins. Otherwise the "label：text"
// lines joined by LF (content errors kept inside), or
// "暂无可用于下载规则的网络" when no route was tried.
Task<Result<normalizedRemoteRule>> downloadRemoteRuleOver(async::Context ctx, std::vector<RuleRoute> routes,
                                                    url::URL target, RuleHeaderMap headers,
                                                    std::string userAgent, ssl::CertPoolPtr roots,
                                                    RuleContentCheck check);

// The same on a thread that is no engine thread (it waits for the result).
Result<normalizedRemoteRule> downloadRemoteRuleBlocking(std::vector<RuleRoute> routes, std::chrono::nanoseconds overall,
                                                  url::URL target, RuleHeaderMap headers, std::string userAgent,
                                                  ssl::CertPoolPtr roots, RuleContentCheck check);

// The content into path atomically: folders 0700, ".rule-update-*" beside
// it, flushed, renamed over it; the temporary file never stays.
Result<void> writeRemoteRuleCache(const std::string& path, std::string_view content);

}  // namespace zarvo::coreadapter::resources
