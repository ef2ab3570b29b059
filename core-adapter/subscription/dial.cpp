// Time budgets and the resolved dial of the subscription download.
#include "core-adapter/subscription/dial.h"

#include <algorithm>

#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::coreadapter::subscription {

using namespace std::chrono_literals;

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

std::optional<std::chrono::nanoseconds> timeLeft(const async::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - async::Clock::now());
}

namespace {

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
  cancel();
  co_return ips;
}

}  // namespace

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
    auto local = plain(ctx, network, address);
    co_return co_await std::move(local);
  }
  const std::string family = network.ends_with('4') ? "ip4" : network.ends_with('6') ? "ip6" : "ip";
  auto looked = lookup(ctx, family, host);
  auto addrs = co_await std::move(looked);
  if (!addrs) co_return Fail(std::move(addrs.error()));
  std::optional<Error> last;
  for (size_t i = 0; i < addrs->size(); ++i) {
    auto [attempt, cancel] = async::WithTimeout(ctx, attemptBudget(timeLeft(ctx), addrs->size() - i));
    auto dialing = dial(attempt, network, netip::JoinHostPort((*addrs)[i].ToString(), port));
    auto conn = co_await std::move(dialing);
    cancel();
    if (conn) co_return std::move(*conn);
    if (auto err = ctx.Err()) co_return Fail(std::move(*err));
    last = std::move(conn.error());
  }
  if (last) co_return Fail(std::move(*last));
  co_return Fail(resolver::NewDNSError("没有地址记录", host, /*notFound=*/true));
}

Task<Result<net::ConnPtr>> subscriptionDirectDial(async::Context ctx, std::string network,
                                                  std::string address) {
  auto system = resolver::NewSystemResolver();
  LookupFunc lookup = [system](async::Context c, std::string family, std::string host) {
    return systemLookup(system, std::move(c), std::move(family), std::move(host));
  };
  DialFunc plain = [](async::Context c, std::string net, std::string addr) {
    return dialer::DialContext(std::move(c), std::move(net), std::move(addr));
  };
  auto op =
      subscriptionResolvedDial(std::move(ctx), std::move(network), std::move(address), lookup, plain, plain);
  co_return co_await std::move(op);
}

}  // namespace zarvo::coreadapter::subscription
