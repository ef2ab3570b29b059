// The diagnosis copy of a node: a separate instance built from the node's
// entry in the profile, with a dialer that races every entry address at
// once, keeps the first whose socket connected and closes the rest, and
// never uses TCP Fast Open (so the measured connect is the real one). When
// no faithful copy can be built, the running instance is diagnosed and the
// entry_connect step says why.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/diagnosis/protocol.h"
#include "core-adapter/diagnosis/tls_wire.h"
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

// A diagnosed proxy that knows which remote its QUIC packets really went
// to and came back from.
class diagnosisQUICPeerSource {
 public:
  virtual ~diagnosisQUICPeerSource() = default;
  // "ip:port" when every socket that both sent to and heard from its remote
  // (closed ones left out when asked) has the same remote; empty when two
  // differ or none qualifies.
  virtual std::string diagnosisQUICPeer(bool leaveClosedOut) const = 0;
};

// One packet socket of a QUIC copy: notes the first datagram that went to
// the remote it was opened for and the first that came back from it.
class diagnosisQUICSocket final : public net::PacketConn {
 public:
  diagnosisQUICSocket(net::PacketConnPtr pc, netip::AddrPort remote);
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override;
  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override;
  void Close() override;
  netip::AddrPort LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return pc_.get(); }

  const netip::AddrPort& remote() const { return remote_; }
  bool sent() const { return sent_.load(); }
  bool replied() const { return replied_.load(); }
  bool closed() const { return closed_.load(); }

 private:
  bool matches(const netip::Destination& d) const;
  net::PacketConnPtr pc_;
  netip::AddrPort remote_;  // IPv4-mapped IPv6 kept as IPv4
  std::atomic<bool> sent_{false}, replied_{false}, closed_{false};
};

// The dialer of a QUIC copy: the base dialer, with every packet socket it
// opens watched.
class diagnosisQUICDialer final : public constant::Dialer {
 public:
  explicit diagnosisQUICDialer(dialer::Dialer base) : base_(std::move(base)) {}
  async::Task<Result<net::ConnPtr>> DialContext(async::Context ctx, std::string network,
                                                std::string address) override {
    return base_.DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx, std::string network,
                                                       std::string address, netip::AddrPort rAddrPort) override;
  std::string peer(bool leaveClosedOut) const;

 private:
  static async::Task<Result<net::PacketConnPtr>> listen(std::shared_ptr<diagnosisQUICDialer> self,
                                                        async::Context ctx, std::string network,
                                                        std::string address, netip::AddrPort remote);
  dialer::Dialer base_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<diagnosisQUICSocket>> sockets_;
  std::weak_ptr<diagnosisQUICDialer> self_;
  friend std::shared_ptr<diagnosisQUICDialer> makeDiagnosisQUICDialer(dialer::Dialer);
};
std::shared_ptr<diagnosisQUICDialer> makeDiagnosisQUICDialer(dialer::Dialer base);

// The QUIC copy handed to the diagnosis: every proxy operation goes to the
// copy; the peer comes from the copy's dialer.
class onlineDiagnosticQUICProxy final : public tlsDiagnosticProxy, public diagnosisQUICPeerSource {
 public:
  onlineDiagnosticQUICProxy(constant::ProxyPtr copy, std::shared_ptr<diagnosisQUICDialer> wire)
      : tlsDiagnosticProxy(std::move(copy), [](const Error*) {}), wire_(std::move(wire)) {}
  std::string diagnosisQUICPeer(bool leaveClosedOut) const override { return wire_->peer(leaveClosedOut); }

 private:
  std::shared_ptr<diagnosisQUICDialer> wire_;
};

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
