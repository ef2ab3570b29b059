// core.subscriptionDownload: a subscription document fetched over the
// direct route or through the system proxy, outside the core's main lock,
// with a fresh connection per request and one time limit for everything.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-adapter/protocol/line_protocol_json.h"
#include "core-adapter/subscription/dial.h"
#include "engine/common/url/url.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::coreadapter::subscription {

struct DownloadOptions {
  std::string url;
  std::string userAgent;
  std::string route;
  std::optional<int64_t> timeout;  // milliseconds; 0 or absent: 5000
  uint64_t physicalNetwork = 0;    // accepted, unused on this platform
  protocol::RawJSON physicalDNS;   // accepted, unused on this platform
  std::string systemProxy;         // the Linux route's proxy list, when set
};

struct DownloadReply {
  int status = 0;
  std::optional<std::string> redirect;                       // system-proxy route only
  std::optional<std::string> text;                           // 2xx only
  std::vector<std::pair<std::string, std::string>> headers;  // 2xx only
};

// The proxy for a URL on the system-proxy route; none: the URL goes direct.
// Asked under the download's context, whose deadline bounds a script
// evaluation too.
using SystemProxyFunc = std::function<Task<Result<std::optional<url::URL>>>(
    async::Context ctx, url::URL target, DownloadOptions options)>;
// A lookup that answers at once (the Linux forms) as a SystemProxyFunc.
using ImmediateSystemProxy =
    std::function<Result<std::optional<url::URL>>(const url::URL& target, const DownloadOptions& options)>;
SystemProxyFunc immediateSystemProxy(ImmediateSystemProxy lookup);

// What a download reaches outside itself.
struct Routes {
  SystemProxyFunc systemProxy;
  DialFunc dial;           // every connection, to the origin or to a proxy
  ssl::CertPoolPtr roots;  // none: the system's roots
};

// The connection a request is written to: to the origin, or through the
// proxy (a SOCKS5 or CONNECT tunnel for "https" targets; an HTTP proxy
// takes "http" requests in absolute form). TLS to the origin on top,
// offering alpn; protocol is what the server chose ("" without TLS).
struct SubscriptionLink {
  net::ConnPtr conn;
  bool absoluteForm = false;
  std::string protocol;
};
Task<Result<SubscriptionLink>> openSubscriptionLink(async::Context ctx, url::URL target,
                                                    std::optional<url::URL> proxy, Routes routes,
                                                    std::vector<std::string> alpn = {"http/1.1"});

// Scheme exactly "http" or "https", a host name, no user information.
bool validSubscriptionURL(const url::URL& u);

// A user agent goes into the request head as it is, so it may hold no
// line break or other control character (tab aside) and at most 512 bytes.
bool validSubscriptionUserAgent(std::string_view ua);

// The payload's record with its checks: INVALID_REQUEST
// "订阅超时时间超出允许范围" or "订阅请求参数无效"; the decoder's errors
// unchanged. The timeout comes back filled in.
Result<std::pair<DownloadOptions, url::URL>> decodeDownloadOptions(std::string_view payload);

// Where a redirect's Location leads from current after `requests`
// requests: resolved against current, then refused with
// SUBSCRIPTION_REDIRECT past five redirects, for a URL that fails
// validSubscriptionURL and for a step down from https. A Location that does
// not parse gives its parse error.
Result<url::URL> subscriptionRedirectTarget(const url::URL& current, std::string_view location, int requests);

// The whole download under ctx (its deadline is the time limit).
Task<Result<DownloadReply>> fetchSubscription(async::Context ctx, url::URL target, Routes routes,
                                              DownloadOptions options);

// A transfer failure as the reply's error: SUBSCRIPTION_TIMEOUT once the
// deadline has passed, an APIError as it is, else SUBSCRIPTION_NETWORK with
// the network error's short text.
Error subscriptionRequestError(const async::Context& ctx, const Error& err);

// The method: decode, check, fetch within the time limit. Blocks the
// calling thread (a request thread, never an engine thread).
Result<DownloadReply> subscriptionDownload(std::string_view payload, const Routes& routes);

// The reply's JSON object, written once as the envelope carries it (the
// document is quoted straight into it).
protocol::RawJSON downloadReplyData(const DownloadReply& reply);
std::string downloadReplyJSON(const DownloadReply& reply);

}  // namespace zarvo::coreadapter::subscription
