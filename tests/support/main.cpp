#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
  // Peers that go away mid-write must surface as errors, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
