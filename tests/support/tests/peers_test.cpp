// The test support's own behaviour where a wrong answer would hide failures.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/peers.h"

namespace zarvo::testing {
namespace {

// Sets CI for one scope and puts back what was there.
class CiVariable {
 public:
  explicit CiVariable(const char* value) {
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value) ::setenv("CI", value, 1);
    else ::unsetenv("CI");
  }
  ~CiVariable() {
    if (old_) ::setenv("CI", old_->c_str(), 1);
    else ::unsetenv("CI");
  }

 private:
  std::optional<std::string> old_;
};

void RequireMissingProgram() { ZARVO_REQUIRE_PROGRAM("zarvo-no-such-program"); }

TEST(InCI, ReadsTheVariable) {
  const struct {
    const char* value;
    bool ci;
  } cases[] = {{nullptr, false}, {"", false}, {"false", false}, {"0", false}, {"true", true}, {"1", true}};
  for (const auto& c : cases) {
    CiVariable v(c.value);
    EXPECT_EQ(InCI(), c.ci) << (c.value ? c.value : "(unset)");
  }
}

// In CI a missing tool fails the test; a skip there would let a run stay
// green without running it.
TEST(RequireProgram, FailsInCI) {
  CiVariable v("true");
  EXPECT_FATAL_FAILURE(RequireMissingProgram(), "zarvo-no-such-program is not installed");
}

TEST(RequireProgram, SkipsOutsideCI) {
  CiVariable v(nullptr);
  ::testing::TestPartResultArray results;
  {
    // Catches the skip so that this test itself still runs to its end.
    ::testing::ScopedFakeTestPartResultReporter catcher(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    RequireMissingProgram();
  }
  ASSERT_EQ(results.size(), 1);
  EXPECT_TRUE(results.GetTestPartResult(0).skipped());
}

TEST(RequireProgram, PassesWhenInstalled) {
  CiVariable v("true");
  ZARVO_REQUIRE_PROGRAM("sh");
  EXPECT_FALSE(::testing::Test::IsSkipped());
}

}  // namespace
}  // namespace zarvo::testing
