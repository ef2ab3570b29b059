// Dial retry across a node's entry addresses. A node of a stream protocol
// whose server is a domain name is built again with a dialer bound to that
// name (`nodeRetryWire`) and its adapter replaced in place by a retrying one
// (`retryNodeAdapter`). Each dial runs in rounds: the round travels in the
// dial context (`nodeRetryKey`), the node-entry lookups filter their answer
// through it (`candidates`) and the wire notes where TCP connected. A peer
// that took the TCP connection but failed the protocol is left out of the
// next round; when no address connected, every one of them is left out and
// the entry answer is thrown away and resolved once more.
//
// One round lasts at most 5 s, or two thirds of what is left of the
// caller's deadline. A dial makes at most one refresh, and every
// continuation round leaves out one more address, so the rounds are bounded
// by the distinct addresses of the two answers plus one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core-adapter/dns/dns_log.h"
#include "engine/adapter/adapter.h"
#include "engine/common/async/context.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::config {
struct Config;
}

namespace zarvo::coreadapter::coredns {

// One round of one dial. `excluded` is shared by every round of the dial
// and written only between rounds; the fields under `mu` are written by
// the round's lookups and connection attempts, which run at once.
struct nodeDialRound {
  bool refreshed = false;
  std::string host;  // the entry key
  std::shared_ptr<std::set<netip::Addr>> excluded;
  std::optional<std::set<netip::Addr>> allowed;
  std::vector<netip::Addr> previous;
  async::CancelFunc cancel;

  mutable std::mutex mu;
  std::vector<netip::Addr> eligible;  // each address once, in order of first appearance
  dnsResolverScopePtr scope;
  std::optional<netip::Addr> connected;
  bool wireAttempted = false;
  // Finishes the passive TLS observer of the round's TCP connection, if a
  // diagnosis put one there; the driver calls it once with the round's
  // dial error (null on success).
  std::function<void(const Error*)> tlsWire;
  std::optional<uint64_t> timer;
  bool closed = false;

  // The addresses of a lookup of host that this round lets through; every
  // address unchanged for another host or a round that has ended. The
  // first address let through arms the round's time budget.
  std::vector<netip::Addr> candidates(const async::Context& ctx, std::string_view host,
                                      dnsResolverScopePtr scope, const std::vector<netip::Addr>& addrs);
};
using nodeDialRoundPtr = std::shared_ptr<nodeDialRound>;

inline const async::ContextKey<nodeDialRoundPtr> nodeRetryKey{"nodeRetryKey"};

// The round a dial context carries, if any.
nodeDialRoundPtr dialRoundOf(const async::Context& ctx);

// The node's dialer: dials through the engine dialer and, for TCP to the
// entry host inside a round, notes the attempt and the connected peer.
class nodeRetryWire final : public constant::Dialer {
 public:
  nodeRetryWire(dialer::Dialer inner, std::string host)
      : inner_(std::make_shared<dialer::Dialer>(std::move(inner))), host_(std::move(host)) {}
  // Over any engine dialer (a diagnosis copy's own).
  nodeRetryWire(constant::DialerPtr inner, std::string host) : inner_(std::move(inner)), host_(std::move(host)) {}

  async::Task<Result<net::ConnPtr>> DialContext(async::Context ctx, std::string network,
                                                std::string address) override;
  async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx, std::string network,
                                                       std::string address,
                                                       netip::AddrPort rAddrPort) override {
    return inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
  }

 private:
  constant::DialerPtr inner_;
  std::string host_;
};

// Dials in rounds (see above). The result on failure joins the error of
// every round, one line per round.
template <class C>
using nodeDialFunc = std::function<async::Task<Result<C>>(async::Context)>;
async::Task<Result<constant::ConnPtr>> establishNodeStream(async::Context ctx, std::string host,
                                                           nodeDialFunc<constant::ConnPtr> dial);
async::Task<Result<constant::PacketConnPtr>> establishNodePackets(async::Context ctx, std::string host,
                                                                  nodeDialFunc<constant::PacketConnPtr> dial);

