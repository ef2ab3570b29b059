// What the dialer needs of the engine's name resolution: the resolver
// interface, the engine-wide resolver slots, the lookups that consult the
// hosts table and IP literals before a resolver, and IP4P decoding. A system
// resolver (the OS's name service, off the I/O threads) and a small plain-UDP
// nameserver client stand in until the engine's own DNS lands.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/component/resolver/table.h"

namespace zarvo::resolver {

using async::Context;
using async::Task;
using IPs = std::vector<netip::Addr>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // True when the resolver is usable (it has an upstream to ask).
  virtual bool Invalid() const = 0;
  // One DNS exchange, messages in wire form.
  virtual Task<Result<std::vector<uint8_t>>> ExchangeContext(Context ctx, std::vector<uint8_t> query) = 0;
  virtual Task<Result<IPs>> LookupIP(Context ctx, std::string host) = 0;
  virtual Task<Result<IPs>> LookupIPv4(Context ctx, std::string host) = 0;
  virtual Task<Result<IPs>> LookupIPv6(Context ctx, std::string host) = 0;
  // The ECH configuration list of a name's HTTPS record; a resolver without
  // access to such records fails.
  virtual Task<Result<std::vector<uint8_t>>> ResolveECH(Context ctx, std::string host);
  // Drops connections kept to upstreams (the network changed); may block
  // briefly, so the front calls it off the I/O threads.
  virtual void ResetConnection() {}
};
using ResolverPtr = std::shared_ptr<Resolver>;

// An engine-wide resolver slot, read without a lock at each use.
class ResolverSlot {
 public:
  ResolverSlot() = default;
  explicit ResolverSlot(ResolverPtr r) : p_(std::move(r)) {}
  ResolverPtr Load() const { return p_.load(); }
  void Store(ResolverPtr r) { p_.store(std::move(r)); }

 private:
  std::atomic<std::shared_ptr<Resolver>> p_;
};

// Resolver for names the dialer resolves without one of its own (proxy
// server addresses); empty while the engine's DNS is off.
ResolverSlot& ProxyServerAddrResolver();
// Resolver the DIRECT outbound hands to the dialer.
ResolverSlot& DirectDialResolver();
// The system resolver; always set.
ResolverSlot& SystemDnsResolver();

// The addresses the engine's hosts table (EngineHosts, aliases followed, the
// system hosts file when enabled) gives a host; empty when it gives none.
IPs LookupHosts(std::string_view host);

// IPv6 switched off in the engine's DNS settings.
void SetDisableIPv6(bool disable);
bool DisableIPv6();

const Error& ErrIPVersion();     // "ip version error"
const Error& ErrIPv6Disabled();  // "ipv6 disabled"

Task<Result<IPs>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<IPs>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<IPs>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r);

// IP4P: an IPv6 address 2001:0000::/32 carrying an IPv4 address (bytes 12 to
// 15) and a port (bytes 10, 11). Decoded only while switched on
// (`dialer-ip4p-convert`); every other address comes back unchanged.
void SetIP4PEnable(bool enable);
bool IP4PEnabled();
std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& ip, std::string port);

// ---- the engine's own DNS, as the pipeline sees it ----

// The engine's main resolver; empty while the engine's DNS is off (lookups
// then fall to the system resolver).
ResolverSlot& EngineResolver();

// A failed name lookup of the system's resolver or a plain UDP nameserver
// (no such host, a server failure, an error of the system's resolver). It
// rides as the payload of the error, found with As<DNSError>() through any
// wrapping, so callers tell a DNS failure from a network one by type.
struct DNSError {
  std::string name;
  bool notFound = false;  // the name does not exist
};
// The lookup error for host with that text and, when given, its cause.
Error NewDNSError(std::string text, std::string host, bool notFound, std::vector<Error> causes = {});

// "couldn't find ip": a lookup for one address found none. Callers test it
// by identity; the text of the error returned names the host after it.
const Error& ErrIPNotFound();

// One address of host: an IPv4 one when the lookup gave any, else an IPv6
// one, picked at random among them; the lookup's own error unchanged; no
// address at all is ErrIPNotFound() wrapped as "couldn't find ip: <host>".
Task<Result<netip::Addr>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r);
// The same with the IPv6 group first.
Task<Result<netip::Addr>> ResolveIPPrefer6WithResolver(Context ctx, std::string host, ResolverPtr r);
// A random address of LookupIPv4WithResolver / LookupIPv6WithResolver; no
// address at all fails as above.
Task<Result<netip::Addr>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<netip::Addr>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r);

// The given resolver's ECH lookup when it is usable, else the system
// resolver's; hosts entries are not consulted.
Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(Context ctx, std::string host, ResolverPtr r);

// Asks EngineResolver (when set) and SystemDnsResolver to reset their
// connections, each in a task on the blocking pool; returns at once.
void ResetConnection();

// The fake-IP pool and the address-to-name mapping of the engine's DNS.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  // Names are remembered for the addresses answered (fake-IP or mapping).
  virtual bool MappingEnabled() const = 0;
  virtual bool IsFakeIP(const netip::Addr& ip) const = 0;
  // The name an address was handed out for.
  virtual std::optional<std::string> FindHostByIP(const netip::Addr& ip) const = 0;
};
using EnhancerPtr = std::shared_ptr<const Enhancer>;

class EnhancerSlot {
 public:
  EnhancerPtr Load() const { return p_.load(); }
  void Store(EnhancerPtr e) { p_.store(std::move(e)); }

 private:
  std::atomic<std::shared_ptr<const Enhancer>> p_;
};

// Empty while the engine's DNS is off.
EnhancerSlot& EngineEnhancer();

// The name an address was handed out for by the engine's DNS; none without
// an enhancer.
std::optional<std::string> FindHostByIP(const netip::Addr& ip);

// The engine's DNS service: answers whole DNS messages (wire form).
class Service {
 public:
  virtual ~Service() = default;
  virtual Task<Result<std::vector<uint8_t>>> ServeMsg(Context ctx, std::vector<uint8_t> msg) = 0;
  // The reply to query written into out when the service can give it at
  // once from what it holds (a cached answer, a fake address), else 0 and
  // the query takes the full path. The bytes are those a listener sends
  // for the full path's answer: cut for UDP when udp is set, names
  // compressed.
  virtual size_t AnswerNow(std::span<const uint8_t> query, bool udp, std::span<uint8_t> out) {
    (void)query, (void)udp, (void)out;
    return 0;
  }
};
using ServicePtr = std::shared_ptr<Service>;

class ServiceSlot {
 public:
  ServicePtr Load() const { return p_.load(); }
  void Store(ServicePtr s) { p_.store(std::move(s)); }

 private:
  std::atomic<std::shared_ptr<Service>> p_;
};

// Empty while the engine's DNS is off.
ServiceSlot& EngineDnsService();

// The engine's DNS service's answer; without one, ErrIPNotFound().
Task<Result<std::vector<uint8_t>>> ServeMsg(Context ctx, std::vector<uint8_t> msg);

// The operating system's resolver; the blocking call runs on the blocking
// pool and a cancelled context returns at once.
ResolverPtr NewSystemResolver();
// A plain DNS-over-UDP client of one nameserver (A and AAAA lookups).
ResolverPtr NewUdpResolver(netip::AddrPort server);

}  // namespace zarvo::resolver
