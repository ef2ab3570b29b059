/*
 * Feeds hand-written /proc status texts to NetAdminInCapEff and expects yes, no or no answer, so a
 * malformed or absent CapEff line is not mistaken for a missing right.
 */
#include "platform/privilege.h"

#include <gtest/gtest.h>

namespace zarvo::platform {
namespace {

TEST(Privilege, NetAdminBitOfCapEff) {
  // CAP_NET_ADMIN is bit 12, hence 0x1000; ...efff clears just that bit. CapInh rows show other
  // lines do not count.
  const struct {
    const char* status;
    std::optional<bool> want;
  } cases[] = {
      {"Name:\tx\nCapInh:\t0000000000001000\nCapEff:\t0000000000000000\n", false},
      {"CapPrm:\t0000000000000000\nCapEff:\t0000000000001000\nCapBnd:\t0\n", true},
      {"CapEff:\t000001ffffffffff\n", true},
      {"CapEff:\t000001ffffffefff", false},  // every bit but CAP_NET_ADMIN, last line
      {"CapEff:\t1000\r\n", true},
      {"CapEff:\t\n", std::nullopt},
      {"CapEff:\t00000000000010000\n", std::nullopt},  // longer than 64 bits
      {"CapEff:\t00000000zz001000\n", std::nullopt},
      {"Name:\tx\nCapInh:\t0000000000001000\n", std::nullopt},
      {" CapEff:\t0000000000001000\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NetAdminInCapEff(c.status), c.want) << c.status;
}

}  // namespace
}  // namespace zarvo::platform
