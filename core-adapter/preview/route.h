// A preview's way to its node: the `dialer-proxy` chain built with the
// engine's proxy parser over a dialer of the preview's own, which resolves
// the entry with the profile's DNS, races its addresses and closes every
// socket it opened when the preview ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "core-adapter/preview/config.h"
#include "engine/adapter/adapter.h"
#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/adapters.h"

namespace zarvo::coreadapter::preview {

struct previewUDPTrace;

// The node's chain: the entry (the node without `dialer-proxy`), the hops
// in dial order (nearest the entry first, the requested node last), and
// the entry's network and resolver.
struct previewRoute {
  value::Mapping entry;
  std::vector<value::Mapping> hops;
  std::string network;
  std::optional<previewLookup> resolve;
};

Result<previewRoute> previewRouteFromConfig(const value::Mapping& config, std::string_view name,
                                            const previewDNSLookupMaker& makeLookup = {});

// The built chain: dials go through the last outbound.
struct previewTCPRoute {
  std::shared_ptr<adapter::Proxy> entry;
  std::shared_ptr<adapter::Proxy> exit;
  async::Task<Result<constant::ConnPtr>> DialContext(async::Context ctx, constant::MetadataPtr metadata) const {
    return exit->DialContext(std::move(ctx), std::move(metadata));
  }
};
using previewCloser = std::function<void()>;

// Builds the entry over d and each hop through the one before it (no
// statistics); a failure closes what was built, last first. The closer
// does the same.
Result<std::pair<previewTCPRoute, previewCloser>> openTCP(const previewRoute& route, constant::DialerPtr d);

// The entry outbound over d; a domain entry gets the retry wire and
// adapter so a failed stream dial moves to the entry's other addresses.
Result<std::shared_ptr<adapter::Proxy>> parsePreviewTCPNode(const value::Mapping& entry, constant::DialerPtr d,
                                                            const std::optional<previewLookup>& resolve);

// ---- racing the entry addresses ----

using previewDialFunc =
    std::function<async::Task<Result<net::ConnPtr>>(async::Context, std::string network, std::string address)>;
// Waits d or until ctx ends (the tests hand a manual clock).
using previewSleepFunc = std::function<async::Task<Result<void>>(async::Context, std::chrono::nanoseconds)>;

struct previewRaceTimings {
  std::chrono::milliseconds attempt{5000};  // each address
  std::chrono::milliseconds stagger{250};   // the next address without tcp-concurrent
  std::chrono::milliseconds hold{300};      // the other family's success with tcp-concurrent
  previewSleepFunc sleep;                   // async::Sleep when empty
};

// Dials the addresses: with raceAll every one at once (the diagnosis'
// race); else the two families interleaved from the preferred one (the
// first address' family when preferred is 0), staggered at most two at a
// time, or with `concurrent` all at once, a success of the other family
// held back until every preferred attempt failed or the hold passed.
async::Task<Result<net::ConnPtr>> dialPreviewAddresses(async::Context ctx, std::vector<netip::Addr> addrs,
                                                       std::string port, previewDialFunc dial, int preferred,
                                                       bool concurrent, bool raceAll,
                                                       previewRaceTimings timings = {});

// ---- the preview's dialer ----

class previewDialer final : public constant::Dialer, public std::enable_shared_from_this<previewDialer> {
 public:
  // dial opens one plain TCP socket (the engine dialer by default).
  previewDialer(async::Context ctx, std::string network, std::optional<previewLookup> lookup, bool concurrent,
                bool raceAll, previewDialFunc dial = {}, previewRaceTimings timings = {});

  async::Task<Result<net::ConnPtr>> DialContext(async::Context ctx, std::string network,
                                                std::string address) override;
  async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx, std::string network, std::string address,
                                                       netip::AddrPort rAddrPort) override;

  // Refuses new connections from now on and closes every open one (its
  // UDP sockets too).
  void close();
  size_t openConnections() const;

  // QUIC mode, for one candidate outbound built to talk to the placeholder
  // on target's port: its packet sockets reach target and nothing else.
  void quicMode(netip::AddrPort target, std::shared_ptr<previewUDPTrace> trace);

 private:
  friend class previewConn;
  friend class previewPacketConn;
  void forget(net::Conn* c);
  void forgetPacket(net::PacketConn* c);

  async::Context ctx_;
  std::string network_;
  std::optional<previewLookup> lookup_;
  bool concurrent_;
  bool raceAll_;
  previewDialFunc dial_;
  previewRaceTimings timings_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<net::Conn*, std::weak_ptr<net::Conn>> connections_;
  std::optional<netip::AddrPort> quicTarget_;
  std::shared_ptr<previewUDPTrace> quicTrace_;
  std::map<net::PacketConn*, std::weak_ptr<net::PacketConn>> packets_;
};
using previewDialerPtr = std::shared_ptr<previewDialer>;

}  // namespace zarvo::coreadapter::preview
