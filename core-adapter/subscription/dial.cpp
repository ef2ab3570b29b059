// Time budgets and the resolved dial of the subscription download.
#include "core-adapter/subscription/dial.h"

#include <algorithm>
#include <tuple>

#include "core-adapter/protocol/api_error.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/dns/cache.h"
#include "engine/dns/exchange.h"
#include "lib/dnsmsg/name.h"
#include "lib/dnsmsg/types.h"
#include "platform/defaultroute.h"
#include "platform/dnsconfig.h"

namespace zarvo::coreadapter::subscription {

using namespace std::chrono_literals;

// One share beyond the servers still to ask is set aside for connecting. With 6s left and 2
// servers a lookup gets 2s; with 10s and 1 server the share of 5s is cut to 2.5s. There is no
// lower bound, so a deadline already passed gives a negative budget.
std::chrono::nanoseconds lookupBudget(std::optional<std::chrono::nanoseconds> left, size_t servers) {
  constexpr std::chrono::nanoseconds kMax = 2500ms;
  if (!left) return kMax;
  return std::min(kMax, *left / static_cast<int64_t>(servers + 1));
}

std::chrono::nanoseconds attemptBudget(std::optional<std::chrono::nanoseconds> left, size_t addresses) {
  constexpr std::chrono::nanoseconds kMax = 3s, kMin = 250ms;
  if (!left || addresses <= 1) return kMax;
  return std::clamp(*left / static_cast<int64_t>(addresses), kMin, kMax);
}

// No value means no deadline. A deadline already passed gives a negative duration, which callers
// must not take for the same thing.
std::optional<std::chrono::nanoseconds> timeLeft(const async::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - async::Clock::now());
}

namespace {

// Ignores ASCII case and one trailing dot, so "LOCALHOST." matches, while a longer name ending in
// localhost does not. The size check also keeps the index inside the literal.
bool isLocalhost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() != 9) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "localhost"[i]) return false;
  }
  return true;
}

// The system's resolver under the budget of one lookup.
Task<Result<std::vector<netip::Addr>>> systemLookup(resolver::ResolverPtr system, async::Context c,
                                                    std::string family, std::string host) {
  // Counting one server makes two shares, so the lookup takes at most half of the time left and
  // leaves the rest for connecting.
  auto [limited, cancel] = async::WithTimeout(c, lookupBudget(timeLeft(c), 1));
  Result<resolver::IPs> ips = Fail(Error("unresolved"));
  if (family == "ip4") {
    auto op = resolver::LookupIPv4WithResolver(limited, host, system);
    ips = co_await std::move(op);
  } else if (family == "ip6") {
    auto op = resolver::LookupIPv6WithResolver(limited, host, system);
    ips = co_await std::move(op);
  } else {
    auto op = resolver::LookupIPWithResolver(limited, host, system);
    ips = co_await std::move(op);
  }
  // Running out of the lookup's own budget is a failed lookup, not the end
  // of the download.
  const bool ranOut = !ips && limited.Err() && !c.Err() && !As<resolver::DNSError>(ips.error());
  // ranOut is settled before this call, so cancelling the lookup's own context cannot be mistaken
  // for running out of time.
  cancel();
  // The error is a DNS error with notFound false, which is what lets subscriptionDirectDial go on
  // to the uplink.
  if (ranOut)
    co_return Fail(resolver::NewDNSError("lookup " + host + ": i/o timeout", host, false, {ips.error()}));
  co_return ips;
}

// Unmap makes the IPv4-mapped IPv6 form of a loopback address count too. Names other than
// localhost are not resolved here and give false.
bool loopbackTarget(std::string_view host) {
  if (isLocalhost(host)) return true;
  auto ip = netip::ParseAddr(host);
  return ip && ip->Unmap().IsLoopback();
}

bool hasCode(const Error& err, std::string_view code) {
  const protocol::APIError* api = protocol::AsAPIError(err);
  return api && api->code == code;
}

// Tells a name that does not exist from a lookup that failed: the first ends the dial, the second
// leaves room for another path.
bool notFoundDNS(const Error& err) {
  const resolver::DNSError* dns = As<resolver::DNSError>(err);
  return dns && dns->notFound;
}

// One lookup on one server with the engine's own DNS client: A, AAAA or
// both (A first). No address at all (a name error, empty answers) is the
// not-found DNS error the dials stop at; a failed exchange is that error
// when no answer came.
Task<Result<resolver::IPs>> askServer(dns::ClientPtr client, async::Context ctx, std::string network,
                                      std::string host) {
  // network is an address family here: ip4 asks for A only, ip6 for AAAA only, and ip for both.
  std::vector<uint16_t> types;
  if (network != "ip6") types.push_back(dnsmsg::TypeA);
  if (network != "ip4") types.push_back(dnsmsg::TypeAAAA);
  resolver::IPs out;
  std::optional<Error> failed;
  bool answered = false;
  for (uint16_t type : types) {
    dnsmsg::Msg query;
    dnsmsg::SetQuestion(query, dnsmsg::Fqdn(host), type);
    auto exchange = client->ExchangeContext(ctx, std::move(query));
    auto reply = co_await std::move(exchange);
    if (!reply) {
      failed = std::move(reply.error());
      // Once the context has ended, another query is pointless; after other failures the next type
      // is still asked.
      if (ctx.Err()) break;
      continue;
    }
    answered = true;
    for (const netip::Addr& ip : dns::MsgToIP(*reply)) out.push_back(ip);
  }
  // One type with addresses is enough, so a failed AAAA query does not spoil the A answers.
  if (!out.empty()) co_return out;
  if (failed && !answered) co_return Fail(std::move(*failed));
  co_return Fail(resolver::NewDNSError("lookup " + host + ": no such host", host, /*notFound=*/true));
}

