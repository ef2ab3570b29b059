// Share links to proxy option maps: a subscription body that is a list of
// links (often base64 as a whole) becomes one option map per proxy, shaped
// like an entry of the configuration document's `proxies` list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/url/url.h"
#include "engine/common/value/value.h"

namespace zarvo::convert {

using Proxy = value::Mapping;
// Base name -> how many times it was repeated; one per conversion.
using NameRegistry = std::unordered_map<std::string, int64_t>;

// Told "error:<reason> line:<link>" for each VMess or VLESS link refused;
// the proxy provider passes its warning log.
using Warn = std::function<void(std::string line)>;

// Every recognised link of the body, in line order; "convert v2ray subscribe
// error: format invalid" when none is.
Result<std::vector<Proxy>> ConvertsV2Ray(std::string_view body, Warn warn = {});

// The whole-body decoder: standard alphabet without padding, then with
// padding (line breaks skipped).
Result<std::string> tryDecodeBase64(std::string_view s);
// "+" -> "-", "/" -> "_".
std::string urlSafe(std::string_view s);
// The base name the first time, then base-01, base-02, ... (at least two
// digits).
std::string uniqueName(NameRegistry& names, const std::string& name);

// The URL form of VLESS and VMess links into proxy; an error refuses the link.
Result<void> handleVShareLink(NameRegistry& names, const url::URL& link, std::string_view scheme, Proxy& proxy);
// The recognised members of an XHTTP "extra" object into the XHTTP options.
void parseXHTTPExtra(const value::Mapping& extra, Proxy& opts);

// "host:443,5000-6000" style authorities: the link with its first port and
// the whole port list ("" when the link is left as it is).
std::pair<std::string, std::string> splitHysteria2Ports(std::string_view link);

// Camouflage values.
extern const std::vector<std::string_view>& UserAgents();
std::string_view RandUserAgent();
// A random CDN-like host name.
std::string RandHost();
// Gives the header set a random User-Agent when its first one is empty.
void SetUserAgent(std::map<std::string, std::vector<std::string>>& header);

}  // namespace zarvo::convert
