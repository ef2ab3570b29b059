// The dials of the subscription download: the time budgets of a lookup and
// of one connection attempt, the dial over resolved addresses, and the
// direct dial the transport uses on both routes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"

namespace zarvo::coreadapter::subscription {

using async::Task;

// Opens one connection ("tcp" and "host:port" or "IP:port").
using DialFunc =
    std::function<Task<Result<net::ConnPtr>>(async::Context ctx, std::string network, std::string address)>;
// Looks a host up ("ip", "ip4" or "ip6").
using LookupFunc = std::function<Task<Result<std::vector<netip::Addr>>>(
    async::Context ctx, std::string network, std::string host)>;

// The limit of one lookup with `servers` still to try (the current one
// counted): 2.5 s without a deadline, else the time left divided by
// servers + 1, at most 2.5 s (zero or less ends it at once).
std::chrono::nanoseconds lookupBudget(std::optional<std::chrono::nanoseconds> left, size_t servers);

// The limit of one connection attempt with `addresses` left: 3 s; with a
// deadline and more than one address left, the time left divided by them,
// kept between 250 ms and 3 s.
std::chrono::nanoseconds attemptBudget(std::optional<std::chrono::nanoseconds> left, size_t addresses);

// The time left to ctx's deadline, none without one.
std::optional<std::chrono::nanoseconds> timeLeft(const async::Context& ctx);

// An IP literal is dialled once; "localhost" (any case, one trailing dot)
// with the plain dialer; any other host is looked up and its addresses are
// tried in order, each within attemptBudget. No address at all: a DNS error
// "没有地址记录", not found.
Task<Result<net::ConnPtr>> subscriptionResolvedDial(async::Context ctx, std::string network,
                                                    std::string address, LookupFunc lookup, DialFunc dial,
                                                    DialFunc plain);

// The networks the uplink dial goes over: the interfaces that carry a
// default route, and the DNS servers to ask on one of them.
struct UplinkNetworks {
  std::function<std::vector<std::string>()> interfaces;
  std::function<std::vector<std::string>(const std::string& iface)> dnsServers;
};
// This machine's: the interfaces of the IPv4 and then the IPv6 default
// route (platform/defaultroute, a name once), and for each the resolver
// configuration's nameservers (platform/dnsconfig; Linux keeps one list for
// all interfaces).
UplinkNetworks systemUplinkNetworks();

// Looks host up ("ip", "ip4" or "ip6") with the engine's own DNS client
// (never the system's resolver), asking port 53 of each server in turn
// through dial, each under lookupBudget with the servers left. Entries that
// are not IP literals are skipped. The first non-empty answer wins; the
// end of ctx ends the search with its error. Otherwise the last server's
// error, or SUBSCRIPTION_NO_DNS when it gave no error (or none was asked).
Task<Result<std::vector<netip::Addr>>> subscriptionUplinkDNS(async::Context ctx, std::string network,
                                                             std::string host,
                                                             std::vector<std::string> servers, DialFunc dial);

// The dial over the machine's own uplink, past a virtual adapter's routes:
// a loopback IP or "localhost" with the plain dialer; otherwise, for each
// default-route interface in turn (each getting the time left divided by
// the interfaces left), subscriptionResolvedDial with subscriptionUplinkDNS
// over that interface's servers and every socket bound to the interface
// (SO_BINDTODEVICE on Linux). It stops at the first connection, at the end
// of ctx and at a not-found DNS error; without any interface:
// SUBSCRIPTION_NO_NETWORK "没有可用于直连订阅的物理网络" (retryable).
Task<Result<net::ConnPtr>> subscriptionUplinkDial(async::Context ctx, std::string network,
                                                  std::string address, UplinkNetworks networks);

struct DirectDialOptions {
  // Whether the core's virtual adapter is up (asked at each dial); none is
  // the same as false.
  std::function<bool()> tunActive;
  UplinkNetworks uplink = systemUplinkNetworks();
};

// The dial of the download's transport on both routes. With the virtual
// adapter up it is the uplink dial. Otherwise the system's resolver under
// lookupBudget(…, 1) (a lookup that runs out of it is a DNS error), then
// subscriptionResolvedDial with the plain dialer; a DNS error that is not
// "not found" while ctx lives tries the uplink dial, whose
// SUBSCRIPTION_NO_NETWORK or SUBSCRIPTION_NO_DNS gives back the first error.
Task<Result<net::ConnPtr>> subscriptionDirectDial(async::Context ctx, std::string network,
                                                  std::string address, DirectDialOptions options = {});

}  // namespace zarvo::coreadapter::subscription