Task<Result<net::ConnPtr>> plainDial(async::Context c, std::string network, std::string address) {
  auto op = dialer::DialContext(std::move(c), std::move(network), std::move(address));
  co_return co_await std::move(op);
}

}  // namespace

// An address with a literal IP is dialed once under the full context, localhost goes through
// plain, and other names are looked up and their addresses tried in order. The first connection
// wins; if none succeeds, the last error is returned. lookup and dial carry the caller's choice of
// path, such as a fixed interface.
Task<Result<net::ConnPtr>> subscriptionResolvedDial(async::Context ctx, std::string network,
                                                    std::string address, LookupFunc lookup, DialFunc dial,
                                                    DialFunc plain) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Fail(std::move(hp.error()));
  const std::string host(hp->host), port(hp->port);
  if (netip::ParseAddr(host)) {
    auto once = dial(ctx, network, address);
    co_return co_await std::move(once);
  }
  if (isLocalhost(host)) {
    // The system's resolver knows the name only in its plain form.
    auto local = plain(ctx, network, netip::JoinHostPort("localhost", port));
    co_return co_await std::move(local);
  }
  // The last character of the network picks the family: tcp4 gives ip4, tcp6 gives ip6, plain tcp
  // gives ip.
  const std::string family = network.ends_with('4') ? "ip4" : network.ends_with('6') ? "ip6" : "ip";
  auto looked = lookup(ctx, family, host);
  auto addrs = co_await std::move(looked);
  if (!addrs) co_return Fail(std::move(addrs.error()));
  std::optional<Error> last;
  for (size_t i = 0; i < addrs->size(); ++i) {
    // The budget is worked out anew each round, so time an early failure did not use passes to
    // later addresses. With 6s and 3 addresses the first gets 2s; if it fails at once, the second
    // gets almost 3s.
    auto [attempt, cancel] = async::WithTimeout(ctx, attemptBudget(timeLeft(ctx), addrs->size() - i));
    auto dialing = dial(attempt, network, netip::JoinHostPort((*addrs)[i].ToString(), port));
    auto conn = co_await std::move(dialing);
    cancel();
    if (conn) co_return std::move(*conn);
    // Tests the outer context, not attempt: an attempt that timed out moves on to the next
    // address, while the end of the whole dial stops the loop.
    if (auto err = ctx.Err()) co_return Fail(std::move(*err));
    last = std::move(conn.error());
  }
  if (last) co_return Fail(std::move(*last));
  // Reached only when the lookup succeeded with an empty list.
  co_return Fail(resolver::NewDNSError("没有地址记录", host, /*notFound=*/true));
}

UplinkNetworks systemUplinkNetworks() {
  UplinkNetworks n;
  n.interfaces = [] {
    std::vector<std::string> names;
    // IPv4 is asked first, so its interface leads the order in which uplinks are tried. An
    // interface that serves both families is listed once.
    for (platform::RouteFamily f : {platform::RouteFamily::kIPv4, platform::RouteFamily::kIPv6}) {
      auto name = platform::DefaultRouteInterface(f);
      if (name && !name->empty() && std::find(names.begin(), names.end(), *name) == names.end())
        names.push_back(std::move(*name));
    }
    return names;
  };
  // The interface name is not used: the system's server list is returned for each interface, and
  // an empty list when it cannot be read.
  n.dnsServers = [](const std::string&) {
    auto servers = platform::SystemDnsServers();
    return servers ? std::move(*servers) : std::vector<std::string>{};
  };
  return n;
}

Task<Result<std::vector<netip::Addr>>> subscriptionUplinkDNS(async::Context ctx, std::string network,
                                                             std::string host,
                                                             std::vector<std::string> servers,
                                                             DialFunc dial) {
  // Only literal IPs stay, since a server given by name would itself need a lookup first.
  std::erase_if(servers, [](const std::string& s) { return !netip::ParseAddr(s); });
  std::optional<Error> last;
  for (size_t i = 0; i < servers.size(); ++i) {
    // Queries travel over the caller's dial, so with an interface-bound dial they leave through
    // the same interface as the later connection.
    dns::ClientPtr client = dns::NewClientOverDial(netip::JoinHostPort(servers[i], "53"), "udp", dial);
    // Counts only the servers still to ask: 8s left and 3 servers give the first one 2s.
    auto [limited, cancel] = async::WithTimeout(ctx, lookupBudget(timeLeft(ctx), servers.size() - i));
    auto asking = askServer(client, limited, network, host);
    Result<resolver::IPs> ips = co_await std::move(asking);
    cancel();
    if (ips && !ips->empty()) co_return std::move(*ips);
    if (auto err = ctx.Err()) co_return Fail(std::move(*err));
    // Only the latest server's outcome is kept. A not-found answer does not end the loop, so the
    // next server is still asked.
    if (ips)
      last.reset();
    else
      last = std::move(ips.error());
  }
  if (last) co_return Fail(std::move(*last));
  // Reached, for example, when no entry of servers was a literal IP.
  co_return Fail(protocol::NewAPIError("SUBSCRIPTION_NO_DNS", "物理网络没有提供可用的 DNS 解析结果", true));
}

