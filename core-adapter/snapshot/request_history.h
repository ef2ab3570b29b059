// The recent-request history: the 500 newest flows the core has seen, live
// or ended. Its entries are the engine's own tracker records, so their byte
// counters keep growing while a flow lives. It outlives engine stops and
// starts; entries leave only when newer flows push them out.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core-adapter/snapshot/snapshot.h"

namespace zarvo::coreadapter::snapshot {

// What the route-mode switch (and anyone else retiring flows) reports each
// flow to before closing it.
using TrackerObserver = std::function<void(const statistic::TrackerInfoPtr&)>;

// a is newer than b: it started later, or at the same moment with the
// greater id (compared as 16 bytes).
bool newerRequest(const statistic::TrackerInfo& a, const statistic::TrackerInfo& b);

class RequestHistory {
 public:
  static constexpr size_t kLimit = 500;
  // Scans are at least this far apart, measured from the end of the last.
  static constexpr std::chrono::milliseconds kScanSpacing{250};
  static constexpr std::chrono::milliseconds kMinScanDelay{10};
  using Clock = std::chrono::steady_clock;

  // Keeps the flow unless it is held already, lacks metadata, or the
  // history is full of newer flows.
  void observe(const statistic::TrackerInfoPtr& info);
  // observe bound to this history, for the route-mode switch. The history
  // must outlive the calls.
  TrackerObserver observer() {
    return [this](const statistic::TrackerInfoPtr& info) { observe(info); };
  }

  // The entries, newest first.
  std::vector<statistic::TrackerInfoPtr> trackers() const;
  std::vector<ConnectionRecord> records() const;
  size_t size() const;

  // A trigger at `now`: the delay after which to scan, or nothing when a
  // scan is queued already (later triggers fold into it).
  std::optional<Clock::duration> queueScan(Clock::time_point now);
  // The queued scan ended at `now` (whether or not it walked the flows).
  void scanFinished(Clock::time_point now);
  // Observes every live flow of manager; the walk holds the history's lock
  // only for one record at a time.
  void scan(statistic::Manager& manager);

 private:
  mutable std::mutex mu_;
  std::vector<statistic::TrackerInfoPtr> newest_;  // newest first
  std::set<std::array<uint8_t, 16>> seen_;
  bool queued_ = false;
  Clock::time_point last_scan_{};
};

// Runs fire after delay (on a timer of the caller's choice).
using ScanTimer = std::function<void(RequestHistory::Clock::duration delay, std::function<void()> fire)>;

// One trigger of a scan (an info line of a new TCP or UDP flow): unless a
// scan is queued already, one is started on timer after the history's
// delay. When it fires, the live flows of manager are observed if
// stillTarget() holds (the core object still receives the engine's log);
// either way the scan ends at now().
void scheduleRequestScan(const std::shared_ptr<RequestHistory>& history, statistic::Manager& manager,
                         std::function<bool()> stillTarget, const ScanTimer& timer,
                         const std::function<RequestHistory::Clock::time_point()>& now);

}  // namespace zarvo::coreadapter::snapshot
