// Which proxy the system would use for a subscription URL: the rules of a
// Windows proxy list with its bypass list, the check of one proxy URL, and
// on Linux the list taken from the request or the core's environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/common/url/url.h"

namespace zarvo::coreadapter::subscription {

// ";" and every white-space character.
bool windowsProxySeparator(char c);

// A proxy URL: scheme exactly "http", "https", "socks5" or "socks5h", a
// non-empty host, no path, query or fragment. Anything else is an error.
Result<url::URL> subscriptionProxyURL(std::string_view text);

// The proxy of a Windows proxy list for target, after the bypass list and
// the loopback rule; none means direct.
std::optional<url::URL> windowsSubscriptionProxyURL(const url::URL& target, std::string_view proxies,
                                                    std::string_view bypass);

// Reads one variable of the process environment ("" when unset).
using EnvLookup = std::function<std::string(std::string_view name)>;

// The Linux form of the system proxy: the request's list when it is not
// empty (Windows list syntax, no bypass list), else the environment as a
// list: https_proxy and http_proxy as keyed entries, all_proxy as the
// keyless entry, no_proxy (commas as separators) as the bypass list; the
// lower-case name first, then the upper-case one.
std::optional<url::URL> linuxSystemProxy(const url::URL& target, std::string_view requestList,
                                         const EnvLookup& env);

}  // namespace zarvo::coreadapter::subscription
