// WaitUntil's answer is the verdict of the tests that use it: it must pass
// for a condition that comes to hold and fail, saying so, for one that does not.
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zarvo::testing {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, PassesOnceAnotherThreadMakesItHold) {
  std::atomic<bool> set{false};
  std::thread t([&] { set = true; });
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }));
  t.join();
}

TEST(WaitUntil, FailsPastTheLimitSayingSo) {
  auto r = WaitUntil([] { return false; }, 20ms);
  EXPECT_FALSE(r);
  EXPECT_STREQ(r.message(), "the condition did not hold within 20 ms");
}

}  // namespace
}  // namespace zarvo::testing
