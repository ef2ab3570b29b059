/*
 * Holds the engine-wide slots for the resolver, the enhancer and the DNS service, and turns lookup
 * results into a single address. A slot is a function-local static, built on first call, and
 * callers load the pointer they need and cope with an empty slot. The Resolve functions await the
 * matching Lookup function, then hand its result to a picker that passes errors on and chooses at
 * random.
 */
#include <random>

#include <boost/asio/post.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/text/format.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::resolver {

ResolverSlot& EngineResolver() {
  static ResolverSlot s;
  return s;
}

EnhancerSlot& EngineEnhancer() {
  static EnhancerSlot s;
  return s;
}

ServiceSlot& EngineDnsService() {
  static ServiceSlot s;
  return s;
}

void ResetConnection() {
  auto pool = async::Runtime::Default().BlockingExecutor();
  // The lambda keeps its own copy of the pointer, so the resolver outlives a swap of the slot
  // while the job waits in the pool.
  if (ResolverPtr r = EngineResolver().Load()) boost::asio::post(pool, [r] { r->ResetConnection(); });
  ResolverPtr sys = SystemDnsResolver().Load();
  boost::asio::post(pool, [sys] { sys->ResetConnection(); });
}

std::optional<std::string> FindHostByIP(const netip::Addr& ip) {
  EnhancerPtr e = EngineEnhancer().Load();
  if (!e) return std::nullopt;
  return e->FindHostByIP(ip);
}

Task<Result<std::vector<uint8_t>>> ServeMsg(Context ctx, std::vector<uint8_t> msg) {
  ServicePtr s = EngineDnsService().Load();
  if (!s) co_return Fail(ErrIPNotFound());
  co_return co_await s->ServeMsg(ctx, std::move(msg));
}

Error NewDNSError(std::string text, std::string host, bool notFound, std::vector<Error> causes) {
  return Error::WithPayload(std::move(text), DNSError{std::move(host), notFound}, std::move(causes));
}

const Error& ErrIPNotFound() {
  static const Error e("couldn't find ip");
  return e;
}

namespace {

// Needs n > 0, because n - 1 would wrap to the largest size_t; both pickers turn away empty lists
// first. The generator is per thread, so no lock is needed.
size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// Prefers one family and falls back to the other. With one IPv4 and two IPv6 addresses, prefer6
// draws between the two; with no IPv6 it takes the IPv4 one. The input is not empty, so pick never
// is either.
Result<netip::Addr> PickOne(const Result<IPs>& ips, const std::string& host, bool prefer6) {
  if (!ips) return Fail(ips.error());
  if (ips->empty()) return Fail(text::Errorf("%w: %s", ErrIPNotFound(), host));
  IPs v4, v6;
  // An IPv4-mapped address is sorted as IPv4 but stored in its original form.
  for (const auto& ip : *ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  const IPs& first = prefer6 ? v6 : v4;
  const IPs& pick = first.empty() ? (prefer6 ? v4 : v6) : first;
  return pick[RandomIndex(pick.size())];
}

Result<netip::Addr> PickAny(const Result<IPs>& ips, const std::string& host) {
  if (!ips) return Fail(ips.error());
  if (ips->empty()) return Fail(text::Errorf("%w: %s", ErrIPNotFound(), host));
  return (*ips)[RandomIndex(ips->size())];
}

}  // namespace

Task<Result<netip::Addr>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, r);
  co_return PickOne(ips, host, false);
}

Task<Result<netip::Addr>> ResolveIPPrefer6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, r);
  co_return PickOne(ips, host, true);
}

Task<Result<netip::Addr>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv4WithResolver(ctx, host, r);
  co_return PickAny(ips, host);
}

Task<Result<netip::Addr>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv6WithResolver(ctx, host, r);
  co_return PickAny(ips, host);
}

}  // namespace zarvo::resolver
