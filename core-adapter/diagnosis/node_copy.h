// The diagnosis copy of a node: a separate instance built from the node's
// entry in the profile, with a dialer that races every entry address at
// once, keeps the first whose socket connected and closes the rest, and
// never uses TCP Fast Open (so the measured connect is the real one). When
// no faithful copy can be built, the running instance is diagnosed and the
// entry_connect step says why.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/diagnosis/protocol.h"
#include "core-adapter/dns/dns_log.h"
#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/value/value.h"
#include "engine/component/dialer/dialer.h"
#include "engine/constant/adapters.h"
#include "engine/constant/types.h"

namespace zarvo::coreadapter::diagnosis {

// The option mapping with every key's "_" turned into "-" and lower-cased
// (values untouched); two keys of one canonical form are INVALID_CONFIG.
Result<value::Mapping> canonicalPreviewMapping(const value::Mapping& m);
// Present: a text, list or mapping of length above zero, or a value that is
// not its type's zero (true, a non-zero number). Absent and null are not.
bool nonemptyPreviewValue(const value::Value* v);

using raceDial = std::function<async::Task<Result<net::ConnPtr>>(async::Context, std::string, std::string)>;

// Dials every candidate at once ("tcp4"/"tcp6" to ip:port); once every one
// has started its connect, the candidate whose socket connected first wins
// (not the first dial to return) and the others are cancelled; every other
// connection is closed. Returns after every racer has reported. Errors are
// joined by line feeds in the order they came.
async::Task<Result<net::ConnPtr>> raceDiagnosisEntryTCP(async::Context ctx, std::vector<netip::Addr> candidates,
                                                        std::string port, raceDial dial);

// The one re-resolution a diagnosis may make for a refreshed retry round.
struct diagnosticEntryRefresh {
  coredns::dnsResolverScopePtr scope;
  std::function<async::Task<std::vector<netip::Addr>>(async::Context)> resolve;
  async::Mutex once;
  bool done = false;
  std::vector<netip::Addr> ips;
};
using diagnosticEntryRefreshPtr = std::shared_ptr<diagnosticEntryRefresh>;

// The dialer of a TCP copy: a dial of the entry host races the candidates
// allowed by the address family settings; every other dial goes to the
// base dialer.
class onlineDiagnosisDialer final : public constant::Dialer {
 public:
  onlineDiagnosisDialer(dialer::Dialer base, diagnosticEntryRefreshPtr refresh, std::string host, bool ipv6,
                        constant::DNSPrefer preference, std::vector<netip::Addr> candidates)
      : base_(std::move(base)),
        refresh_(std::move(refresh)),
        host_(std::move(host)),
        ipv6_(ipv6),
        preference_(preference),
        candidates_(std::move(candidates)) {}

  async::Task<Result<net::ConnPtr>> DialContext(async::Context ctx, std::string network,
                                                std::string address) override;
  async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx, std::string network,
                                                       std::string address, netip::AddrPort rAddrPort) override {
    return base_.ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
  }

 private:
  static async::Task<Result<net::ConnPtr>> raceEntry(std::shared_ptr<onlineDiagnosisDialer> self,
                                                     async::Context ctx, std::string network, std::string host,
                                                     std::string port);
  dialer::Dialer base_;
  diagnosticEntryRefreshPtr refresh_;
  std::string host_;
  bool ipv6_ = true;
  constant::DNSPrefer preference_ = constant::DNSPrefer::DualStack;
  std::vector<netip::Addr> candidates_;
  std::weak_ptr<onlineDiagnosisDialer> self_;
  friend std::shared_ptr<onlineDiagnosisDialer> makeOnlineDiagnosisDialer(dialer::Dialer, diagnosticEntryRefreshPtr,
                                                                          std::string, bool, constant::DNSPrefer,
                                                                          std::vector<netip::Addr>);
};
std::shared_ptr<onlineDiagnosisDialer> makeOnlineDiagnosisDialer(dialer::Dialer base,
                                                                 diagnosticEntryRefreshPtr refresh, std::string host,
                                                                 bool ipv6, constant::DNSPrefer preference,
                                                                 std::vector<netip::Addr> candidates);

// What to diagnose and how to let it go: the copy (closed by release) or
// the running node (release does nothing).
struct diagnosisTarget {
  constant::ProxyPtr proxy;
  std::function<void()> release;
  bool copy = false;
};

// Builds the copy of node from its profile entry, or falls back to node
// with a note on entry_connect. Fails only when a usable entry does not
// build ("INVALID_CONFIG").
Result<diagnosisTarget> newOnlineDiagnosisProxy(const constant::ProxyPtr& node, std::string_view profile,
                                                std::string_view entryHost, const protocolEmitter& emit,
                                                const Clock& now, diagnosticEntryRefreshPtr refresh,
                                                std::vector<netip::Addr> candidates);

}  // namespace zarvo::coreadapter::diagnosis
