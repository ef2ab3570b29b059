// The congestion-controller names, the windows they start from, and their
// installation on a live connection.
#include <gtest/gtest.h>

#include "engine/transport/congestion/bbr_v1.h"
#include "engine/transport/congestion/cubic.h"
#include "engine/transport/tuic/common/congestion.h"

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

// Each name gets the engine's own sender with the choice's sizes: the
// second BBR sender keeps the profile, "cubic" and "new_reno" share one
// sender type in two modes.
TEST(CongestionController, BuiltinSenders) {
  auto senders = BuiltinCongestionSenders([] { return uint64_t{0}; });
  struct Case {
    const char* name;
    quic::ByteCount window, min_window;
  };
  const Case cases[] = {
      {"bbr", 40'960, 4 * 1280},   {"bbr_orvo_v2", 40'960, 4 * 1280}, {"bbr_orvo_v1", 40'960, 4 * 1280},
      {"cubic", 40'960, 2 * 1280}, {"new_reno", 40'960, 2 * 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto choice = ChooseCongestionController(c.name, 0, "conservative", 1280);
    ASSERT_TRUE(choice);
    auto cc = senders(*choice);
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->GetCongestionWindow(), c.window);
    EXPECT_NE(dynamic_cast<quic::CongestionControlEx*>(cc.get()), nullptr);
    if (auto* bbr = dynamic_cast<congestion::BBRSender*>(cc.get())) {
      EXPECT_EQ(choice->sender, CongestionSender::BBR);
      EXPECT_EQ(bbr->Profile(), "conservative");
      EXPECT_EQ(bbr->MinWindow(), c.min_window);
      EXPECT_EQ(bbr->MaxWindow(), 20'000 * 1280);
    } else if (auto* v1 = dynamic_cast<congestion::BBRv1Sender*>(cc.get())) {
      EXPECT_EQ(choice->sender, CongestionSender::BBRv1);
      EXPECT_EQ(v1->RecoveryWindow(), 12'800'000);
      EXPECT_EQ(v1->MinWindow(), c.min_window);
    } else {
      auto* cubic = dynamic_cast<congestion::CubicSender*>(cc.get());
      ASSERT_NE(cubic, nullptr);
      EXPECT_EQ(cubic->Reno(), choice->sender == CongestionSender::NewReno);
      EXPECT_EQ(cubic->MinWindow(), c.min_window);
    }
  }
}

}  // namespace
}  // namespace zarvo::tuic::common
