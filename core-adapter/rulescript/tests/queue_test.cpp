// The budget shared by threads, with stand-in children through the
// runner's program seam: four admitted requests, one running, the fifth
// refused at once, and every place given back on every way out.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core-adapter/rulescript/runner.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::rulescript {
namespace {

// A child that never answers (the runner kills it at the budget's end),
// and one that answers every request at once with an empty value.
ChildProgram Silent() { return ChildProgram{"/bin/sh", {"sh", "-c", "cat >/dev/null; exec sleep 60"}}; }
ChildProgram Quick() {
  return ChildProgram{"/bin/sh",
                      {"sh", "-c", R"(cat >/dev/null; printf 'ZRS1V\000\000\000\000\000\000\000\000')"}};
}

TEST(RoutingScriptQueue, FourAdmittedOneRunsAndPlacesComeBack) {
  Runner silent(Silent(), std::chrono::milliseconds(400));
  const std::string source = R"({"source":"x"})";
  std::vector<std::future<Result<void>>> admitted;
  for (int i = 0; i < 4; ++i)
    admitted.push_back(std::async(std::launch::async, [&] { return silent.CheckSyntax(source); }));
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return silent.Admitted() == 4; }));
  auto refused = silent.CheckSyntax(source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "分流脚本队列已满，请稍后重试");
  for (auto& f : admitted) {
    auto r = f.get();
    ASSERT_FALSE(r);
    const std::string text = r.error().Text();
    EXPECT_TRUE(text == "分流脚本执行超时或已取消" || text == "等待分流脚本执行超时或已取消") << text;
  }
  EXPECT_EQ(silent.Admitted(), 0u);

  // A probe that ran out of time is not kept: the next child is asked.
  Runner quick(Quick());
  std::vector<std::future<Result<void>>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return quick.CheckSyntax(source); }));
  for (auto& f : runs) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(quick.Admitted(), 0u);
}

TEST(RoutingScriptQueue, AChildWithoutAFrameEndsOnlyItsRequest) {
  Runner gone(ChildProgram{"/bin/sh", {"sh", "-c", "cat >/dev/null; printf ZRS; exit 3"}});
  auto r = gone.CheckSyntax(R"({"source":"x"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "脚本运行时已退出");
  // The failure of the first start is kept.
  auto again = gone.Run(R"({"source":"x","options":{},"config":{}})");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "分流脚本执行失败：脚本运行时已退出");
}

}  // namespace
}  // namespace zarvo::coreadapter::rulescript
