/*
 * Keeps a bounded, newest-first list of flows and decides when the manager is walked to add to it.
 * A trigger goes through queueScan, which allows one pending scan; the timer's callback then
 * observes the live flows and calls scanFinished. That call must follow each granted delay, or no
 * later scan can be queued. One mutex guards the list, the id set and the scan state.
 */
#include "core-adapter/snapshot/request_history.h"

#include <algorithm>

#include "engine/tunnel/statistic/statistic.h"

namespace zarvo::coreadapter::snapshot {

bool newerRequest(const statistic::TrackerInfo& a, const statistic::TrackerInfo& b) {
  if (a.Start != b.Start) return a.Start > b.Start;
  return a.UUID.bytes > b.UUID.bytes;
}

void RequestHistory::observe(const statistic::TrackerInfoPtr& info) {
  if (!info || !info->Metadata) return;
  std::lock_guard lk(mu_);
  // Checked before making room, or a flow seen again could push out the oldest entry.
  if (seen_.contains(info->UUID.bytes)) return;
  if (newest_.size() >= kLimit) {
    if (!newerRequest(*info, *newest_.back())) return;
    // The id is read through back(), so it has to leave seen_ before pop_back drops the entry.
    seen_.erase(newest_.back()->UUID.bytes);
    newest_.pop_back();
  }
  // Entries before the place are newer than the record or tie with it.
  auto at = std::partition_point(newest_.begin(), newest_.end(), [&](const statistic::TrackerInfoPtr& e) {
    return !newerRequest(*info, *e);
  });
  newest_.insert(at, info);
  seen_.insert(info->UUID.bytes);
}

std::vector<statistic::TrackerInfoPtr> RequestHistory::trackers() const {
  std::lock_guard lk(mu_);
  return newest_;
}

std::vector<ConnectionRecord> RequestHistory::records() const {
  std::vector<ConnectionRecord> out;
  // Works on a copy of the list, so the lock is not held while records are built.
  const auto entries = trackers();
  out.reserve(entries.size());
  for (const auto& info : entries) out.push_back(connectionRecord(*info));
  return out;
}

size_t RequestHistory::size() const {
  std::lock_guard lk(mu_);
  return newest_.size();
}

std::optional<RequestHistory::Clock::duration> RequestHistory::queueScan(Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (queued_) return std::nullopt;
  queued_ = true;
  // A scan that ended 100 ms ago gives 150 ms; one that ended 245 ms ago gives 5 ms, which is
  // raised to 10.
  Clock::duration delay = last_scan_ + kScanSpacing - now;
  if (delay <= kMinScanDelay) delay = kMinScanDelay;
  return delay;
}

void RequestHistory::scanFinished(Clock::time_point now) {
  std::lock_guard lk(mu_);
  last_scan_ = now;
  queued_ = false;
}

void RequestHistory::scan(statistic::Manager& manager) {
  manager.Range([this](const statistic::TrackerPtr& t) {
    if (t) observe(t->Info());
    return true;
  });
}

void scheduleRequestScan(const std::shared_ptr<RequestHistory>& history, statistic::Manager& manager,
                         std::function<bool()> stillTarget, const ScanTimer& timer,
                         const std::function<RequestHistory::Clock::time_point()>& now) {
  auto delay = history->queueScan(now());
  if (!delay) return;
  try {
    // The callback shares ownership of history but holds only a plain pointer to manager, which
    // has to outlive the timer.
    timer(*delay, [history, manager = &manager, stillTarget = std::move(stillTarget), now] {
      if (stillTarget()) history->scan(*manager);
      history->scanFinished(now());
    });
  } catch (...) {
    // No scan is coming: a later trigger may queue one.
    history->scanFinished(now());
    throw;
  }
}

}  // namespace zarvo::coreadapter::snapshot
