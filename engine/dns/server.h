// The engine's DNS server: the handler chain (hosts, fake IP, mapping,
// resolver), the service that runs it for one message, the UDP and TCP
// listener, and the enhancer that owns the fake-IP pools and the
// address-to-host mapping.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/common/lru/lru.h"
#include "engine/component/fakeip/fakeip.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/listener.h"
#include "engine/constant/types.h"
#include "engine/context/context.h"
#include "engine/dns/resolver.h"

namespace zarvo::dns {

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  // ttl <= 0 becomes 1; pool6 is kept only with ipv6; normal mode keeps
  // neither pools nor a mapping.
  ResolverEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool, fakeip::PoolPtr pool6,
                   fakeip::Skipper skipper, int ttl, bool useHosts);

  bool MappingEnabled() const override;
  bool IsFakeIP(const netip::Addr& ip) const override;
  bool IsExistFakeIP(const netip::Addr& ip) const;
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override;
  Result<void> FlushFakeIP() const;
  void PatchFrom(const ResolverEnhancer& old) const;
  void StoreFakePoolState() const;

  using Mapping = lru::LruCache<netip::Addr, std::string>;

  bool ipv6;
  constant::DNSMode mode;
  fakeip::PoolPtr fakeIPPool, fakeIPPool6;
  fakeip::Skipper fakeIPSkipper;
  uint32_t fakeIPTTL = 1;
  std::shared_ptr<Mapping> mapping;
  bool useHosts;
};
using EnhancerPtr = std::shared_ptr<const ResolverEnhancer>;

EnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool, fakeip::PoolPtr pool6,
                        fakeip::Skipper skipper, int ttl, bool useHosts);

using DNSContextPtr = std::shared_ptr<context::DNSContext>;

// One link of the chain; each owns the next.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<Result<Msg>> Serve(DNSContextPtr ctx, Msg request) const = 0;
};
using HandlerPtr = std::shared_ptr<const Handler>;

// hosts (with useHosts), fake IP (fake-ip mode), mapping (not normal mode),
// then the resolver.
HandlerPtr NewHandler(Resolvers resolvers, EnhancerPtr enhancer);

// "at least one question is required"
const Error& ErrNoQuestionInRequest();

class Service final : public resolver::Service {
 public:
  // A chain of its own: every query takes the full path.
  explicit Service(HandlerPtr h) : h_(std::move(h)) {}
  // The chain of NewHandler over resolvers and enhancer: cache hits and
  // fake addresses are also answered at once (AnswerNow).
  Service(Resolvers resolvers, EnhancerPtr enhancer);
  // Runs the chain; adds an OPT record (1232, DO copied) to a reply that
  // lacks one when the request had one. The context's answer kind is set
  // by the link that answered.
  Task<Result<Msg>> ServeMsg(Context ctx, Msg request, std::string* answerKind = nullptr) const;
  Task<Result<std::vector<uint8_t>>> ServeMsg(Context ctx, std::vector<uint8_t> msg) override;
  // Without allocating for a cache hit: a plain query (one A or AAAA
  // question of a name in letters, digits, '-' and '_', at most an OPT
  // record) answered from the cache's packed answer with id, flags and
  // TTLs patched in place, or a fake address built in place. Anything the
  // chain would answer otherwise (hosts, a stale entry, debug logging, a
  // reply to cut) takes the full path. In the modes with the mapping link a
  // cache hit is recorded in the mapping as that link records it.
  size_t AnswerNow(std::span<const uint8_t> query, bool udp, std::span<uint8_t> out) override;

 private:
  HandlerPtr h_;
  Resolvers r_;
  EnhancerPtr e_;  // null: no fast answers
};
using ServicePtr = std::shared_ptr<Service>;

ServicePtr NewService(Resolvers resolvers, EnhancerPtr enhancer);

// The reply written for one received query (wire form), or nothing for a
// message that does not decode: over UDP truncated to the request's EDNS
// size or 512, over TCP whole; a failing chain gives SERVFAIL.
Task<std::optional<std::vector<uint8_t>>> ServeWire(ServicePtr s, std::vector<uint8_t> query, bool udp);

// (Re)starts the listeners on address, or only swaps the service when the
// address is the one they run on. An empty address, no listen config or no
// service stops them; port 0 stops them silently.
void ReCreateServer(std::string address, std::shared_ptr<constant::InboundListenConfig> lc, ServicePtr service);
// The addresses the listeners are bound to (tests); invalid when off.
netip::AddrPort ServerUDPAddr();
netip::AddrPort ServerTCPAddr();

// A listen configuration that can open several UDP sockets on one address
// (port sharing), so that every I/O thread reads and answers datagrams of
// its own. The listener uses it when the configuration it is given offers it.
class MultiPacketListenConfig {
 public:
  virtual ~MultiPacketListenConfig() = default;
  // Up to n sockets (at least one) bound to the same address.
  virtual Task<Result<std::vector<net::PacketConnPtr>>> ListenPackets(Context ctx, std::string network,
                                                                      std::string address, size_t n) = 0;
};

// Sockets on this host with address reuse, connections spread over the
// runtime's I/O threads, one UDP socket per I/O thread where the system
// shares ports: what the listener uses until an inbound listen
// configuration is given.
std::shared_ptr<constant::InboundListenConfig> NewPlainListenConfig();

}  // namespace zarvo::dns
