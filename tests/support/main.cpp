#include <gtest/gtest.h>
#include <signal.h>

#include "engine/common/async/runtime.h"
#include "tests/support/coro.h"

int main(int argc, char** argv) {
  // Peers that go away mid-write must surface as errors, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // Coroutines a test left behind (retries, refreshes, idle timers) must not
  // run on while static objects, such as sentinel errors, are destroyed.
  zarvo::testing::TestRuntime().Stop();
  zarvo::async::Runtime::StopDefault();
  return rc;
}
