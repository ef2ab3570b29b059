/*
 * Builds the option record that configures a dial or listen, carries connect observers inside a
 * context, and holds the process-wide binding defaults. Each option is a closure that writes its
 * part of a record; applyOptions runs them in order on a fresh one, so a later option wins over an
 * earlier one. A Dialer keeps a finished record and passes it to the free functions as a single
 * option. The defaults matter only where a record leaves its interface name or mark unset.
 */
#include "engine/component/dialer/dialer.h"

namespace zarvo::dialer {

namespace {
const async::ContextKey<ConnectObservers> kConnectObserversKey{"dialer connect observers"};
}  // namespace

async::Context WithConnectObserver(const async::Context& ctx, ConnectObserver obs) {
  // A new list is built because the outer one is shared and const. Adding B to a context that
  // carries A gives the child B, A, while the parent still has only A.
  auto chain = std::make_shared<std::vector<ConnectObserver>>();
  chain->push_back(std::move(obs));
  if (auto outer = ConnectObserversOf(ctx)) chain->insert(chain->end(), outer->begin(), outer->end());
  return async::WithValue(ctx, kConnectObserversKey, ConnectObservers(std::move(chain)));
}

ConnectObservers ConnectObserversOf(const async::Context& ctx) {
  const ConnectObservers* v = ctx.Value(kConnectObserversKey);
  return v ? *v : nullptr;
}

async::Context WithConnectObservers(const async::Context& ctx, ConnectObservers obs) {
  // Null adds nothing, but it does not remove observers that ctx already carries.
  if (!obs) return ctx;
  return async::WithValue(ctx, kConnectObserversKey, std::move(obs));
}

Option WithInterface(std::string name) {
  return [name = std::move(name)](option& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool fallback) {
  return [fallback](option& o) { o.fallbackBind = fallback; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](option& o) { o.addrReuse = reuse; };
}
Option WithRoutingMark(int mark) {
  return [mark](option& o) { o.routingMark = mark; };
}
Option WithOnlySingleStack(bool isIPv4) {
  // False means IPv6 only, not "any family".
  return [isIPv4](option& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](option& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option& o) { o.prefer = 6; };
}
Option WithTFO(bool tfo) {
  return [tfo](option& o) { o.tfo = tfo; };
}
Option WithMPTCP(bool mpTcp) {
  return [mpTcp](option& o) { o.mpTcp = mpTcp; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option& o) { o.resolver = r; };
}
Option WithNetDialer(std::shared_ptr<NetDialer> d) {
  return [d = std::move(d)](option& o) { o.netDialer = d; };
}
Option WithOption(option rec) {
  // Replaces the whole record, so options placed before it are lost and those after it refine it.
  return [rec = std::move(rec)](option& o) { o = rec; };
}
Option WithOptions(std::vector<Option> options) {
  return [options = std::move(options)](option& o) {
    // Empty functions are skipped, as calling one would throw.
    for (const auto& f : options)
      if (f) f(o);
  };
}

option applyOptions(const std::vector<Option>& options) {
  option o;
  for (const auto& f : options)
    if (f) f(o);
  return o;
}

Dialer NewDialer(std::vector<Option> options) { return Dialer(applyOptions(options)); }

Task<Result<net::ConnPtr>> Dialer::DialContext(Context ctx, std::string network, std::string address) const {
  // Opt is copied when this is called, before the task runs, so the Dialer may change or go away
  // while the dial is in progress.
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {WithOption(Opt)});
}

Task<Result<net::PacketConnPtr>> Dialer::ListenPacket(Context ctx, std::string network, std::string address,
                                                      netip::AddrPort rAddrPort) const {
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort,
                              {WithOption(Opt)});
}

AtomicString& GlobalInterfaceName() {
  // Created on first use, so it is ready even for callers that run during static initialization.
  static AtomicString s;
  return s;
}

std::atomic<int32_t>& GlobalRoutingMark() {
  // 0 stands for no mark.
  static std::atomic<int32_t> m{0};
  return m;
}

FinderSlot& GlobalInterfaceFinder() {
  static FinderSlot s;
  return s;
}

}  // namespace zarvo::dialer