Task<Result<net::ConnPtr>> subscriptionUplinkDial(async::Context ctx, std::string network,
                                                  std::string address, UplinkNetworks networks) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Fail(std::move(hp.error()));
  // Loopback is not reachable through a physical interface, so these targets are dialed without
  // binding to one.
  if (loopbackTarget(hp->host)) {
    auto local = plainDial(std::move(ctx), std::move(network),
                           isLocalhost(hp->host) ? netip::JoinHostPort("localhost", hp->port) : address);
    co_return co_await std::move(local);
  }
  const std::vector<std::string> names =
      networks.interfaces ? networks.interfaces() : std::vector<std::string>{};
  if (names.empty())
    co_return Fail(protocol::NewAPIError("SUBSCRIPTION_NO_NETWORK", "没有可用于直连订阅的物理网络", true));
  std::optional<Error> last;
  // Interfaces are tried in order. When there is a deadline, each gets an equal share of the time
  // left: 12s and 3 interfaces give the first one 4s.
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string iface = names[i];
    // The interface name is captured by value, so copies of this function stay valid inside
    // coroutines and DNS clients beyond this round.
    DialFunc bound = [iface](async::Context c, std::string net, std::string addr) {
      return dialer::DialContext(std::move(c), std::move(net), std::move(addr),
                                 {dialer::WithInterface(iface)});
    };
    std::vector<std::string> servers =
        networks.dnsServers ? networks.dnsServers(iface) : std::vector<std::string>{};
    LookupFunc lookup = [servers, bound](async::Context c, std::string family, std::string host) {
      return subscriptionUplinkDNS(std::move(c), std::move(family), std::move(host), servers, bound);
    };
    async::Context attempt = ctx;
    async::CancelFunc cancel;
    if (auto left = timeLeft(ctx))
      std::tie(attempt, cancel) = async::WithTimeout(ctx, *left / static_cast<int64_t>(names.size() - i));
    auto dialing = subscriptionResolvedDial(attempt, network, address, lookup, bound, plainDial);
    auto conn = co_await std::move(dialing);
    cancel();
    if (conn) co_return std::move(*conn);
    if (auto err = ctx.Err()) co_return Fail(std::move(*err));
    // A name that does not exist ends the dial at once; other failures go on to the next
    // interface.
    if (notFoundDNS(conn.error())) co_return Fail(std::move(conn.error()));
    last = std::move(conn.error());
  }
  // last is set here: names is not empty, and each round either returns or stores its error.
  co_return Fail(std::move(*last));
}

Task<Result<net::ConnPtr>> subscriptionDirectDial(async::Context ctx, std::string network,
                                                  std::string address, DirectDialOptions options) {
  // When tunActive reports true, only the uplink is used and the system's resolver is not asked.
  // An unset tunActive counts as false.
  if (options.tunActive && options.tunActive()) {
    auto uplink = subscriptionUplinkDial(std::move(ctx), std::move(network), std::move(address),
                                         std::move(options.uplink));
    co_return co_await std::move(uplink);
  }
  auto system = resolver::NewSystemResolver();
  LookupFunc lookup = [system](async::Context c, std::string family, std::string host) {
    return systemLookup(system, std::move(c), std::move(family), std::move(host));
  };
  // The arguments are copied, not moved, because the uplink attempt below needs them again.
  auto op = subscriptionResolvedDial(ctx, network, address, lookup, plainDial, plainDial);
  auto conn = co_await std::move(op);
  // Only a DNS failure other than not-found goes on to the uplink. A connection, an ended context,
  // a missing name or a failure to connect is returned as it is.
  if (conn || ctx.Err() || !As<resolver::DNSError>(conn.error()) || notFoundDNS(conn.error())) co_return conn;
  auto uplink = subscriptionUplinkDial(std::move(ctx), std::move(network), std::move(address),
                                       std::move(options.uplink));
  auto second = co_await std::move(uplink);
  // With no network or no usable DNS on the uplink, the caller gets the first error, which tells
  // why the normal path failed.
  if (!second &&
      (hasCode(second.error(), "SUBSCRIPTION_NO_NETWORK") || hasCode(second.error(), "SUBSCRIPTION_NO_DNS")))
    co_return conn;
  co_return second;
}

}  // namespace zarvo::coreadapter::subscription
