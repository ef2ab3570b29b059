// The entry host of a diagnosed node as the profile names it, and windows
// over the engine's own DNS lookups of one entry host while a diagnosis
// dials the node without resolving its entry itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-adapter/diagnosis/report.h"
#include "core-adapter/diagnosis/run.h"
#include "core-adapter/dns/dns_log.h"
#include "engine/common/netip/netip.h"

namespace zarvo::coreadapter::diagnosis {

// The node's `server` as written in the profile: the top-level `proxies`
// first, then the `payload` of each map under `proxy-providers`, providers
// in name order (so two providers holding the name always give the same
// answer). The first map with that name and a server that is not blank
// wins; the fallback when none does or the text is no document.
std::string originalDiagnosisServer(std::string_view profile, std::string_view name, std::string fallback);

// The engine a window belongs to, as the window sees it. `state` is read
// under the engine's main lock.
struct dnsWindowOwner {
  struct State {
    bool running = false;
    uint64_t generation = 0;
    coredns::dnsResolverScopePtr scope;
  };
  const void* id = nullptr;
  std::function<State()> state;
};

// The open windows of one core (one set, a member of the engine, not of the
// process). `registered` names the engine the log pump delivers to.
class diagnosisDNSWindows {
 public:
  using Registered = std::function<std::optional<dnsWindowOwner>()>;
  using Result = std::pair<DiagnosisStep, std::vector<netip::Addr>>;
  using Closer = std::function<Result()>;

  diagnosisDNSWindows(Registered registered, Clock wall);

  // Opens a window for host (owner: the registered engine when absent); the
  // closer, called once after the dial, gives the entry_dns step and the
  // answer addresses seen.
  Closer observeDiagnosisDNS(std::string host, std::optional<dnsWindowOwner> owner = std::nullopt);
  // One engine lookup; only those of the node resolver ("proxy") count.
  void collectDiagnosisDNS(const coredns::dnsObservation& o);

  size_t openWindows() const;

 private:
  struct window {
    std::string host;
    std::optional<dnsWindowOwner> owner;
    uint64_t generation = 0;
    coredns::dnsResolverScopePtr scope;
    std::chrono::system_clock::time_point started;
    std::mutex mu;
    std::set<std::string> upstreams;
    int queries = 0, cached = 0;
    std::set<netip::Addr> addresses;
    std::vector<std::string> failures;
    int64_t delay = 0;
    bool closed = false;
  };
  void accept(window& w, const coredns::dnsObservation& o);
  Result close(const std::shared_ptr<window>& w);

  const Registered registered_;
  const Clock wall_;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<window>> live_;
};

}  // namespace zarvo::coreadapter::diagnosis
