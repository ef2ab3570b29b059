// The registry of live flows and the engine's traffic totals, as far as the
// tunnel needs them: every dialled flow is wrapped in a tracker that joins
// the manager when it is made and leaves it when it is closed, remembers
// its chain and matched rule, and adds the bytes counted for it to its own
// totals and (when asked to) to the manager's.
//
// The TCP tracker is transparent to the relay (so two plain sockets stay
// joined in the kernel) and watches it: the relay tells it every chunk it
// moves past it, on the splice path too. It also counts the bytes given to
// it when made (early data) and those read or written through it directly.
// A 1 s ticker turns the manager's counts into per-second figures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/once/latch.h"
#include "engine/common/utils/utils.h"
#include "engine/common/xsync/map.h"
#include "engine/constant/adapters.h"
#include "engine/constant/rule.h"

namespace zarvo::value {
class Value;
}

namespace zarvo::statistic {

struct TrackerInfo {
  utils::UUID UUID;
  constant::MetadataPtr Metadata;  // shared with the flow
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  std::chrono::system_clock::time_point Start;
  constant::Chain Chain;
  constant::Chain ProviderChain;
  std::string Rule;         // the matched rule's type name; empty without a rule
  std::string RulePayload;  // empty without a rule
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

// {"id": canonical UUID text, "metadata", "upload", "download", "start":
// RFC 3339 with nanoseconds, "chains", "providerChains", "rule",
// "rulePayload"}.
value::Value ToValue(const TrackerInfo& info);
std::string MarshalJSON(const TrackerInfo& info);

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual constant::Chain Chains() const = 0;
  virtual constant::Chain ProviderChains() const = 0;
  // Leaves the manager, then closes the wrapped connection.
  virtual void Close() = 0;
  virtual std::string ID() const = 0;
  virtual TrackerInfoPtr Info() const = 0;
  virtual std::string RemoteDestination() const = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

class Manager {
 public:
  void Join(const TrackerPtr& t);
  void Leave(const Tracker& t);
  TrackerPtr Get(const std::string& id);
  // Visits the live trackers until visit returns false; no order; trackers
  // may join and leave meanwhile.
  void Range(const std::function<bool(const TrackerPtr&)>& visit);
  int64_t Size();

  void PushUploaded(int64_t n);
  void PushDownloaded(int64_t n);
  // Bytes since the process started: {upload, download}.
  std::pair<int64_t, int64_t> Total() const;
  // Bytes of the last whole tick period: {upload, download}.
  std::pair<int64_t, int64_t> Now() const;
  // One tick: the bytes counted since the last one become the per-second
  // figures. Bytes counted between the two exchanges go to the next period.
  void Tick();
  // Ticks every second from now on, on the process's timer thread, for as
  // long as the process lives (the manager must too).
  void StartTicker();

  // The resident memory of this process in bytes: asks the system and
  // keeps the answer; the last one kept (0 before any) when it fails.
  uint64_t Memory();

 private:
  // Weak: a flow owns its tracker, and a removed entry is reclaimed later on
  // any thread; the connection must not go with it there.
  xsync::Map<std::string, std::weak_ptr<Tracker>> connections_;
  std::atomic<int64_t> uploadTemp_{0}, downloadTemp_{0};
  std::atomic<int64_t> uploadBlip_{0}, downloadBlip_{0};
  std::atomic<int64_t> uploadTotal_{0}, downloadTotal_{0};
  int32_t pid_ = CurrentPid();
  std::atomic<uint64_t> memory_{0};

  static int32_t CurrentPid();
};

// The process's manager; its ticker runs from the first use.
Manager& DefaultManager();

// The manager behind constant::Statistic, for the dialers over outbounds
// (multiplex carriers, dialer proxies): their connections are listed as
// flows of their own, and what they move is not added to the manager's
// totals a second time (the flows they carry count it).
constant::StatisticPtr NewStatistic(Manager* manager);

// An outbound stream in the manager. It is the outbound connection to the
// relay (reads and writes pass through) and a Tracker to the connection
// list.
class TCPTracker;
std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
                                          constant::RulePtr rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager);

class TCPTracker final : public constant::Conn, public Tracker, public std::enable_shared_from_this<TCPTracker> {
 public:
  TCPTracker(constant::ConnPtr conn, Manager* manager, TrackerInfoPtr info, bool pushToManager);

  // net::Conn: counted, then passed on.
  net::Task<Result<size_t>> Read(net::Bytes b) override;
  net::Task<Result<size_t>> Write(net::ConstBytes b) override;
  net::Task<Result<void>> CloseWrite() override { return conn_->CloseWrite(); }
  void Close() override;
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddrString() const override { return conn_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return conn_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  // constant::Connection and Tracker.
  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  std::string ID() const override { return info_->UUID.String(); }
  TrackerInfoPtr Info() const override { return info_; }

  // The relay goes past this tracker and reports what it moves.
  bool WatchesRelay() const override { return true; }
  void OnRelayed(Moved way, uint64_t n) override;

  const constant::ConnPtr& Outbound() const { return conn_; }

 private:
  void CountUp(int64_t n);
  void CountDown(int64_t n);

  constant::ConnPtr conn_;
  Manager* manager_;
  TrackerInfoPtr info_;
  bool push_;
  std::atomic<bool> closed_{false};
};

// An outbound packet session in the manager: the tunnel's UDP road sends
// and receives through it (WriteTo counts uploads, ReadFrom and WaitReadFrom
// downloads); the other operations pass through.
class UDPTracker;
std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, constant::RulePtr rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager);

class UDPTracker final : public constant::PacketConn, public Tracker {
 public:
  UDPTracker(constant::PacketConnPtr conn, Manager* manager, TrackerInfoPtr info, bool pushToManager);

  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes b) override;
  net::Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override;
  net::Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override;
  // Leaves the manager, then closes the wrapped session; once.
  void Close() override;
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return conn_.get(); }
  constant::Task<Result<void>> ResolveUDP(constant::Context ctx, constant::MetadataPtr metadata) override {
    return conn_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

  constant::Chain Chains() const override { return conn_->Chains(); }
  constant::Chain ProviderChains() const override { return conn_->ProviderChains(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  std::string ID() const override { return info_->UUID.String(); }
  TrackerInfoPtr Info() const override { return info_; }

  const constant::PacketConnPtr& Outbound() const { return conn_; }

 private:
  void CountUp(int64_t n);
  void CountDown(int64_t n);

  constant::PacketConnPtr conn_;
  Manager* manager_;
  TrackerInfoPtr info_;
  bool push_;
  std::atomic<bool> closed_{false};
};

// The key of a dial context's value that carries one UDP flow's release
// signal (raised when the flow has finished).
using ReleaseSignal = std::shared_ptr<once::Latch>;
extern const async::ContextKey<ReleaseSignal> zarvoUDPReleaseKey;

// Waits until every signal is raised, in list order, for at most 250 ms
// for the whole call.
async::Task<void> ZarvoWaitForUDPRelease(std::vector<ReleaseSignal> signals);

}  // namespace zarvo::statistic
