// Connection reuse: XHTTP connections share pooled HTTP transports within
// drawn limits.
#include "engine/transport/xhttp/xhttp.h"

namespace zarvo::xhttp {

class ReuseEntry {
 public:
  http::RoundTripperPtr transport;
  std::atomic<int32_t> openUsage{0}, leftRequests{0}, reuseCount{0};
  int32_t maxReuseTimes = 0;
  std::optional<Clock::time_point> unreusableAt;
  std::atomic<bool> closed{false};
  NowFunc now;

  void CloseOnce() {
    if (closed.exchange(true)) return;
    httputils::CloseTransport(transport.get());
  }
  void Release() {
    int32_t left = openUsage.fetch_sub(1) - 1;
    if (left < 0) {
      openUsage.store(0);
      left = 0;
    }
    if (left > 0) return;
    if (leftRequests.load() <= 0 || (maxReuseTimes > 0 && reuseCount.load() >= maxReuseTimes) ||
        (unreusableAt && now() > *unreusableAt))
      CloseOnce();
  }
};

namespace {

class Lease final : public http::RoundTripper {
 public:
  explicit Lease(std::shared_ptr<ReuseEntry> e) : e_(std::move(e)) {}
  ~Lease() override { Close(); }
  Task<Result<http::RTResponse>> RoundTrip(http::RTRequest req) override {
    return e_->transport->RoundTrip(std::move(req));
  }
  void CloseIdleConnections() override {}
  Result<void> Close() override {
    if (!removed_.exchange(true)) e_->Release();
    return {};
  }

 private:
  std::shared_ptr<ReuseEntry> e_;
  std::atomic<bool> removed_{false};
};

int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

}  // namespace

Result<std::shared_ptr<ReuseManager>> ReuseManager::New(const ReuseConfig* cfg, TransportMaker maker,
                                                        NowFunc now) {
  if (!cfg) return std::shared_ptr<ReuseManager>();
  auto m = ResolveManagerConfig(cfg);
  if (!m) return Fail(m.error());
  auto e = ResolveEntryConfig(cfg);
  if (!e) return Fail(e.error());
  auto out = std::shared_ptr<ReuseManager>(new ReuseManager());
  out->maxConcurrency_ = m->MaxConcurrency.Rand();
  out->maxConnections_ = m->MaxConnections.Rand();
  out->entry_ = *e;
  out->maker_ = std::move(maker);
  out->now_ = now ? std::move(now) : NowFunc([] { return Clock::now(); });
  return out;
}

void ReuseManager::CleanupLocked(Clock::time_point now) {
  std::vector<std::shared_ptr<ReuseEntry>> keep;
  for (auto& e : entries_) {
    if (e->closed.load()) continue;
    if (e->openUsage.load() == 0 &&
        (e->leftRequests.load() <= 0 || (e->unreusableAt && now > *e->unreusableAt))) {
      e->CloseOnce();
      continue;
    }
    keep.push_back(e);
  }
  entries_.swap(keep);
}

std::shared_ptr<ReuseEntry> ReuseManager::PickLocked() {
  std::shared_ptr<ReuseEntry> best;
  for (auto& e : entries_) {
    if (e->closed.load() || e->leftRequests.load() <= 0) continue;
    if (e->maxReuseTimes > 0 && e->reuseCount.load() >= e->maxReuseTimes) continue;
    if (maxConcurrency_ > 0 && e->openUsage.load() >= maxConcurrency_) continue;
    if (!best || e->openUsage.load() < best->openUsage.load()) best = e;
  }
  return best;
}

http::RoundTripperPtr ReuseManager::GetTransport() {
  auto now = now_();
  std::lock_guard lk(mu_);
  CleanupLocked(now);
  std::shared_ptr<ReuseEntry> e;
  if (!entries_.empty() &&
      (maxConnections_ <= 0 || static_cast<int64_t>(entries_.size()) >= maxConnections_)) {
    e = PickLocked();
    if (e) e->reuseCount.fetch_add(1);
  }
  if (!e) {
    e = std::make_shared<ReuseEntry>();
    e->transport = maker_();
    e->now = now_;
    e->leftRequests =
        entry_.HMaxRequestTimes.Max > 0 ? Clamp32(entry_.HMaxRequestTimes.Rand()) : (1 << 30) - 1;
    if (entry_.HMaxReusableSecs.Max > 0)
      e->unreusableAt = now + std::chrono::seconds(entry_.HMaxReusableSecs.Rand());
    if (entry_.CMaxReuseTimes.Max > 0) e->maxReuseTimes = Clamp32(entry_.CMaxReuseTimes.Rand());
    entries_.push_back(e);
  }
  e->openUsage.fetch_add(1);
  if (e->leftRequests.load() > 0) e->leftRequests.fetch_sub(1);
  return std::make_shared<Lease>(e);
}

void ReuseManager::Close() {
  std::lock_guard lk(mu_);
  for (auto& e : entries_) e->CloseOnce();
  entries_.clear();
}

size_t ReuseManager::Entries() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace zarvo::xhttp
