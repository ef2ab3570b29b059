// How an update package reaches its URL: the operating system's own route,
// direct, or the proxy the user chose in the running engine. The core
// decides (it holds the engine's state); these are the pieces it uses.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core-adapter/services/probe/request.h"
#include "core-adapter/system/updater/client.h"
#include "engine/constant/adapters.h"
#include "engine/constant/metadata.h"

namespace zarvo::coreadapter::updater {

// Neither set: direct.
struct DownloadRoute {
  bool System = false;  // the system carries the download
  DialFunc ProxyDial;   // set: every connection through the chosen proxy
};
using RouteFunc = std::function<DownloadRoute(const std::string& packageURL)>;

// The destination of a URL: its host and port, 443 for "https" and 80
// otherwise when it names none.
using probe::metadataForURL;

using ProxyByName = std::map<std::string, constant::ProxyPtr, std::less<>>;

// The proxy that would carry the package: from "GLOBAL" in the global mode,
// else from the group the user chose (or the group with the smallest name
// when that is not a group), each group replaced by the member it would use,
// at most as many steps as there are proxies. Only a proxy protocol that is
// alive for the test URL counts; anything else is none.
constant::ProxyPtr selectedUpdateProxy(const ProxyByName& all, std::string_view mode, std::string_view group,
                                       const std::string& testURL, const constant::Metadata& metadata);

// Connections through proxy: a fresh destination for every dial, 8 seconds
// to connect.
DialFunc proxyDial(constant::ProxyPtr proxy);

}  // namespace zarvo::coreadapter::updater
