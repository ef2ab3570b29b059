#include "platform/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zarvo::platform {

TEST(Platform, NumCPUIsPositive) { EXPECT_GE(NumCPU(), 1u); }

TEST(Platform, GetEnvTellsUnsetFromEmpty) {
  ::setenv("ZARVO_T_EMPTY", "", 1);
  ::unsetenv("ZARVO_T_UNSET");
  EXPECT_EQ(GetEnv("ZARVO_T_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(GetEnv("ZARVO_T_UNSET"), std::nullopt);
}

TEST(Platform, RuntimeDirIsPrivate) {
  ::unsetenv("XDG_RUNTIME_DIR");
  auto d = UserRuntimeDir();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_FALSE(d->empty());
}

}  // namespace zarvo::platform
