// The elevated take-over's identity and ready-event checks, and its latch.
#include <gtest/gtest.h>

#include <thread>

#include "core-adapter/runtime/elevation.h"

namespace zarvo::coreadapter::runtime {
namespace {

TEST(Elevation, IdentityAndReadyEventName) {
  const std::string sid = "S-1-22-1-1000";
  const std::string prefix = "Local\\zarvo-uac-" + sid + "-";
  const std::string guid = "{0123abcd-4567-89ef-ABCD-0123456789ab}";  // 38 characters
  struct Case {
    bool elevated;
    std::string owner, name, error;  // error "": accepted
  };
  const std::vector<Case> cases{
      {true, sid, prefix + guid, ""},
      {true, sid, prefix + std::string(32, 'a'), ""},
      {true, sid, prefix + std::string(31, 'a'), "提升权限的私有握手标识无效"},
      {true, sid, prefix + std::string(240 - prefix.size(), 'a'), ""},
      {true, sid, prefix + std::string(241 - prefix.size(), 'a'), "提升权限的私有握手标识无效"},
      {true, sid, prefix + std::string(31, 'a') + "g", "提升权限握手标识包含无效字符"},
      {true, sid, "Local\\zarvo-uac-S-1-22-1-1001-" + guid, "提升权限的私有握手标识无效"},
      {true, "S-1-22-1-1001", prefix + guid, "提升权限的用户与原用户不一致，拒绝接管原核心"},
      {true, "", prefix + guid, "提升权限的用户与原用户不一致，拒绝接管原核心"},
      {false, sid, prefix + guid, "新核心未获得管理员权限"},
  };
  for (const Case& c : cases) {
    auto r = validateElevationIdentity(c.elevated, sid, c.owner, c.name);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.name.size() << " " << c.name;
  }
  EXPECT_EQ(validateElevationIdentity(true, Fail(Error("no token")), sid, prefix + guid).error().Text(),
            "no token");
}

// A ready report and an abort race: exactly one leaves "working".
TEST(Elevation, LatchLeavesWorkingOnce) {
  for (int round = 0; round < 100; ++round) {
    ElevationLatch latch;
    std::atomic<int> winners{0};
    std::thread a([&] { winners += latch.ToReady(); });
    std::thread b([&] { winners += latch.ToAborted(); });
    a.join();
    b.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_NE(latch.Load(), ElevationLatch::kWorking);
    EXPECT_FALSE(latch.ToReady());
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::runtime
