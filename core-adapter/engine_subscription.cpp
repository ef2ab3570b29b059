// core.subscriptionDownload: runs without the core's main lock and reads
// nothing of its state, only the proxy-lookup members fixed when the core
// object was made.
#include <cstdlib>

#include "core-adapter/engine.h"
#include "core-adapter/subscription/download.h"
#include "core-adapter/subscription/proxy.h"
#include "core-adapter/subscription/script_lookup.h"
#include "core-adapter/system/system_proxy.h"
#include "platform/proxyconfig.h"

namespace zarvo::coreadapter {

subscription::SystemProxyFunc Engine::downloadSystemProxy() const {
  if (platform::HasUserProxyConfig()) {
    // Windows: the proxy the user's settings give for the URL, a proxy
    // script's answer first; the request's list is not read.
    return [limit = pac_limit_, config = proxy_config_](async::Context ctx, url::URL target,
                                                        subscription::DownloadOptions) {
      return subscription::subscriptionSystemProxy(std::move(ctx), std::move(target), limit, config);
    };
  }
  // Linux: the request's list first, then the system proxy the user
  // switched on (GNOME's keys or the file store), else the proxy
  // variables the core was started with.
  return subscription::immediateSystemProxy(
      [platform = proxy_platform_](const url::URL& target,
                                   const subscription::DownloadOptions& o) -> Result<std::optional<url::URL>> {
        if (o.systemProxy.empty()) {
          if (auto on = system::enabledSystemProxy(platform))
            return subscription::windowsSubscriptionProxyURL(target, on->server, on->bypass);
        }
        return subscription::linuxSystemProxy(target, o.systemProxy, [](std::string_view name) {
          const char* v = std::getenv(std::string(name).c_str());
          return std::string(v ? v : "");
        });
      });
}

Result<protocol::RawJSON> Engine::subscriptionDownload(std::string_view payload) {
  subscription::Routes routes;
  // With the virtual adapter up the direct route goes over the machine's
  // own uplink, bound to its interface, so the adapter's routes do not
  // take the download back into the engine.
  subscription::DirectDialOptions direct;
  direct.tunActive = [tun = &tun_] { return tun->Active(); };
  routes.dial = [direct](async::Context ctx, std::string network, std::string address) {
    return subscription::subscriptionDirectDial(std::move(ctx), std::move(network), std::move(address),
                                                direct);
  };
  routes.systemProxy = downloadSystemProxy();
  auto reply = subscription::subscriptionDownload(payload, routes);
  if (!reply) return Fail(std::move(reply.error()));
  return subscription::downloadReplyData(*reply);
}

}  // namespace zarvo::coreadapter
