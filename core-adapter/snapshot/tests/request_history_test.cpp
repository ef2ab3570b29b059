// The recent-request history: order, bound, one entry per flow, live
// records, and when the log's new-flow lines lead to scans.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core-adapter/snapshot/connection_page.h"
#include "core-adapter/snapshot/request_history.h"
#include "core-adapter/snapshot/snapshot_running.h"
#include "core-adapter/snapshot/tests/flows.h"

namespace zarvo::coreadapter::snapshot {
namespace {

using namespace std::chrono;
using testutil::FlowInfo;
using testutil::Join;

const auto kT0 = system_clock::time_point(seconds(1'800'000'000));

std::vector<std::string> Ids(const RequestHistory& h) {
  std::vector<std::string> out;
  for (const auto& r : h.records()) out.push_back(r.id.substr(28));
  return out;
}

TEST(RequestHistory, NewestFirstTiesByGreaterIdFirst) {
  RequestHistory h;
  h.observe(FlowInfo(0x10, kT0 + milliseconds(5)));
  h.observe(FlowInfo(0x02, kT0));
  h.observe(FlowInfo(0x30, kT0 + milliseconds(5)));  // same start: greater id first
  h.observe(FlowInfo(0x20, kT0 + milliseconds(9)));
  h.observe(FlowInfo(0x01, kT0));
  EXPECT_EQ(Ids(h), (std::vector<std::string>{"00000020", "00000030", "00000010", "00000002", "00000001"}));
  EXPECT_TRUE(newerRequest(*FlowInfo(2, kT0), *FlowInfo(1, kT0)));
  EXPECT_FALSE(newerRequest(*FlowInfo(1, kT0), *FlowInfo(1, kT0)));
}

TEST(RequestHistory, OneEntryPerFlowWhoeverObservesIt) {
  // A scan, a snapshot and a close all offer the same live flow.
  statistic::Manager m;
  auto flow = Join(m, 7, kT0, constant::NetWork::TCP);
  RequestHistory h;
  h.scan(m);
  RecordCounts counts;
  connectionRecords(m, &counts, &h);
  h.observe(flow->Info());
  h.observer()(flow->Info());
  EXPECT_EQ(h.size(), 1u);

  // Missing records and records without metadata are passed over.
  h.observe(nullptr);
  auto bare = FlowInfo(8, kT0);
  bare->Metadata = nullptr;
  h.observe(bare);
  EXPECT_EQ(h.size(), 1u);
}

TEST(RequestHistory, KeepsTheLiveRecordsCountersAndAll) {
  statistic::Manager m;
  auto flow = Join(m, 1, kT0, constant::NetWork::TCP);
  RequestHistory h;
  h.scan(m);
  flow->Info()->UploadTotal += 1000;
  flow->Info()->DownloadTotal += 5;
  flow->Close();  // ended: the final counts stay
  auto rows = h.records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].upload, 1000);
  EXPECT_EQ(rows[0].download, 5);
}

TEST(RequestHistory, FullHistoryKeepsTheNewest500) {
  RequestHistory h;
  for (uint32_t i = 0; i < 500; ++i) h.observe(FlowInfo(1000 + i, kT0 + milliseconds(i)));
  ASSERT_EQ(h.size(), 500u);
  EXPECT_EQ(h.trackers().back()->Start, kT0);

  // Older than the oldest kept, or tied with it at a smaller id: not added.
  h.observe(FlowInfo(1, kT0 - milliseconds(1)));
  h.observe(FlowInfo(999, kT0));
  EXPECT_EQ(h.size(), 500u);
  EXPECT_EQ(h.trackers().back()->Start, kT0);

  // A newer flow drops the oldest; the dropped id may come back later.
  h.observe(FlowInfo(5000, kT0 + seconds(1)));
  EXPECT_EQ(h.size(), 500u);
  EXPECT_EQ(h.trackers().front()->UUID, FlowInfo(5000, kT0)->UUID);
  EXPECT_EQ(h.trackers().back()->Start, kT0 + milliseconds(1));
  h.observe(FlowInfo(1000, kT0 + seconds(2)));
  EXPECT_EQ(h.trackers().front()->UUID, FlowInfo(1000, kT0)->UUID);
  EXPECT_EQ(h.size(), 500u);

  // A late flow takes its place by start time.
  h.observe(FlowInfo(6000, kT0 + milliseconds(250) + microseconds(500)));
  auto kept = h.trackers();
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_TRUE(newerRequest(*kept[i - 1], *kept[i])) << i;
}

// The scan timing of the log's trigger, on a manual clock.
TEST(RequestHistory, ScansAreSpacedFromTheEndOfTheLast) {
  using Clock = RequestHistory::Clock;
  RequestHistory h;
  const Clock::time_point t0 = Clock::time_point(hours(1));  // long after the zero "last scan"
  // Ten lines within 5 ms after a quiet period: one scan, 10 ms after the
  // first line.
  auto first = h.queueScan(t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, milliseconds(10));
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(h.queueScan(t0 + microseconds(500 * i)));
  h.scanFinished(t0 + milliseconds(11));
  // A line 100 ms after that end: the next scan 250 ms after the end.
  auto second = h.queueScan(t0 + milliseconds(111));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, milliseconds(150));
  h.scanFinished(t0 + milliseconds(261));
  // Late enough: the floor of 10 ms again (also for 249 ms after an end).
  for (auto [after, want] :
       {std::pair{milliseconds(1000), milliseconds(10)}, std::pair{milliseconds(241), milliseconds(10)},
        std::pair{milliseconds(239), milliseconds(11)}}) {
    auto d = h.queueScan(t0 + milliseconds(261) + after);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, want) << after.count();
    h.scanFinished(t0 + milliseconds(261));
  }
}