// The adapter a retried node carries: dials through rounds; everything else
// is the re-created node's own.
class retryNodeAdapter final : public outbound::ProxyAdapter {
 public:
  retryNodeAdapter(constant::ProxyAdapterPtr inner, std::string host, std::vector<dialer::Option> opts)
      : inner_(std::move(inner)), host_(std::move(host)), opts_(std::move(opts)) {}

  std::string Addr() const override { return inner_->Addr(); }
  Result<void> Close() override { return inner_->Close(); }
  async::Task<Result<constant::ConnPtr>> DialContext(async::Context ctx,
                                                     constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata& m) const override { return inner_->IsL3Protocol(m); }
  async::Task<Result<constant::PacketConnPtr>> ListenPacketContext(async::Context ctx,
                                                                   constant::MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return inner_->SupportUDP(); }
  bool SupportUOT() const override { return inner_->SupportUOT(); }
  constant::AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return inner_->Unwrap(m, touch);
  }
  std::vector<dialer::Option> DialOptions() const override { return opts_; }
  async::Task<Result<void>> ResolveUDP(async::Context ctx, constant::MetadataPtr metadata) override;
  std::string Id() const override;

  const constant::ProxyAdapterPtr& inner() const { return inner_; }
  const std::string& host() const { return host_; }

 private:
  constant::ProxyAdapterPtr inner_;
  std::string host_;
  std::vector<dialer::Option> opts_;
};

// Re-creates one node with an entry-bound dialer and puts a retrying adapter
// in its wrapper; a node it does not apply to stays as it is. Errors only
// from building the node again.
Result<void> installNodeEntryRetry(const constant::ProxyPtr& proxy, const value::Mapping& mapping,
                                   const constant::TunnelPtr& tunnel);

// The same for every node named in the rendered text's `proxies` list;
// the first error ends the loop.
Result<void> installEntryRetries(const config::Config& cfg, std::string_view rendered,
                                 const constant::TunnelPtr& tunnel);
// The same on the document already read from the rendered text.
Result<void> installDocumentEntryRetries(const config::Config& cfg, const value::Value& doc,
                                         const constant::TunnelPtr& tunnel);

// Installs installNodeEntryRetry as the proxy providers' per-proxy hook.
void installProviderEntryRetryHook();

// The system resolver's wrapper: a lookup inside a dial round about its
// host resolves the whole answer set through the wrapped resolver and
// filters it through the round; every other lookup passes unchanged. It
// writes no DNS record.
class observedSystemResolver final : public resolver::Resolver {
 public:
  explicit observedSystemResolver(resolver::ResolverPtr inner) : inner_(std::move(inner)) {}

  bool Invalid() const override { return inner_->Invalid(); }
  async::Task<Result<std::vector<uint8_t>>> ExchangeContext(async::Context ctx,
                                                            std::vector<uint8_t> query) override {
    return inner_->ExchangeContext(std::move(ctx), std::move(query));
  }
  async::Task<Result<resolver::IPs>> LookupIP(async::Context ctx, std::string host) override;
  async::Task<Result<resolver::IPs>> LookupIPv4(async::Context ctx, std::string host) override;
  async::Task<Result<resolver::IPs>> LookupIPv6(async::Context ctx, std::string host) override;
  async::Task<Result<std::vector<uint8_t>>> ResolveECH(async::Context ctx, std::string host) override {
    return inner_->ResolveECH(std::move(ctx), std::move(host));
  }
  void ResetConnection() override { inner_->ResetConnection(); }

  const resolver::ResolverPtr& inner() const { return inner_; }

 private:
  async::Task<Result<resolver::IPs>> observeSystemLookup(async::Context ctx, std::string host,
                                                         uint16_t qtype);
  resolver::ResolverPtr inner_;
};

// Wraps the engine's system resolver slot once (a wrapper stays).
void observeSystemResolver();

}  // namespace zarvo::coreadapter::coredns
