/*
 * Chooses the proxy that can carry an update package and wraps it as a dial function for the
 * update client. selectedUpdateProxy starts at a group and follows its current member until it
 * meets a plain proxy, which it returns only if that proxy is usable. proxyDial binds a proxy to
 * dialThrough, which runs once for each connection.
 */
#include "core-adapter/system/updater/update_route.h"

#include <chrono>

#include "core-adapter/runtime/builtin_proxies.h"

namespace zarvo::coreadapter::updater {

namespace {

constexpr auto kProxyConnectLimit = std::chrono::seconds(8);

bool proxyProtocol(constant::AdapterType t) {
  using constant::AdapterType;
  switch (t) {
    case AdapterType::Direct:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Compatible:
    case AdapterType::Pass:
    case AdapterType::PassRule:
    case AdapterType::Rematch:
    case AdapterType::Dns:
      return false;
    // A type that is neither listed above nor a group counts as a protocol, so a new non-proxy
    // type has to be added to the list.
    default:
      return !runtime::isGroupType(t);
  }
}

Task<Result<net::ConnPtr>> dialThrough(constant::ProxyPtr proxy, async::Context ctx, std::string address) {
  auto metadata = std::make_shared<constant::Metadata>();
  if (auto r = metadata->SetRemoteAddress(address); !r) co_return Fail(std::move(r.error()));
  auto [connecting, cancel] = async::WithTimeout(ctx, kProxyConnectLimit);
  auto dialing = proxy->DialContext(connecting, metadata);
  auto conn = co_await std::move(dialing);
  // The limit covers connecting alone, so its context is cancelled as soon as the dial ends,
  // whatever the result.
  cancel();
  if (!conn) co_return Fail(std::move(conn.error()));
  co_return net::ConnPtr(std::move(*conn));
}

}  // namespace

constant::ProxyPtr selectedUpdateProxy(const ProxyByName& all, std::string_view mode, std::string_view group,
                                       const std::string& testURL, const constant::Metadata& metadata) {
  auto find = [&](std::string_view name) -> constant::ProxyPtr {
    auto it = all.find(name);
    return it == all.end() ? nullptr : it->second;
  };
  constant::ProxyPtr current;
  if (mode == "global") {
    current = find("GLOBAL");
  } else {
    current = group.empty() ? nullptr : find(group);
    if (!current || !runtime::isGroupType(current->Type())) {
      current = nullptr;
      // The map is ordered by name: the first group is the smallest.
      for (const auto& [name, p] : all) {
        if (p && runtime::isGroupType(p->Type()) && !runtime::builtInGlobal(p)) {
          current = p;
          break;
        }
      }
      if (!current) current = find("GLOBAL");
    }
  }
  // The step bound ends a cycle of groups. With GLOBAL and one node in the map, step 0 unwraps
  // GLOBAL and step 1 judges the node; two groups that name each other run out of steps and give
  // null.
  for (size_t step = 0; step < all.size() && current; ++step) {
    if (runtime::isGroupType(current->Type())) {
      current = current->Unwrap(metadata, /*touch=*/false);
      continue;
    }
    if (proxyProtocol(current->Type()) && current->AliveForTestUrl(testURL)) return current;
    return nullptr;
  }
  return nullptr;
}

DialFunc proxyDial(constant::ProxyPtr proxy) {
  return [proxy](async::Context ctx, std::string, std::string address) {
    return dialThrough(proxy, std::move(ctx), std::move(address));
  };
}

}  // namespace zarvo::coreadapter::updater
