/*
 * Checks the traffic counters from sample to stored history. Samples become per-day amounts in a
 * TrafficRecorder, updateTraffic merges those pending amounts into a JSON file under a temporary
 * folder, and the request decoders limit what may be asked of it. Dates are fixed around
 * 2025-03-10 in one shared zone, so the expected days do not depend on the machine's clock. The
 * sampler test runs its task on another thread, with a clock moved by hand and a stop signal that
 * has to be closed before the thread is joined.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/tests/settings_fixture.h"
#include "core-adapter/system/traffic.h"
#include "core-adapter/system/traffic_sampler.h"

namespace zarvo::coreadapter::system {
namespace {

using coreadapter::testing::Outcome;
using coreadapter::testing::ReadFile;
using coreadapter::testing::TempDir;
using coreadapter::testing::WriteFile;

// One zone object: samples compare zones by identity.
const text::Location& Shanghai() {
  static const text::Location zone = text::Location::Fixed("CST", 8 * 3600);
  return zone;
}

text::Time At(int y, int mo, int d, int h, int mi, int s) {
  return text::Time::Date(y, mo, d, h, mi, s, 0, Shanghai());
}

TEST(Traffic, SamplesNearMidnightGoToTheDayThatEnded) {
  const text::Time before = At(2025, 3, 9, 23, 59, 50);
  const text::Time midnight = NextMidnight(before);
  EXPECT_EQ(text::FormatRFC3339Nano(midnight), "2025-03-10T00:00:00+08:00");
  struct Case {
    text::Time now, previous;
    std::string day;
  };
  // At 00:00:05 the sample is 5 s past midnight, inside the 15 s window, so its traffic counts for
  // 2025-03-09; at 00:00:20 the window is over and it belongs to 2025-03-10.
  const Case cases[] = {
      {At(2025, 3, 10, 0, 0, 5), before, "2025-03-09"},
      {At(2025, 3, 10, 0, 0, 20), before, "2025-03-10"},
      // The previous sample already past midnight.
      {At(2025, 3, 10, 0, 0, 5), At(2025, 3, 10, 0, 0, 1), "2025-03-10"},
      // Another zone than the previous sample's (the same offset).
      {At(2025, 3, 10, 0, 0, 5).In(text::Location::Fixed("X", 8 * 3600)), before, "2025-03-10"},
  };
  for (const auto& c : cases) {
    TrafficRecorder rec;
    rec.sample("p", c.previous, 100, 100);
    // A new recorder starts from zero, so the first sample leaves 100/100 pending. Dropping that
    // leaves the second one's growth alone: 150 - 100 = 50 up and 130 - 100 = 30 down.
    rec.pending.clear();
    rec.sample("p", trafficSampleTime(c.now, c.previous, midnight), 150, 130);
    ASSERT_EQ(rec.pending["p"].size(), 1u) << c.day;
    EXPECT_EQ(rec.pending["p"].begin()->first, c.day);
    EXPECT_EQ(rec.pending["p"].begin()->second, (TrafficAmount{50, 30}));
  }
  // Counters that went backwards add nothing, and the baseline moves on.
  TrafficRecorder rec;
  rec.last = {100, 100};
  rec.sample("p", before, 50, 120);
  EXPECT_EQ(rec.pending["p"]["2025-03-09"], (TrafficAmount{0, 20}));
  // An id of 129 bytes is over the limit of 128: nothing is stored for it, yet last moves to
  // 500/500, so these bytes are not charged to the next valid profile.
  rec.sample(std::string(129, 'x'), before, 500, 500);
  EXPECT_EQ(rec.last, (TrafficAmount{500, 500}));
  EXPECT_EQ(rec.pending.size(), 1u);
}

TEST(Traffic, StoreRetentionClearAndRows) {
  TempDir dir;
  const std::string file = dir.file("traffic-history.json");
  const text::Time now = At(2025, 3, 10, 12, 0, 0);
  TrafficHistory pending;
  // A missing file is an empty store with retention 180; nothing to save.
  auto r = updateTraffic(dir.path(), now, pending, {"a"}, false, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(TrafficResultJSON(*r), R"({"retentionDays":180,"today":"2025-03-10","rows":[]})");
  EXPECT_FALSE(std::filesystem::exists(file));

  pending["a"]["2025-03-03"] = {1, 2};
  pending["a"]["2025-03-04"] = {3, 4};
  pending["a"]["2025-03-10"] = {5, 6};
  pending["b"]["2025-03-10"] = {10, 20};
  pending["c"]["2024-09-01"] = {7, 7};  // older than 179 days: dropped
  // The repeated id a counts once: 5 + 10 = 15 up and 6 + 20 = 26 down on 2025-03-10. Profile c
  // never reaches the file because its one day lies before 2024-09-12, which is 179 days back.
  r = updateTraffic(dir.path(), now, pending, {"a", "b", "a"}, false, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(
      TrafficResultJSON(*r),
      R"({"retentionDays":180,"today":"2025-03-10","rows":[{"date":"2025-03-10","upload":15,"download":26},)"
      R"({"date":"2025-03-04","upload":3,"download":4},{"date":"2025-03-03","upload":1,"download":2}]})");
  EXPECT_EQ(ReadFile(file),
            R"({"retentionDays":180,"profiles":{"a":{"2025-03-03":{"upload":1,"download":2},)"
            R"("2025-03-04":{"upload":3,"download":4},"2025-03-10":{"upload":5,"download":6}},)"
            R"("b":{"2025-03-10":{"upload":10,"download":20}}}})"
            "\n");

  // Retention 7 on 2025-03-10 keeps 2025-03-04 onwards, saved at once.
  r = updateTraffic(dir.path(), now, pending, {"a"}, false, 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RetentionDays, 7);
  EXPECT_EQ(r->Rows.size(), 2u);
  EXPECT_EQ(ReadFile(file).find("2025-03-03"), std::string::npos);

  // Rows are built after the clearing, so the cleared profile gives none; a stays in the file.
  r = updateTraffic(dir.path(), now, pending, {"b"}, true, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Rows.empty());
  EXPECT_EQ(ReadFile(file).find("\"b\""), std::string::npos);
  EXPECT_NE(ReadFile(file).find("\"a\""), std::string::npos);
}

TEST(Traffic, DamagedStoreIsNeverOverwrittenAndPendingKept) {
  // Each text fails at a different point: syntax, retention under 1 or over 180, profiles missing
  // or null, and a number given as a string.
  const std::string bad_files[] = {
      "{not json",
      R"({"retentionDays":0,"profiles":{}})",
      R"({"retentionDays":181,"profiles":{}})",
      R"({"retentionDays":30})",
      R"({"retentionDays":30,"profiles":null})",
      R"({"retentionDays":30,"profiles":{"a":{"2025-03-10":{"upload":"1"}}}})",
  };
  for (const auto& bad : bad_files) {
    TempDir dir;
    WriteFile(dir.file("traffic-history.json"), bad);
    TrafficHistory pending;
    pending["a"]["2025-03-10"] = {1, 1};
    // The new retention of 30 must not cause a write either. The pending day is today's, so the
    // pruning at the start of the update leaves it in place.
    auto r = updateTraffic(dir.path(), At(2025, 3, 10, 12, 0, 0), pending, {"a"}, false, 30);
    EXPECT_EQ(Outcome(r), "TRAFFIC_STORAGE 无法读取或保存流量统计") << bad;
    EXPECT_TRUE(protocol::AsAPIError(r.error())->retryable);
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(ReadFile(dir.file("traffic-history.json")), bad);
  }
}

TEST(Traffic, RequestChecksInOrder) {
  struct Case {
    std::string method, payload, outcome;
  };
  // Ids are checked before retention, so the request with both wrong reports the id. traffic.get
  // ignores retentionDays, which lets 999 pass.
  const Case cases[] = {
      {"traffic.get", R"({"profileIds":["a"],"retentionDays":999})", "ok"},
      {"traffic.get", "{}", "ok"},
      {"traffic.clear", R"({"profileIds":[]})", "INVALID_REQUEST 请先选择需清空的订阅"},
      {"traffic.clear", R"({"profileIds":[""]})", "INVALID_REQUEST 订阅标识无效"},
      {"traffic.get", R"({"profileIds":[")" + std::string(129, 'x') + R"("]})",
       "INVALID_REQUEST 订阅标识无效"},
      {"traffic.retention", R"({"profileIds":[""],"retentionDays":0})", "INVALID_REQUEST 订阅标识无效"},
      {"traffic.retention", R"({"retentionDays":0})", "INVALID_REQUEST 流量保存天数必须为 1～180 天"},
      {"traffic.retention", R"({"retentionDays":181})", "INVALID_REQUEST 流量保存天数必须为 1～180 天"},
      {"traffic.retention", "{}", "INVALID_REQUEST 流量保存天数必须为 1～180 天"},
      {"traffic.retention", R"({"retentionDays":30})", "ok"},
      {"traffic.get", R"({"profileIds":"a"})",
       "INVALID_REQUEST JSON 参数错误：json: cannot unmarshal into profileIds"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(decodeTrafficRequest(c.method, c.payload)), c.outcome) << c.payload;
  // The offset is in seconds and may be at most one day either way, so 86401 is the first value
  // refused on each side.
  const std::pair<std::string, std::string> zones[] = {
      {R"({"name":"Asia/Shanghai","offset":28800})", "ok"},
      {R"({"name":"","offset":0})", "INVALID_REQUEST 统计时区无效"},
      {R"({"name":"X","offset":86401})", "INVALID_REQUEST 统计时区无效"},
      {R"({"name":"X","offset":-86401})", "INVALID_REQUEST 统计时区无效"},
      {R"({"name":")" + std::string(129, 'z') + R"(","offset":0})", "INVALID_REQUEST 统计时区无效"},
  };
  for (const auto& [payload, outcome] : zones)
    EXPECT_EQ(Outcome(decodeTrafficZoneRequest(payload)), outcome) << payload;
}

// The task wakes at midnight (before the 15 s tick) and at every 15 s
// after, on a clock moved by hand; closing its signal ends it.
TEST(TrafficSampler, WakesAtMidnightAndEveryFifteenSeconds) {
  const text::Time start = At(2025, 3, 9, 23, 59, 50);
  auto clock = std::make_shared<ManualTrafficClock>(start);
  auto stop = std::make_shared<TrafficStop>();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> ticks;
  std::thread task = StartTrafficSampler(
      clock, stop, start, [&mu, &ticks, clock](const text::Time& prev, const text::Time& midnight) {
        // The callback runs on the sampler's thread, so ticks is written under mu.
        std::lock_guard lock(mu);
        const text::Time now = clock->Now();
        ticks.emplace_back(text::FormatRFC3339Nano(prev),
                           text::FormatRFC3339Nano(trafficSampleTime(now, prev, midnight)));
        return std::optional<text::Time>(now);
      });
  clock->AwaitIdle();
  clock->Set(At(2025, 3, 9, 23, 59, 59));  // before the wake-up: nothing
  clock->AwaitIdle();
  // The clock jumps 5 s past the midnight wake-up and one call results, dated back to the last
  // nanosecond of 2025-03-09. With the later wake-up at 00:00:20 that makes the two ticks expected
  // below.
  clock->Set(At(2025, 3, 10, 0, 0, 5));
  clock->AwaitIdle();
  clock->Set(At(2025, 3, 10, 0, 0, 20));
  clock->AwaitIdle();
  stop->Close();
  task.join();
  EXPECT_TRUE(stop->finished);
  std::lock_guard lock(mu);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[0].first, "2025-03-09T23:59:50+08:00");
  EXPECT_EQ(ticks[0].second, "2025-03-09T23:59:59.999999999+08:00");
  EXPECT_EQ(ticks[1].second, "2025-03-10T00:00:20+08:00");
}

}  // namespace
}  // namespace zarvo::coreadapter::system
