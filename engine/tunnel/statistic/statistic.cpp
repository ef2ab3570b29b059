/*
 * Keeps the list of open flows and the traffic figures. NewTCPTracker and NewUDPTracker wrap an
 * outbound connection and join it to a Manager; from then on every successful read or write passes
 * through the tracker, which adds the bytes to its own TrackerInfo and, if it was made to push, to
 * the manager. A one-second tick turns the manager's running counts into the rates Now returns.
 * Close takes the tracker off the list before it closes the connection. The end of the code holds
 * the bounded wait for UDP flows to be released.
 */
#include "engine/tunnel/statistic/statistic.h"

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/async/timer_queue.h"
#include "engine/common/text/time.h"
#include "engine/common/value/json.h"
#include "engine/constant/json.h"
#include "platform/memory.h"

namespace zarvo::statistic {

// The list holds weak pointers, so being listed does not keep a tracker alive; whoever uses the
// connection owns it.
void Manager::Join(const TrackerPtr& t) { connections_.Store(t->ID(), t); }

void Manager::Leave(const Tracker& t) { connections_.LoadAndDelete(t.ID()); }

TrackerPtr Manager::Get(const std::string& id) {
  auto v = connections_.Load(id);
  // Null means either an unknown id or a tracker that is already gone.
  return v ? v->lock() : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& visit) {
  connections_.Range([&](const std::string&, const std::weak_ptr<Tracker>& w) {
    // The locked pointer keeps the tracker alive during the visit. An entry whose tracker is gone
    // is skipped and the walk goes on.
    auto t = w.lock();
    return t ? visit(t) : true;
  });
}

// Counts entries, including any whose tracker is gone, so it can exceed the number of trackers
// Range visits.
int64_t Manager::Size() { return connections_.Size(); }

// Each byte goes into two counters: the temporary one is emptied by every Tick, the total only
// grows. Relaxed order is enough because no other data is published through these counters.
void Manager::PushUploaded(int64_t n) {
  uploadTemp_.fetch_add(n, std::memory_order_relaxed);
  uploadTotal_.fetch_add(n, std::memory_order_relaxed);
}

void Manager::PushDownloaded(int64_t n) {
  downloadTemp_.fetch_add(n, std::memory_order_relaxed);
  downloadTotal_.fetch_add(n, std::memory_order_relaxed);
}

std::pair<int64_t, int64_t> Manager::Total() const {
  // Two separate loads, so under traffic the pair is not one exact moment.
  return {uploadTotal_.load(std::memory_order_relaxed), downloadTotal_.load(std::memory_order_relaxed)};
}

std::pair<int64_t, int64_t> Manager::Now() const {
  return {uploadBlip_.load(std::memory_order_relaxed), downloadBlip_.load(std::memory_order_relaxed)};
}

// The exchange reads and clears in one step, so bytes added at the same time land in this second
// or the next and are never lost. If 3000 bytes were uploaded since the last tick, Now reports
// 3000 until the next tick.
void Manager::Tick() {
  uploadBlip_.store(uploadTemp_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  downloadBlip_.store(downloadTemp_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

namespace {

// Each tick schedules the next one a whole second after its own due time,
// so the figures do not drift however late a callback runs.
void ScheduleTick(Manager* m, async::TimerQueue::TimePoint at) {
  // The callback holds a plain pointer and always schedules a successor, so the manager must never
  // be destroyed once ticking has begun. A tick due at 10.0 s that runs at 10.3 s still sets the
  // next one for 11.0 s.
  async::TimerQueue::Default().Schedule(at, [m, at] {
    m->Tick();
    ScheduleTick(m, at + std::chrono::seconds(1));
  });
}

}  // namespace

// Call it once per manager: a second chain of ticks would empty the same counters in between, and
// the rates would no longer cover a whole second.
void Manager::StartTicker() { ScheduleTick(this, std::chrono::steady_clock::now() + std::chrono::seconds(1)); }

int32_t Manager::CurrentPid() { return platform::CurrentPid(); }

uint64_t Manager::Memory() {
  // When the platform gives no figure, the last one read is returned.
  if (auto m = platform::GetMemoryInfo(pid_)) memory_.store(m->RSS, std::memory_order_relaxed);
  return memory_.load(std::memory_order_relaxed);
}

Manager& DefaultManager() {
  // The static initializer runs once even when several threads arrive together, so only one ticker
  // starts. The object is never deleted, as its ticks keep pointing at it.
  static Manager* m = [] {
    auto* made = new Manager();
    made->StartTicker();
    return made;
  }();
  return *m;
}

value::Value ToValue(const TrackerInfo& info) {
  auto names = [](const constant::Chain& c) {
    value::Sequence out;
    out.reserve(c.size());
    for (const auto& n : c) out.emplace_back(n);
    return value::Value(std::move(out));
  };
  value::Mapping m;
  // Appends without looking for an equal key, so the keys below must all differ.
  auto put = [&m](const char* key, value::Value v) { m.entries().push_back({value::Value(key), std::move(v)}); };
  put("id", info.UUID.String());
  put("metadata", info.Metadata ? constant::ToValue(*info.Metadata) : value::Value(nullptr));
  put("upload", value::Value(info.UploadTotal.load(std::memory_order_relaxed)));
  put("download", value::Value(info.DownloadTotal.load(std::memory_order_relaxed)));
  put("start", text::FormatRFC3339Nano(text::Time::FromSys(info.Start)));
  put("chains", names(info.Chain));
  put("providerChains", names(info.ProviderChain));
  put("rule", info.Rule);
  put("rulePayload", info.RulePayload);
  return m;
}

std::string MarshalJSON(const TrackerInfo& info) {
  // Texts, numbers and lists of texts only: the writer cannot refuse them.
  return *value::ToJSON(ToValue(info));
}

namespace {

// The record of a new tracker (its connection's destination into the
// metadata, chains as they are now, the rule), with the initial counts
// pushed to the manager when asked.
TrackerInfoPtr NewInfo(const constant::Connection& conn, Manager* manager, constant::MetadataPtr metadata,
                       const constant::RulePtr& rule, int64_t uploadTotal, int64_t downloadTotal,
                       bool pushToManager) {
  // The metadata is shared with the caller, who sees this change as well.
  metadata->RemoteDst = conn.RemoteDestination();
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = utils::NewUUIDV4();
  info->Metadata = std::move(metadata);
  info->UploadTotal.store(uploadTotal);
  info->DownloadTotal.store(downloadTotal);
  info->Start = std::chrono::system_clock::now();
  info->Chain = conn.Chains();
  info->ProviderChain = conn.ProviderChains();
  if (pushToManager) {
    // With pushToManager false the manager's counters are not touched, whatever the initial counts
    // are.
    if (uploadTotal > 0) manager->PushUploaded(uploadTotal);
    if (downloadTotal > 0) manager->PushDownloaded(downloadTotal);
  }
  // Without a rule both texts stay empty, as for a flow sent through a fixed proxy.
  if (rule) {
    info->Rule = std::string(constant::String(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  return info;
}

// Bytes to a tracker's totals and, when it pushes, to the manager's.
void AddUp(TrackerInfo& info, Manager* manager, bool push, int64_t n) {
  // Skips empty transfers and keeps a negative count from lowering the totals. With n = 1200 the
  // tracker's total grows by 1200, and the manager's only when push is set.
  if (n <= 0) return;
  info.UploadTotal.fetch_add(n, std::memory_order_relaxed);
  if (push) manager->PushUploaded(n);
}

void AddDown(TrackerInfo& info, Manager* manager, bool push, int64_t n) {
  if (n <= 0) return;
  info.DownloadTotal.fetch_add(n, std::memory_order_relaxed);
  if (push) manager->PushDownloaded(n);
}

}  // namespace

std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager* manager,
                                          constant::MetadataPtr metadata, constant::RulePtr rule,
                                          int64_t uploadTotal, int64_t downloadTotal, bool pushToManager) {
  // The record must be made first: it reads the destination and chains from the connection, which
  // the next line moves into the tracker.
  auto info = NewInfo(*conn, manager, std::move(metadata), rule, uploadTotal, downloadTotal, pushToManager);
  auto t = std::make_shared<UDPTracker>(std::move(conn), manager, std::move(info), pushToManager);
  // Joined last, so a walk over the list only meets fully built trackers.
  manager->Join(t);
  return t;
}

UDPTracker::UDPTracker(constant::PacketConnPtr conn, Manager* manager, TrackerInfoPtr info, bool pushToManager)
    : conn_(std::move(conn)), manager_(manager), info_(std::move(info)), push_(pushToManager) {}

void UDPTracker::CountUp(int64_t n) { AddUp(*info_, manager_, push_, n); }

void UDPTracker::CountDown(int64_t n) { AddDown(*info_, manager_, push_, n); }

net::Task<Result<net::Datagram>> UDPTracker::ReadFrom(net::Bytes b) {
  auto d = co_await conn_->ReadFrom(b);
  // Counts what arrived, not the buffer's size: a 120-byte datagram read into 512 bytes adds 120.
  // A failed read adds nothing.
  if (d) CountDown(static_cast<int64_t>(d->size));
  co_return d;
}

net::Task<Result<net::packet::PooledDatagram>> UDPTracker::WaitReadFrom() {
  auto d = co_await conn_->WaitReadFrom();
  if (d) CountDown(static_cast<int64_t>(d->data.size()));
  co_return d;
}

net::Task<Result<size_t>> UDPTracker::WriteTo(net::ConstBytes b, netip::Destination to) {
  auto n = co_await conn_->WriteTo(b, std::move(to));
  if (n) CountUp(static_cast<int64_t>(*n));
  co_return n;
}

void UDPTracker::Close() {
  // The exchange returns the earlier value, so of two closes at the same time only one goes past
  // this line.
  if (closed_.exchange(true)) return;
  // Off the list before the connection closes, so a walk that starts afterwards no longer meets
  // this flow.
  manager_->Leave(*this);
  conn_->Close();
}

std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager* manager, constant::MetadataPtr metadata,
                                          constant::RulePtr rule, int64_t uploadTotal, int64_t downloadTotal,
                                          bool pushToManager) {
  auto info = NewInfo(*conn, manager, std::move(metadata), rule, uploadTotal, downloadTotal, pushToManager);
  auto t = std::make_shared<TCPTracker>(std::move(conn), manager, std::move(info), pushToManager);
  manager->Join(t);
  return t;
}

TCPTracker::TCPTracker(constant::ConnPtr conn, Manager* manager, TrackerInfoPtr info, bool pushToManager)
    : conn_(std::move(conn)), manager_(manager), info_(std::move(info)), push_(pushToManager) {}

void TCPTracker::CountUp(int64_t n) { AddUp(*info_, manager_, push_, n); }

void TCPTracker::CountDown(int64_t n) { AddDown(*info_, manager_, push_, n); }

// Takes byte counts reported from outside Read and Write. The same bytes must not pass through
// those methods too, or they would be counted twice. Bytes read from the outbound count as
// download, all others as upload.
void TCPTracker::OnRelayed(Moved way, uint64_t n) {
  if (way == Moved::kRead)
    CountDown(static_cast<int64_t>(n));
  else
    CountUp(static_cast<int64_t>(n));
}

net::Task<Result<size_t>> TCPTracker::Read(net::Bytes b) {
  auto n = co_await conn_->Read(b);
  if (n) CountDown(static_cast<int64_t>(*n));
  co_return n;
}

net::Task<Result<size_t>> TCPTracker::Write(net::ConstBytes b) {
  auto n = co_await conn_->Write(b);
  if (n) CountUp(static_cast<int64_t>(*n));
  co_return n;
}

// Once: a second close neither leaves again nor closes the outbound again.
void TCPTracker::Close() {
  if (closed_.exchange(true)) return;
  manager_->Leave(*this);
  conn_->Close();
}

namespace {

// Lets code that knows only the Statistic interface have its connections listed. The manager is
// held as a plain pointer and must outlive this object.
class ManagerStatistic final : public constant::Statistic {
 public:
  explicit ManagerStatistic(Manager* manager) : manager_(manager) {}
  net::ConnPtr NewTCPTracker(net::ConnPtr conn, constant::MetadataPtr metadata) override {
    // Outbounds hand out engine connections; any other stream goes untracked.
    auto c = std::dynamic_pointer_cast<constant::Conn>(conn);
    if (!c) return conn;
    // No rule is passed, so the record's rule texts stay empty, and the bytes are not added to the
    // manager's totals.
    return statistic::NewTCPTracker(std::move(c), manager_, std::move(metadata), nullptr, 0, 0, false);
  }
  constant::PacketConnPtr NewUDPTracker(constant::PacketConnPtr conn,
                                        constant::MetadataPtr metadata) override {
    return statistic::NewUDPTracker(std::move(conn), manager_, std::move(metadata), nullptr, 0, 0, false);
  }

 private:
  Manager* manager_;
};

}  // namespace

constant::StatisticPtr NewStatistic(Manager* manager) { return std::make_shared<ManagerStatistic>(manager); }

const async::ContextKey<ReleaseSignal> zarvoUDPReleaseKey{"zarvo udp release"};

namespace {

// Waits for the signals in list order until the time limit cancels it.
async::Task<Result<void>> WaitReleased(std::vector<ReleaseSignal> signals) {
  // Waiting one after another takes no longer than the slowest signal: if they fire after 40, 10
  // and 90 ms, the second is already released when its turn comes and the loop ends at about 90
  // ms.
  for (const auto& s : signals) {
    if (!s || s->Released()) continue;
    auto released = s->AsyncWait();
    co_await std::move(released);
    // A cancelled wait also returns here. Without this check the loop would go on to wait for the
    // next signal after the limit had passed.
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) break;
  }
  co_return Result<void>{};
}

}  // namespace

async::Task<void> ZarvoWaitForUDPRelease(std::vector<ReleaseSignal> signals) {
  // A mode switch that retired no UDP flow returns without starting a timer. Otherwise the result
  // is dropped below, so the caller cannot tell a full release from an expired limit.
  if (signals.empty()) co_return;
  // One limit for the whole list, not one per signal.
  auto all = WaitReleased(std::move(signals));
  (void)co_await async::Timeout(std::chrono::milliseconds(250), std::move(all));
}

}  // namespace zarvo::statistic
