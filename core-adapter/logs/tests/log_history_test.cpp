/*
 * Pins down the log history through its public calls: how a level text maps to a bucket, how full
 * buckets drop records, how pages are cut, and how the JSON is laid out. Each test builds its own
 * history or record, so no state passes between them. Record ids carry most of the checks, since
 * they rise with every add across the levels and so show which records are left and in what order.
 */
#include "core-adapter/logs/log_history.h"

#include <gtest/gtest.h>

#include "engine/common/value/json.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::logs {
namespace {

std::vector<uint64_t> Ids(const std::vector<LogRecord>& rows) {
  std::vector<uint64_t> out;
  for (const LogRecord& r : rows) out.push_back(r.ID);
  return out;
}

TEST(LogHistory, BucketsByTrimmedLowerCasedLevel) {
  struct Case {
    std::string_view level;
    size_t bucket;
  } cases[] = {{"debug", 0}, {" DEBUG\t", 0}, {"Info", 1},   {"warn", 2},    {"WARNING", 2},
               {"error", 3}, {"silent", 4},   {"unknown", 4}, {"", 4},       {"fatal", 4},
               {"warnings", 4}, {"\n info \r", 1}};
  for (const Case& c : cases) EXPECT_EQ(logBucket(c.level), c.bucket) << "[" << c.level << "]";
}

TEST(LogHistory, FullRingReusesItsOldestNodeAndKeepsOtherLevels) {
  LogHistory h;
  for (int i = 0; i < 3001; i++) h.add("t", "debug", "d" + std::to_string(i));
  const LogRecord& info = h.add("t", "info", "i");
  EXPECT_EQ(info.ID, 3002u);
  // The debug bucket holds 3,000, so the 3,001st debug record pushes out id 1 and leaves ids 2 to
  // 3001; the info record sits in its own bucket, which gives 3,000 + 1 in all.
  auto all = h.records();
  ASSERT_EQ(all.size(), 3001u);
  EXPECT_EQ(all.front().ID, 2u);  // id 1 is gone
  EXPECT_EQ(all.back().ID, 3002u);
  for (size_t i = 1; i < all.size(); i++) ASSERT_LT(all[i - 1].ID, all[i].ID);

  // A flood of one level pushes out only its own oldest records, and every
  // bucket stops at its capacity.
  for (int i = 0; i < 10000; i++) h.add("t", i % 2 ? "error" : "WARN", "x");
  for (int i = 0; i < 300; i++) h.add("t", "silent", "x");
  all = h.records();
  // The loops above add 5,000 WARN and 5,000 error records, cut to 500 each, and 300 silent ones,
  // cut to 200: 3,000 + 1 + 500 + 500 + 200 = 4,201.
  size_t per[kLogBuckets] = {};
  for (const LogRecord& r : all) per[logBucket(r.Level)]++;
  EXPECT_EQ(per[0], 3000u);
  EXPECT_EQ(per[1], 1u);
  EXPECT_EQ(per[2], 500u);
  EXPECT_EQ(per[3], 500u);
  EXPECT_EQ(per[4], 200u);
  EXPECT_EQ(all.size(), 4201u);
  for (size_t i = 1; i < all.size(); i++) ASSERT_LT(all[i - 1].ID, all[i].ID);
  EXPECT_EQ(all.back().ID, h.lastID());
}

TEST(LogHistory, PagesAndClear) {
  LogHistory h;
  for (int i = 0; i < 10; i++) h.add("t", "info", "m");

  // A second argument of 0 stands for the newest id, here 10. Next is the last id returned, ready
  // to be the first argument of the following call.
  auto p = h.page(0, 0, 4);
  EXPECT_EQ(Ids(p.Rows), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(p.Through, 10u);
  EXPECT_EQ(p.Next, 4u);
  EXPECT_TRUE(p.More);

  // Exactly a page of qualifying records: no more.
  p = h.page(6, 0, 4);
  EXPECT_EQ(Ids(p.Rows), (std::vector<uint64_t>{7, 8, 9, 10}));
  EXPECT_FALSE(p.More);
  // One range read in pages with the first reply's through.
  p = h.page(2, 5, 2);
  EXPECT_EQ(Ids(p.Rows), (std::vector<uint64_t>{3, 4}));
  EXPECT_TRUE(p.More);
  p = h.page(4, 5, 2);
  EXPECT_EQ(Ids(p.Rows), (std::vector<uint64_t>{5}));
  EXPECT_FALSE(p.More);
  // Through past the newest: the newest. After the newest: nothing.
  p = h.page(10, 99, 4);
  EXPECT_TRUE(p.Rows.empty());
  EXPECT_EQ(p.Through, 10u);
  EXPECT_EQ(p.Next, 10u);
  EXPECT_FALSE(p.More);

  EXPECT_EQ(h.clear(), 10u);
  EXPECT_EQ(h.size(), 0u);
  EXPECT_EQ(h.add("t", "info", "m").ID, 11u);  // ids go on
  for (int i = 0; i < 1000; i++) h.add("t", "info", "m");
  EXPECT_EQ(h.size(), 1000u);
}

TEST(LogHistory, JSONFormsKeepFieldOrder) {
  LogRecord r{7, "2026-01-02T03:04:05.5Z", "info", "a<b>&\"c\"\n\xff"};
  EXPECT_EQ(LogRecordJSON(r),
            R"({"id":7,"time":"2026-01-02T03:04:05.5Z","level":"info","message":"a\u003cb\u003e\u0026\"c\"\n\ufffd"})");
  // An id of 0 is left out of the JSON, which then opens with the time.
  r.ID = 0;
  EXPECT_EQ(LogRecordJSON(r).substr(0, 9), R"({"time":")");

  LogPage p;
  p.Rows.push_back({1, "t", "info", "m"});
  p.Through = 3;
  p.Next = 1;
  p.More = true;
  EXPECT_EQ(*value::ToJSON(ToValue(p)),
            R"({"rows":[{"id":1,"time":"t","level":"info","message":"m"}],"through":3,"next":1,"more":true})");
}

}  // namespace
}  // namespace zarvo::coreadapter::logs
