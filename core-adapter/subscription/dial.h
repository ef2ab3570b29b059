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

// The dial of the download's transport: the system's resolver under
// lookupBudget(…, 1), then subscriptionResolvedDial with the plain dialer.
// The uplink seam: a dial through the default-route interfaces comes with
// the virtual adapter, which is the only case that needs it.
Task<Result<net::ConnPtr>> subscriptionDirectDial(async::Context ctx, std::string network,
                                                  std::string address);

}  // namespace zarvo::coreadapter::subscription