TEST(RequestHistory, AScanOfAReplacedTargetOnlyEndsTheScan) {
  using Clock = RequestHistory::Clock;
  statistic::Manager m;
  auto flow = Join(m, 1, kT0, constant::NetWork::TCP);
  auto h = std::make_shared<RequestHistory>();
  Clock::time_point now = Clock::time_point(hours(1));
  std::vector<std::pair<Clock::duration, std::function<void()>>> timers;
  ScanTimer timer = [&](Clock::duration d, std::function<void()> fire) {
    timers.emplace_back(d, std::move(fire));
  };
  auto clock = [&] { return now; };
  bool target = false;

  scheduleRequestScan(
      h, m, [&] { return target; }, timer, clock);
  scheduleRequestScan(
      h, m, [&] { return target; }, timer, clock);  // folded
  ASSERT_EQ(timers.size(), 1u);
  now += milliseconds(10);
  timers[0].second();
  EXPECT_EQ(h->size(), 0u);  // no longer the target: nothing walked

  // The scan still ended: the next trigger queues one, 250 ms after it.
  now += milliseconds(50);
  target = true;
  scheduleRequestScan(
      h, m, [&] { return target; }, timer, clock);
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_EQ(timers[1].first, milliseconds(200));
  timers[1].second();
  EXPECT_EQ(h->size(), 1u);
}

// Scans, snapshots and pages over one history while flows open, close and
// expire on other threads (run under ThreadSanitizer too).
TEST(RequestHistory, ObserveAndPageWhileFlowsComeAndGo) {
  statistic::Manager m;
  auto h = std::make_shared<RequestHistory>();
  std::vector<std::shared_ptr<testutil::FakeTracker>> stay;
  for (uint32_t i = 0; i < 100; ++i)
    stay.push_back(Join(m, i, kT0 + milliseconds(i), constant::NetWork::TCP));
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (uint32_t i = 0; i < 3000; ++i) {
      auto t = Join(m, 1000 + i, kT0 + seconds(1) + milliseconds(i), constant::NetWork::UDP);
      t->Info()->UploadTotal += i;
      if (i % 2) t->Close();
    }
    done = true;
  });
  std::thread scanner([&] {
    while (!done.load()) h->scan(m);
  });
  ConnectionQuery q{"closed", "", "traffic", true, 0};
  ConnectionQuery active{"active", "EXAMPLE.com", "time", false, 0};
  int rounds = 0;
  while (!done.load() || rounds < 5) {
    ++rounds;
    RecordCounts counts;
    connectionRecords(m, &counts, h.get());
    auto closed = connectionPage(q, &m, h->trackers());
    EXPECT_LE(closed.closed, static_cast<int64_t>(RequestHistory::kLimit));
    EXPECT_LE(closed.rows.size(), 100u);
    auto live = connectionPage(active, &m, h->trackers());
    EXPECT_GE(live.active, 100);
    EXPECT_EQ(live.matched, live.active);
  }
  churn.join();
  scanner.join();
  EXPECT_LE(h->size(), RequestHistory::kLimit);
  auto page = connectionPage(ConnectionQuery{"active", "", "time", false, 0}, &m, h->trackers());
  EXPECT_EQ(page.active, 100);
}

}  // namespace
}  // namespace zarvo::coreadapter::snapshot
