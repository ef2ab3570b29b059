#include <gtest/gtest.h>

#include "engine/transport/sudoku/config.h"
#include "engine/transport/sudoku/uot.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/mem_conn.h"

namespace zarvo::sudoku {
namespace {

using zarvo::testing::Await;
using zarvo::testing::MemConn;

std::vector<uint8_t> WriteOne(netip::Destination to, std::vector<uint8_t> payload) {
  auto c = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  UoTPacketConn pc(c);
  auto n = Await(pc.WriteTo(payload, to));
  EXPECT_TRUE(n) << n.error().Text();
  EXPECT_EQ(c->writes().size(), 1u);
  return c->out;
}

TEST(SudokuUoT, WriteForms) {
  auto v4 = netip::Destination(netip::Addr::V4({1, 2, 3, 4}), 53);
  EXPECT_EQ(WriteOne(v4, {}), (std::vector<uint8_t>{0, 7, 0, 0, 1, 1, 2, 3, 4, 0, 0x35}));
  auto mapped = netip::ParseAddr("::ffff:1.2.3.4");
  ASSERT_TRUE(mapped);
  auto m = WriteOne(netip::Destination(*mapped, 53), {9});
  EXPECT_EQ(m[1], 7);
  EXPECT_EQ(m[4], 1);
  auto name = WriteOne(netip::Destination::Name("dns.example", 53), {});
  EXPECT_EQ(name[1], 15);
  EXPECT_EQ(name[4], 3);
  auto big = WriteOne(v4, std::vector<uint8_t>(65535, 1));
  EXPECT_EQ(big.size(), 4u + 7 + 65535);
  auto c = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  UoTPacketConn pc(c);
  std::vector<uint8_t> tooBig(65536);
  EXPECT_EQ(Await(pc.WriteTo(tooBig, v4)).error().Text(), "payload too large: 65536");
  EXPECT_TRUE(c->writes().empty());
  EXPECT_EQ(Await(pc.WriteTo(tooBig, netip::Destination())).error().Text(), "address is nil");
}

std::vector<uint8_t> Datagram(std::vector<uint8_t> addr_field, std::vector<uint8_t> payload) {
  std::vector<uint8_t> out{static_cast<uint8_t>(addr_field.size() >> 8),
                           static_cast<uint8_t>(addr_field.size()), static_cast<uint8_t>(payload.size() >> 8),
                           static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), addr_field.begin(), addr_field.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(SudokuUoT, ReadRules) {
  std::vector<uint8_t> v4{1, 9, 8, 7, 6, 0, 53};
  std::vector<uint8_t> wide = v4;
  wide.resize(300, 0xEE);  // an oversized address field
  std::vector<uint8_t> name{3, 3, 'a', 'b', 'c', 0, 53};
  std::vector<uint8_t> wire;
  for (const auto& d : {Datagram(wide, {1, 2}), Datagram(name, {3}),
                        Datagram(v4, std::vector<uint8_t>(20, 4)), Datagram(v4, {5, 6, 7})}) {
    wire.insert(wire.end(), d.begin(), d.end());
  }
  zarvo::testing::LogCapture logs;
  UoTPacketConn pc(std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), wire, 5));
  std::vector<uint8_t> buf(10);
  auto first = Await(pc.ReadFrom(buf));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->size, 2u);
  EXPECT_EQ(first->from.ToString(), "9.8.7.6:53");
  // The name-sourced datagram is skipped; the 20-byte one does not fit.
  auto second = Await(pc.ReadFrom(buf));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "short buffer");
  EXPECT_EQ(logs.Count("[Sudoku][UoT] discard datagram with invalid address abc:53"), 1u);
  auto third = Await(pc.ReadFrom(buf));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->size, 3u);
  EXPECT_EQ(buf[0], 5);

  struct Bad {
    std::vector<uint8_t> wire;
    const char* err;
  } bad[] = {
      {{0, 0, 0, 1}, "invalid address length: 0"},
      {Datagram({7, 1, 2, 3, 4, 5, 6}, {}), "decode address: invalid address"},
      {Datagram({1, 1, 2}, {}), "decode address: invalid address"},
      {Datagram({3, 9, 'a'}, {}), "decode address: invalid address"},
      {{0, 7, 0}, "unexpected EOF"},
  };
  for (const auto& b : bad) {
    UoTReader r(std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), b.wire));
    auto d = Await(r.ReadDatagram());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), b.err);
  }
}

}  // namespace
}  // namespace zarvo::sudoku
