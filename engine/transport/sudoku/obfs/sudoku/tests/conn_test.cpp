#include <gtest/gtest.h>

#include "engine/transport/sudoku/obfs/sudoku/conn.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::sudokuobfs {
namespace {

using zarvo::testing::Await;
using zarvo::testing::MemConn;

TablePtr MakeTable(const char* type, const char* pattern) {
  auto t = NewTableWithCustom("stream key", type, pattern);
  EXPECT_TRUE(t);
  return *t;
}

TEST(SudokuConn, RoundTripsOverEveryLayoutAndPadding) {
  struct Layout {
    const char* type;
    const char* pattern;
  } layouts[] = {{"prefer_entropy", ""}, {"prefer_ascii", ""}, {"prefer_entropy", "vxvpvxpv"}};
  struct Pad {
    int64_t min, max;
  } pads[] = {{0, 0}, {10, 30}, {100, 100}};
  for (const auto& l : layouts) {
    auto table = MakeTable(l.type, l.pattern);
    for (const auto& pad : pads) {
      for (size_t size : {size_t{1}, size_t{777}, size_t{100000}}) {
        auto data = zarvo::testing::FillBytes(size, static_cast<uint32_t>(size));
        auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
        auto w = std::make_shared<Conn>(sink, table, pad.min, pad.max, false);
        auto n = Await(w->Write(data));
        ASSERT_TRUE(n);
        ASSERT_EQ(*n, size);
        for (const auto& chunk : sink->writes()) EXPECT_LE(chunk.size(), 32768u);
        if (pad.max == 0) {
          EXPECT_EQ(sink->out.size(), 4 * size);
        }
        if (pad.min == 100) {
          EXPECT_EQ(sink->out.size(), 9 * size + 1);
        }
        for (size_t read_size : {size_t{1}, size_t{5}, size_t{65536}}) {
          if (size == 100000 && read_size == 1) continue;
          auto src =
              std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), sink->out, read_size);
          auto r = std::make_shared<Conn>(src, table, 0, 0, false);
          auto [got, err] = Await(zarvo::testing::Drain(r, read_size == 1 ? 1 : 4096));
          ASSERT_TRUE(err && Is(*err, errs::EOF_())) << l.type << " " << l.pattern;
          ASSERT_EQ(got, data) << l.type << " " << l.pattern << " " << pad.min << " " << read_size;
        }
      }
    }
  }
}

TEST(SudokuConn, EmptyWritesAndReads) {
  auto table = MakeTable("", "");
  auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  auto c = std::make_shared<Conn>(sink, table, 50, 50, false);
  EXPECT_EQ(Await(c->Write({})).value(), 0u);
  EXPECT_TRUE(sink->writes().empty());
  std::vector<uint8_t> none;
  EXPECT_EQ(Await(c->Read(none)).value(), 0u);
  EXPECT_EQ(sink->consumed(), 0u);
}

TEST(SudokuConn, PaddingThresholdBounds) {
  struct Case {
    int64_t min, max;
    uint64_t want;  // 0xFF..: drawn between the bounds
  } cases[] = {
      {0, 0, 0},
      {100, 100, uint64_t{1} << 32},
      {-5, -1, 0},
      {150, 300, uint64_t{1} << 32},
      {40, 10, (uint64_t{40} << 31) / 50},
      {50, 50, uint64_t{1} << 31},
  };
  SudokuRand g(7);
  for (const auto& c : cases)
    EXPECT_EQ(PickPaddingThreshold(&g, c.min, c.max), c.want) << c.min << "/" << c.max;
  EXPECT_EQ(PickPaddingThreshold(nullptr, 100, 100), 0u);
  for (int i = 0; i < 100; ++i) {
    uint64_t t = PickPaddingThreshold(&g, 10, 30);
    EXPECT_GE(t, (uint64_t{10} << 31) / 50);
    EXPECT_LT(t, (uint64_t{30} << 31) / 50);
  }
}

// Pads and non-hint bytes may stand anywhere; bytes of the ascii hint class
// that no grid uses fail the read, and the recording holds exactly the raw
// bytes taken.
TEST(SudokuConn, SkipsPadsFailsOnMissAndRecords) {
  auto table = MakeTable("prefer_ascii", "");
  auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  auto w = std::make_shared<Conn>(sink, table, 0, 0, false);
  ASSERT_TRUE(Await(w->Write(std::vector<uint8_t>{'h', 'i'})));
  std::vector<uint8_t> wire;
  for (uint8_t b : sink->out) {
    wire.push_back(b);
    wire.insert(wire.end(), {0x20, 0x01, 0x3F});  // pads and a skipped control byte
  }
  auto good = wire;
  wire.insert(wire.end(), {0x7F, 0x41, 0x42, 0x43, 'z', 'z', 'z'});
  auto src = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), wire, 3);
  auto r = std::make_shared<Conn>(src, table, 0, 0, true);
  auto [got, err] = Await(zarvo::testing::Drain(r, 64));
  EXPECT_EQ(got, (std::vector<uint8_t>{'h', 'i'}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrMapMiss())) << err->Text();
  auto rec = r->GetBufferedAndRecorded();
  EXPECT_EQ(rec,
            std::vector<uint8_t>(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(src->consumed())));
  EXPECT_GT(rec.size(), good.size());
  r->StopRecording();
  // Only the read-ahead is left: the tail of what was taken.
  auto rest = r->GetBufferedAndRecorded();
  ASSERT_LT(rest.size(), rec.size());
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), rec.end() - static_cast<std::ptrdiff_t>(rest.size())));

  // Without pads, a read of whole groups is decoded in place; a group there
  // that names no byte fails the same way, its pass recorded.
  auto clean = sink->out;
  clean.insert(clean.end(), {0x7F, 0x41, 0x42, 0x43});
  auto whole = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), clean, 4);
  auto r2 = std::make_shared<Conn>(whole, table, 0, 0, true);
  auto [got2, err2] = Await(zarvo::testing::Drain(r2, 64));
  EXPECT_EQ(got2, (std::vector<uint8_t>{'h', 'i'}));
  ASSERT_TRUE(err2);
  EXPECT_TRUE(Is(*err2, ErrMapMiss())) << err2->Text();
  EXPECT_EQ(r2->GetBufferedAndRecorded(), clean);
}

TEST(SudokuConn, RecordingKeepsUndecodedReadAhead) {
  auto table = MakeTable("", "");
  auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  auto w = std::make_shared<Conn>(sink, table, 20, 20, false);
  auto data = zarvo::testing::FillBytes(300, 1);
  ASSERT_TRUE(Await(w->Write(data)));
  auto src = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), sink->out);
  auto r = std::make_shared<Conn>(src, table, 0, 0, true);
  std::vector<uint8_t> one(1);
  ASSERT_EQ(Await(r->Read(one)).value(), 1u);
  EXPECT_EQ(one[0], data[0]);
  // Everything taken from the stream so far, decoded or not.
  auto all = r->GetBufferedAndRecorded();
  EXPECT_EQ(all, std::vector<uint8_t>(sink->out.begin(),
                                      sink->out.begin() + static_cast<std::ptrdiff_t>(all.size())));
  EXPECT_EQ(all.size(), src->consumed());
  r->StopRecording();
  EXPECT_LT(r->GetBufferedAndRecorded().size(), all.size());
}

}  // namespace
}  // namespace zarvo::sudokuobfs
