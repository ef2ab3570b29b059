#include <gtest/gtest.h>

#include "lib/quic/pmtud.h"

namespace zarvo::quic {
namespace {

// Walks a search against a path that carries datagrams up to path_mtu.
size_t Search(PmtuProber& p, size_t path_mtu, Time now, int* probes) {
  *probes = 0;
  while (auto size = p.NextProbe(now)) {
    ++*probes;
    if (*size <= path_mtu) {
      p.OnProbeAcked(*size, now);
    } else {
      p.OnProbeLost(*size, now);
    }
    if (*probes > 100) break;
  }
  return p.Current();
}

TEST(QuicPmtud, SearchesBetweenBaseAndCeiling) {
  struct Case {
    size_t path_mtu;
    size_t min_found, max_found;
    int max_probes;
  } cases[] = {
      {1500, 1452, 1452, 1},                           // the ceiling at once
      {1452, 1452, 1452, 1},  {1400, 1381, 1400, 20},  // within the last step below the path's size
      {1250, 1231, 1250, 25}, {1200, 1200, 1219, 30},  // nothing above the base
  };
  for (const auto& c : cases) {
    PmtuProber p;
    int probes = 0;
    size_t found = Search(p, c.path_mtu, 1, &probes);
    EXPECT_GE(found, c.min_found) << c.path_mtu;
    EXPECT_LE(found, c.max_found) << c.path_mtu;
    EXPECT_LE(probes, c.max_probes) << c.path_mtu;
    EXPECT_FALSE(p.Searching()) << c.path_mtu;
  }
}

TEST(QuicPmtud, OneProbeAtATimeAndThreeLossesPerSize) {
  PmtuProber p;
  ASSERT_EQ(p.NextProbe(0), 1452u);
  EXPECT_FALSE(p.NextProbe(0).has_value());  // one outstanding
  p.OnProbeLost(1452, 0);
  EXPECT_EQ(p.NextProbe(0), 1452u);  // tried again
  p.OnProbeLost(1452, 0);
  EXPECT_EQ(p.NextProbe(0), 1452u);
  p.OnProbeLost(1452, 0);
  EXPECT_EQ(p.NextProbe(0), 1326u);  // then halfway
  p.OnProbeAcked(1326, 0);
  EXPECT_EQ(p.Current(), 1326u);
}

TEST(QuicPmtud, LooksAgainAfterTheRaiseInterval) {
  PmtuProber p;
  int probes = 0;
  ASSERT_LE(Search(p, 1300, 1000, &probes), 1300u);
  EXPECT_FALSE(p.NextProbe(1000 + PmtuProber::kRaiseInterval - 1).has_value());
  // The path grew meanwhile.
  EXPECT_EQ(Search(p, 1500, 1000 + PmtuProber::kRaiseInterval, &probes), 1452u);
  EXPECT_EQ(probes, 1);
  // At the ceiling there is nothing more to look for.
  EXPECT_FALSE(p.NextProbe(1000 + 3 * PmtuProber::kRaiseInterval).has_value());
}

}  // namespace
}  // namespace zarvo::quic
