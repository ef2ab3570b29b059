// Turning nameserver entries into clients, the per-server option wrappers,
// and the parallel exchange that asks a list of clients at once.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "engine/component/resolver/resolver.h"
#include "engine/dns/client.h"
#include "engine/dns/config.h"

namespace zarvo::dns {

using Params = std::map<std::string, std::string>;

// Drops the query types of the set: such questions get an empty answer
// without asking upstream, and such records are removed from replies.
class ClientWithDisableTypes final : public WrappingClient {
 public:
  ClientWithDisableTypes(ClientPtr c, std::set<uint16_t> types) : c_(std::move(c)), types_(std::move(types)) {}
  std::string Address() const override { return c_->Address(); }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override { c_->ResetConnection(); }
  ClientPtr Unwrap() const override { return c_; }
  const std::set<uint16_t>& DisableTypes() const { return types_; }

 private:
  ClientPtr c_;
  std::set<uint16_t> types_;
};

// Puts an EDNS client-subnet option into every query (on a copy).
class ClientWithEdns0Subnet final : public WrappingClient {
 public:
  ClientWithEdns0Subnet(ClientPtr c, netip::Prefix prefix, bool override)
      : c_(std::move(c)), prefix_(prefix), override_(override) {}
  std::string Address() const override { return c_->Address(); }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override;
  void ResetConnection() override { c_->ResetConnection(); }
  ClientPtr Unwrap() const override { return c_; }
  const netip::Prefix& Prefix() const { return prefix_; }
  bool Override() const { return override_; }

 private:
  ClientPtr c_;
  netip::Prefix prefix_;
  bool override_;
};

ClientPtr WrapClientWithEdns0Subnet(ClientPtr c, const Params& params);
ClientPtr WrapClientWithDisableTypes(ClientPtr c, const Params& params);
// Peels every wrapper off, then wraps for params: client subnet inside,
// disabled types outside.
ClientPtr RewrapClient(ClientPtr c, const Params& params);

// A fixed-code client in its own kind (not wrapped): the parallel exchange
// answers with it at once.
bool IsBareFixedCodeClient(const ClientPtr& c);

// The plain UDP/TCP client ("udp://host:port" / "tcp://host:port"): net
// beginning with "tcp" gives TCP.
ClientPtr NewClient(std::string addr, resolver::ResolverPtr r, std::string net, const Params& params,
                    constant::ProxyAdapterPtr proxyAdapter, std::string proxyName);
// The same client opening its connections with dial ("udp" or "tcp", the
// server's "host:port") instead of the engine's DNS dialer: the core's own
// lookups over a chosen network interface.
using ServerDialFunc =
    std::function<Task<Result<net::ConnPtr>>(Context ctx, std::string network, std::string address)>;
ClientPtr NewClientOverDial(std::string addr, std::string net, ServerDialFunc dial);
// DNS over TLS with a pool of idle connections.
ClientPtr NewDoTClient(std::string addr, resolver::ResolverPtr r, const Params& params,
                       constant::ProxyAdapterPtr proxyAdapter, std::string proxyName);

// Idle pooled connections of a DNS-over-TLS client (0 for other kinds).
size_t IdleConnectionsForTesting(const ClientPtr& c);

// The client of one entry by its kind, before re-wrapping. Kinds built
// elsewhere fail here until they are wired in.
Result<ClientPtr> NewClientOfKind(const NameServer& ns, resolver::ResolverPtr r);
// One client per entry, in order, each wrapped for its Params; an entry
// whose client cannot be made is logged and skipped.
std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r);

struct BatchResult {
  Msg msg;
  bool cacheable = true;
};
// "all DNS requests failed", alone or as "%w, first error: %w".
const Error& ErrAllFailed();
// Asks every client at once under a 5 s limit and returns the first good
// answer once every client has stopped; SERVFAIL and REFUSED count as
// failures ("server failure: SERVFAIL").
Task<Result<BatchResult>> BatchExchange(Context ctx, std::vector<ClientPtr> clients, Msg query);

}  // namespace zarvo::dns
