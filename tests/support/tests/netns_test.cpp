// The namespace lab: names that never meet, nothing left behind, and a
// set-up that stops at its first failed step.
#include "tests/support/netns.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/peers.h"

namespace zarvo::testing {
namespace {

bool Exists(const std::string& ns) { return std::filesystem::exists("/run/netns/" + ns); }

TEST(NetnsLab, StopsAtTheFirstFailedStep) {
  TempDir dir;
  NetnsLab lab;
  EXPECT_TRUE(lab.Run({"true", "true"}));
  EXPECT_FALSE(lab.Run({"true", "false", "touch " + dir.File("a")}));
  EXPECT_FALSE(lab.Run({"touch " + dir.File("b")}));
  EXPECT_FALSE(lab.Ok());
  EXPECT_EQ(lab.Error(), "this machine does not allow the network set-up: false");
  EXPECT_FALSE(std::filesystem::exists(dir.File("a")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("b")));
  EXPECT_FALSE(lab.Refused());
}

TEST(NetnsLab, NamesAreUniqueAndGoneAfterwards) {
  std::string a, b;
  {
    NetnsLab one, two;
    a = one.Add("zt");
    b = two.Add("zt");
    ZARVO_REQUIRE_NETNS(one);
    ZARVO_REQUIRE_NETNS(two);
    EXPECT_NE(a, b);
    EXPECT_TRUE(Exists(a));
    EXPECT_TRUE(Exists(b));
  }
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
}

TEST(NetnsLab, DeletesWhatDeadRunsLeft) {
  // A process id above the largest the kernel hands out never runs.
  int pidMax = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  ASSERT_GT(pidMax, 0);
  const std::string left = "zn-zt-" + std::to_string(pidMax + 1) + "-0";
  {
    NetnsLab maker;
    maker.Run({"ip netns add " + left});
    ZARVO_REQUIRE_NETNS(maker);
  }
  ASSERT_TRUE(Exists(left));
  NetnsLab lab;
  EXPECT_FALSE(Exists(left));
}

}  // namespace
}  // namespace zarvo::testing
