/*
 * Runs name lookups in a fixed order: the engine's hosts table, then an IP literal, then a
 * resolver. The lookup functions take the caller's resolver if Usable accepts it and the system
 * one otherwise. Two process-wide atomic switches, for IPv6 and IP4P, are read at the time of each
 * call, so a change applies to later calls without a restart.
 */
#include "engine/component/resolver/resolver.h"

#include <mutex>

#include <fmt/format.h>

#include "engine/log/log.h"

namespace zarvo::resolver {


namespace {

std::atomic<bool> disable_ipv6{true};  // until the settings say "ipv6: true"
std::atomic<bool> ip4p_enable{false};

// Accepts a non-null resolver whose Invalid() returns true; for the rest, callers turn to
// System().
bool Usable(const ResolverPtr& r) { return r && r->Invalid(); }

ResolverPtr System() { return SystemDnsResolver().Load(); }

}  // namespace

ResolverSlot& ProxyServerAddrResolver() {
  static ResolverSlot s;
  return s;
}

ResolverSlot& DirectDialResolver() {
  static ResolverSlot s;
  return s;
}

ResolverSlot& SystemDnsResolver() {
  // The slot is filled on the first call, so System() has a resolver without any setup step.
  static ResolverSlot s(NewSystemResolver());
  return s;
}

Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(Context, std::string host) {
  co_return Fail(Error("lookup " + host + ": no HTTPS records through this resolver"));
}

Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context ctx, std::string host, ResolverPtr r) {
  ResolverPtr use = Usable(r) ? r : System();
  co_return co_await use->ResolveECH(ctx, host);
}

IPs LookupHosts(std::string_view host) {
  HostsPtr table = EngineHosts().Load();
  auto r = table->Search(host, false);
  if (!r.found) return {};
  return std::move(r.value->IPs);
}

void SetDisableIPv6(bool disable) { disable_ipv6.store(disable); }
bool DisableIPv6() { return disable_ipv6.load(); }

const Error& ErrIPVersion() {
  static const Error e("ip version error");
  return e;
}

const Error& ErrIPv6Disabled() {
  static const Error e("ipv6 disabled");
  return e;
}

Task<Result<IPs>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  IPs hosts;
  for (const auto& ip : LookupHosts(host))
    if (ip.Unmap().Is4()) hosts.push_back(ip.Unmap());
  if (!hosts.empty()) co_return hosts;
  if (auto ip = netip::ParseAddr(host)) {
    if (ip->Unmap().Is4()) co_return IPs{ip->Unmap()};
    co_return Fail(ErrIPVersion());
  }
  ResolverPtr use = Usable(r) ? r : System();
  co_return co_await use->LookupIPv4(ctx, host);
}

Task<Result<IPs>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  // Checked first, so with IPv6 off neither the hosts table nor a literal gives a result.
  if (DisableIPv6()) co_return Fail(ErrIPv6Disabled());
  IPs hosts;
  for (const auto& ip : LookupHosts(host))
    if (ip.Is6() && !ip.Is4In6()) hosts.push_back(ip);
  if (!hosts.empty()) co_return hosts;
  if (auto ip = netip::ParseAddr(host)) {
    if (ip->Is6() && !ip->Is4In6()) co_return IPs{*ip};
    co_return Fail(ErrIPVersion());
  }
  ResolverPtr use = Usable(r) ? r : System();
  co_return co_await use->LookupIPv6(ctx, host);
}

Task<Result<IPs>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  if (IPs hosts = LookupHosts(host); !hosts.empty()) co_return hosts;
  // A usable resolver is handed the host as it is, literal or not; the literal check below serves
  // the system path.
  if (Usable(r)) {
    if (DisableIPv6()) co_return co_await r->LookupIPv4(ctx, host);
    co_return co_await r->LookupIP(ctx, host);
  }
  // Here r is not usable, so the call handles literals and then falls back to the system resolver
  // by itself.
  if (DisableIPv6()) co_return co_await LookupIPv4WithResolver(ctx, host, r);
  if (auto ip = netip::ParseAddr(host)) co_return IPs{ip->Unmap()};
  ResolverPtr sys = System();
  co_return co_await sys->LookupIP(ctx, host);
}

void SetIP4PEnable(bool enable) { ip4p_enable.store(enable); }
bool IP4PEnabled() { return ip4p_enable.load(); }

std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& ip, std::string port) {
  if (!IP4PEnabled() || !ip.Is6() || ip.Is4In6()) return {ip, std::move(port)};
  const auto& b = ip.As16();
  if (!(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00)) return {ip, std::move(port)};
  netip::Addr v4 = netip::Addr::V4({b[12], b[13], b[14], b[15]});
  const auto port_num = static_cast<uint16_t>(b[10] << 8 | b[11]);
  log::Debugln(fmt::format("Convert IP4P address {} to {}", ip.ToString(), netip::AddrPort(v4, port_num).ToString()));
  return {v4, std::to_string(port_num)};
}

}  // namespace zarvo::resolver
