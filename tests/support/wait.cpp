#include "tests/support/wait.h"

#include <algorithm>
#include <thread>

namespace zarvo::testing {

::testing::AssertionResult WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Short steps first (most conditions hold within a few milliseconds),
  // longer ones later so that a slow wait does not spin.
  auto step = std::chrono::milliseconds(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) {
      // The last look, past the limit, decides.
      if (cond()) break;
      return ::testing::AssertionFailure() << "the condition did not hold within " << limit.count() << " ms";
    }
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(10));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zarvo::testing
