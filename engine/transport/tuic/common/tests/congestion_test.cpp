// The congestion-controller names, the windows they start from, and their
// installation on a live connection.
#include <gtest/gtest.h>

#include "engine/transport/tuic/common/congestion.h"
#include "lib/quic/newreno.h"

namespace zarvo::tuic::common {
namespace {

struct NameCase {
  std::string name;
  int cwnd;
  uint16_t packet_size;
  std::optional<CongestionSender> sender;  // nothing: the default stays
  quic::ByteCount initial_window, max_window;
};

TEST(CongestionController, NamesAndWindows) {
  const NameCase cases[] = {
      // cwnd 0 means 32 packets of the connection's initial packet size.
      {"bbr", 0, 1280, CongestionSender::BBR, 40'960, 25'600'000},
      {"bbr", 10, 1400, CongestionSender::BBR, 14'000, 28'000'000},
      {"bbr_orvo_v2", 0, 1200, CongestionSender::BBR, 38'400, 24'000'000},
      // The first BBR sender counts in 1280-byte packets whatever the size.
      {"bbr_orvo_v1", 10, 1400, CongestionSender::BBRv1, 12'800, 12'800'000},
      {"bbr_orvo_v1", 0, 1200, CongestionSender::BBRv1, 40'960, 12'800'000},
      // The loss-based senders start at 32 packets; cwnd is not used.
      {"cubic", 100, 1280, CongestionSender::Cubic, 40'960, 25'600'000},
      {"new_reno", 5, 1350, CongestionSender::NewReno, 43'200, 27'000'000},
      // Compared whole and case-sensitively: these select nothing.
      {"BBR", 0, 1280, std::nullopt, 0, 0},
      {"bbr_orvo", 0, 1280, std::nullopt, 0, 0},
      {"", 0, 1280, std::nullopt, 0, 0},
      {" bbr", 0, 1280, std::nullopt, 0, 0},
      {"reno", 0, 1280, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\" cwnd " + std::to_string(c.cwnd));
    auto got = ChooseCongestionController(c.name, c.cwnd, "standard", c.packet_size);
    ASSERT_EQ(got.has_value(), c.sender.has_value());
    if (!got) continue;
    EXPECT_EQ(got->sender, *c.sender);
    EXPECT_EQ(got->max_datagram_size, c.packet_size);
    EXPECT_EQ(got->initial_window, c.initial_window);
    EXPECT_EQ(got->max_window, c.max_window);
    EXPECT_EQ(got->bbr_profile, got->sender == CongestionSender::BBR ? "standard" : "");
  }
}

// The senders of this build: NewReno starts from the chosen window and
// never grows past its cap; the rest are not built and keep the default.
TEST(CongestionController, BuiltinSenders) {
  auto senders = BuiltinCongestionSenders();
  auto reno = ChooseCongestionController("new_reno", 0, "", 1280);
  ASSERT_TRUE(reno);
  reno->max_window = 41'000;  // a cap just above the start, to see it hold
  auto cc = senders(*reno);
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->GetCongestionWindow(), 40'960);
  // A window's worth acknowledged in slow start would double it.
  for (int64_t pn = 0; pn < 32; ++pn) cc->OnPacketSent(1000, pn * 1280, pn, 1280, true);
  for (int64_t pn = 0; pn < 32; ++pn) cc->OnPacketAcked(pn, 1280, (32 - pn) * 1280, 2000);
  EXPECT_EQ(cc->GetCongestionWindow(), 41'000);
  for (const char* name : {"bbr", "bbr_orvo_v1", "bbr_orvo_v2", "cubic"}) {
    auto c = ChooseCongestionController(name, 0, "", 1280);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(senders(*c), nullptr) << name;
  }
}

}  // namespace
}  // namespace zarvo::tuic::common
