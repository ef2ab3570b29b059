#include <gtest/gtest.h>

#include "engine/transport/sudoku/obfs/sudoku/packed.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::sudokuobfs {
namespace {

using zarvo::testing::Await;
using zarvo::testing::MemConn;

TablePtr PackedTable(const char* type, const char* pattern) {
  auto t = NewTableWithCustom("down key", type, pattern);
  EXPECT_TRUE(t);
  return *t;
}

TEST(SudokuPacked, RoundTripsWholeAndPartialGroups) {
  struct Layout {
    const char* type;
    const char* pattern;
  } layouts[] = {{"prefer_entropy", ""}, {"prefer_ascii", ""}, {"prefer_entropy", "xxvvppvv"}};
  for (const auto& l : layouts) {
    auto table = PackedTable(l.type, l.pattern);
    for (int64_t pad : {0, 30, 100}) {
      auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
      auto w = std::make_shared<PackedConn>(sink, table, pad, pad);
      std::vector<uint8_t> all;
      for (size_t size : {1, 2, 3, 14, 15, 16, 100000, 5}) {
        auto data = zarvo::testing::FillBytes(size, static_cast<uint32_t>(size + 3));
        ASSERT_EQ(Await(w->Write(data)).value(), size);
        all.insert(all.end(), data.begin(), data.end());
      }
      for (const auto& chunk : sink->writes()) EXPECT_LE(chunk.size(), 32768u);
      for (size_t read_size : {size_t{1}, size_t{7}, size_t{65536}}) {
        auto src =
            std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), sink->out, read_size);
        auto r = std::make_shared<PackedConn>(src, table, 0, 0);
        auto [got, err] = Await(zarvo::testing::Drain(r, read_size == 1 ? 1 : 5000));
        ASSERT_TRUE(err && Is(*err, errs::EOF_()));
        ASSERT_EQ(got, all) << l.type << l.pattern << " pad " << pad << " read " << read_size;
      }
    }
  }
}

struct WireShape {
  int groups = 0, pads = 0, markers = 0;
};

WireShape Shape(const ByteLayout& l, const std::vector<uint8_t>& wire) {
  WireShape s;
  for (uint8_t b : wire) {
    if (l.decode_group[b] < 64) {
      ++s.groups;
    } else if (b == l.pad_marker) {
      ++s.markers;
    } else {
      ++s.pads;
    }
  }
  return s;
}

TEST(SudokuPacked, WireShapeWithoutPadding) {
  auto table = PackedTable("prefer_ascii", "");
  const auto& l = table->Layout();
  struct Case {
    size_t size;
    int groups, markers, min_pads, max_pads;
  } cases[] = {
      // 1 byte: 1-2 leading pads, the group, a pad when the prefix counts 1,
      // the final group of 2 bits and the marker.
      {1, 2, 1, 1, 3},
      // 3 bytes: 4 groups, prefix pads only, no marker.
      {3, 4, 0, 2, 5},
      {14, 19, 1, 8, 16},
      {15, 20, 0, 8, 16},
  };
  for (const auto& c : cases) {
    for (int run = 0; run < 20; ++run) {
      auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
      auto w = std::make_shared<PackedConn>(sink, table, 0, 0);
      ASSERT_TRUE(Await(w->Write(zarvo::testing::FillBytes(c.size, static_cast<uint32_t>(run)))));
      ASSERT_EQ(sink->writes().size(), 1u);
      auto s = Shape(l, sink->out);
      EXPECT_EQ(s.groups, c.groups) << c.size;
      EXPECT_EQ(s.markers, c.markers) << c.size;
      EXPECT_GE(s.pads, c.min_pads) << c.size;
      EXPECT_LE(s.pads, c.max_pads) << c.size;
      // Every write starts with a pad; a marker only ever ends it.
      EXPECT_FALSE(l.decode_group[sink->out[0]] < 64);
      if (c.markers) {
        EXPECT_EQ(sink->out.back(), l.pad_marker);
      }
      for (uint8_t b : sink->out) EXPECT_TRUE(l.decode_group[b] < 64 || (b >= 0x20 && b <= 0x3F));
    }
  }
}

TEST(SudokuPacked, MarkerIsNeverAnOrdinaryPad) {
  auto table = PackedTable("prefer_entropy", "");
  auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  auto w = std::make_shared<PackedConn>(sink, table, 100, 100);
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(Await(w->Write(zarvo::testing::FillBytes(300, static_cast<uint32_t>(i)))));
  EXPECT_EQ(Shape(table->Layout(), sink->out).markers, 0);
  // A flush after whole writes adds one pad byte at most.
  size_t before = sink->out.size();
  ASSERT_TRUE(Await(w->Flush()));
  EXPECT_LE(sink->out.size() - before, 1u);
  if (sink->out.size() > before) {
    EXPECT_NE(sink->out.back(), 0x80);
  }
}

// The reader never fails: noise between groups is skipped, and a marker
// drops the partial bits it holds.
TEST(SudokuPacked, ReaderSkipsNoiseAndResetsOnMarker) {
  auto table = PackedTable("prefer_entropy", "");
  const auto& l = table->Layout();
  std::vector<uint8_t> wire = {l.encode_group[1], l.pad_marker};  // 6 bits, then dropped
  // 'A' = 010000 01.... -> groups 16, 16 (0b010000, 0b01 + 0000 pad)
  wire.insert(wire.end(), {l.encode_group[16], 0x90, l.encode_group[16 | 0], l.pad_marker});
  auto src = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), wire, 1);
  auto r = std::make_shared<PackedConn>(src, table, 0, 0);
  auto [got, err] = Await(zarvo::testing::Drain(r, 16));
  EXPECT_EQ(got, (std::vector<uint8_t>{0x41}));
  EXPECT_TRUE(err && Is(*err, errs::EOF_()));
}

TEST(SudokuPacked, DownlinkWriters) {
  auto table = PackedTable("up_ascii_down_entropy", "");
  auto down = table->Opposite();
  auto data = zarvo::testing::FillBytes(1000, 9);
  for (bool pure : {true, false}) {
    auto sink = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
    auto dw = NewServerDownlinkWriter(sink, down, 5, 10, pure);
    EXPECT_EQ(dw.closers.size(), pure ? 0u : 1u);
    ASSERT_EQ(Await(dw.writer->Write(data)).value(), data.size());
    for (auto& c : dw.closers) ASSERT_TRUE(Await(c()));
    auto src = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), sink->out, 100);
    net::ConnPtr r;
    if (pure) {
      r = std::make_shared<Conn>(src, down, 0, 0, false);
    } else {
      r = std::make_shared<PackedConn>(src, down, 0, 0);
    }
    auto [got, err] = Await(zarvo::testing::Drain(r, 512));
    EXPECT_EQ(got, data) << pure;
  }
}

}  // namespace
}  // namespace zarvo::sudokuobfs
