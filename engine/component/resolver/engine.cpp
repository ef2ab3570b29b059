#include <random>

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

const Error& ErrIPNotFound() {
  static const Error e("couldn't find ip");
  return e;
}

namespace {

size_t RandomIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

}  // namespace

Task<Result<netip::Addr>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, r);
  if (!ips) co_return Fail(ips.error());
  IPs v4, v6;
  for (const auto& ip : *ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  const IPs& pick = v4.empty() ? v6 : v4;
  if (pick.empty()) co_return Fail(text::Errorf("%w: %s", ErrIPNotFound(), host));
  co_return pick[RandomIndex(pick.size())];
}

}  // namespace zarvo::resolver
