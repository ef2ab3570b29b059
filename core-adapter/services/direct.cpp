#include "core-adapter/services/direct.h"

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/services/probe/request.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/common/text/unicode.h"
#include "engine/component/dialer/dialer.h"

namespace zarvo::coreadapter::services {

namespace {

constexpr auto kFirstEcho = std::chrono::seconds(5);
constexpr auto kPerAddress = std::chrono::milliseconds(2500);
constexpr auto kPerServer = std::chrono::seconds(1);

const char* kNoAddress = "当前联网接口未返回出口检测服务的有效地址";

bool usableServer(const std::string& s) {
  auto a = netip::ParseAddr(s);
  return a && !a->Unmap().IsLoopback() && !a->IsUnspecified();
}

bool fakeRange(const netip::Addr& a) {
  if (!a.Is4()) return false;
  const auto b = a.As4();
  return b[0] == 198 && (b[1] == 18 || b[1] == 19);
}

Task<EgressResult> lookupOnUplink(async::Context ctx, DirectObservation obs, EgressResult base,
                                  std::string url, std::vector<std::string> agentURLs, NowFunc now) {
  EgressResult r = base;
  auto finish = [&](const Error& err) {
    finishEgressResult(&err, r, now ? now() : text::Time::Now());
    return std::move(r);
  };
  auto metadata = probe::metadataForURL(url);
  if (!metadata) co_return finish(metadata.error());
  std::vector<netip::Addr> addrs;
  if ((*metadata)->Host.empty()) {
    addrs.push_back((*metadata)->DstIP);
  } else {
    const std::string alias = obs.alias;
    subscription::DialFunc dial = [alias](async::Context c, std::string network, std::string address) {
      return dialer::DialContext(std::move(c), std::move(network), std::move(address),
                                 {dialer::WithInterface(alias)});
    };
    auto resolving = physicalEchoAddresses(ctx, (*metadata)->Host, obs.dns, obs.ipv6, std::move(dial));
    auto got = co_await std::move(resolving);
    if (!got) co_return finish(got.error());
    addrs = std::move(*got);
  }
  r.Status = "error";
  r.Error = kNoAddress;
  for (const netip::Addr& a : addrs) {
    auto [sub, cancel] = async::WithTimeout(ctx, kPerAddress);
    auto echo = lookupEgressIP(sub, ProbeRoutes{}, obs.proxy, url, a, base, agentURLs, now);
    r = co_await std::move(echo);
    cancel();
    if (r.Status == "ok" || ctx.Done()) break;
  }
  co_return r;
}

}  // namespace

UplinkSystem systemUplink() {
  UplinkSystem s;
  s.routes = platform::DefaultRoutes;
  s.link = platform::LinkFacts;
  s.dns = [] { return platform::UplinkDnsServers(); };
  return s;
}

bool physicalEgressCard(const platform::UplinkLink& l) {
  return l.up && !l.loopback && !l.tunTap && !l.ppp && !l.ipTunnel;
}

std::optional<Uplink> defaultUplink(const UplinkSystem& sys, platform::RouteFamily family,
                                    const std::string& aliasFilter) {
  std::optional<Uplink> best;
  if (!sys.routes || !sys.link) return best;
  const int af = family == platform::RouteFamily::kIPv4 ? 2 : 10;
  for (const platform::UplinkRoute& r : sys.routes(family)) {
    auto link = sys.link(r.interface);
    if (!link || !physicalEgressCard(*link)) continue;
    if (!aliasFilter.empty() && !text::AsciiEqualFold(aliasFilter, r.interface)) continue;
    if (best && r.priority >= best->metric) continue;
    Uplink u;
    u.name = r.interface;
    u.metric = r.priority;
    u.network =
        "/" + std::to_string(af) + "/" + std::to_string(r.ifindex) + "/" + link->hardware + "/" + r.gateway;
    best = std::move(u);
  }
  return best;
}

Result<DirectObservation> directObservationRoute(const UplinkSystem& sys, const std::string& aliasFilter,
                                                 const probe::ServiceEndpoints& endpoints) {
  for (auto family : {platform::RouteFamily::kIPv4, platform::RouteFamily::kIPv6}) {
    auto up = defaultUplink(sys, family, aliasFilter);
    if (!up) continue;
    DirectObservation obs;
    obs.ipv6 = family == platform::RouteFamily::kIPv6;
    obs.alias = up->name;
    obs.network = up->network;
    obs.url = obs.ipv6 ? endpoints.EchoIPv6() : endpoints.EchoIPv4();
    obs.dns = sys.dns ? sys.dns() : std::vector<std::string>{};
    outbound::DirectOption o;
    o.Name = "DIRECT";
    o.Basic.Interface = up->name;
    obs.proxy = adapter::NewProxy(outbound::NewDirectWithOption(o));
    return obs;
  }
  return Fail(protocol::NewAPIError("NO_DIRECT_NETWORK", "未找到可用于检测直连出口的联网网卡", true));
}

Task<Result<std::vector<netip::Addr>>> physicalEchoAddresses(async::Context ctx, std::string host,
                                                             std::vector<std::string> servers, bool ipv6,
                                                             subscription::DialFunc dial) {
  if (servers.size() > 3) servers.resize(3);
  for (const std::string& s : servers) {
    if (!usableServer(s)) continue;
    auto [limited, cancel] = async::WithTimeout(ctx, kPerServer);
    auto asking = subscription::subscriptionUplinkDNS(limited, ipv6 ? "ip6" : "ip4", host + ".", {s}, dial);
    auto got = co_await std::move(asking);
    cancel();
    if (got) {
      std::vector<netip::Addr> keep;
      for (const netip::Addr& a : *got) {
        const netip::Addr u = a.Unmap();
        if (u.IsGlobalUnicast() && !u.IsPrivate() && !fakeRange(u)) keep.push_back(u);
      }
      if (!keep.empty()) co_return keep;
    }
    if (ctx.Done()) break;
  }
  co_return Fail(Error(kNoAddress));
}

Task<EgressResult> lookupDirect(async::Context ctx, DirectObservation obs, EgressResult base,
                                std::string fallbackURL, std::vector<std::string> agentURLs, NowFunc now) {
  auto [first, cancel] = async::WithTimeout(ctx, kFirstEcho);
  auto main = lookupOnUplink(first, obs, base, obs.url, agentURLs, now);
  EgressResult r = co_await std::move(main);
  cancel();
  if (r.Status == "ok" || ctx.Done()) co_return r;
  auto again = lookupOnUplink(ctx, obs, base, fallbackURL, agentURLs, now);
  EgressResult fallback = co_await std::move(again);
  co_return fallback.Status == "ok" ? fallback : r;
}

}  // namespace zarvo::coreadapter::services
