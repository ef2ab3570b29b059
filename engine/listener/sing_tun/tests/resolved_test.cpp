// Telling systemd-resolved about the adapter, with a stand-in resolvectl
// that records its arguments and a runtime folder the test makes or not.
#include "engine/listener/sing_tun/resolved.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zarvo::sing_tun {
namespace {

namespace fs = std::filesystem;

class ResolvedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("resolved-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    opts_.runtimeDir = (root_ / "run-resolve").string();
    opts_.path = (root_ / "empty").string() + ":" + (root_ / "bin").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // A resolvectl that appends its arguments, each in brackets, as one line,
  // and exits with status.
  void StandIn(int status) {
    auto file = root_ / "bin" / "resolvectl";
    std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" << Log()
                        << "'\necho >> '" << Log() << "'\nexit " << status << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }
  std::string Log() const { return (root_ / "calls.log").string(); }
  std::string Calls() const {
    std::ifstream in(Log());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  ResolvedOptions opts_;
};

TEST_F(ResolvedLinkTest, SetsDnsAndRoutingDomainAndRevertsOnce) {
  StandIn(0);
  fs::create_directories(opts_.runtimeDir);
  auto link = ResolvedLink::Attach(opts_, "utun7", {"198.18.0.2", "fdfe:dcba:9876::2"});
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(Calls(), "[dns][utun7][198.18.0.2][fdfe:dcba:9876::2]\n[domain][utun7][~.]\n");
  link->Revert();
  link->Revert();
  link.reset();
  EXPECT_EQ(Calls(), "[dns][utun7][198.18.0.2][fdfe:dcba:9876::2]\n[domain][utun7][~.]\n[revert][utun7]\n");
}

TEST_F(ResolvedLinkTest, NothingWhereResolvedDoesNotRun) {
  StandIn(0);
  EXPECT_EQ(ResolvedLink::Attach(opts_, "utun7", {"198.18.0.2"}), nullptr);
  fs::create_directories(opts_.runtimeDir);
  EXPECT_EQ(ResolvedLink::Attach(opts_, "utun7", {}), nullptr);  // no address to give
  EXPECT_FALSE(fs::exists(Log()));
}

TEST_F(ResolvedLinkTest, FailuresAreNotFatal) {
  fs::create_directories(opts_.runtimeDir);
  // Not on the path: nothing to run, nothing to revert.
  EXPECT_EQ(ResolvedLink::Attach(opts_, "utun7", {"198.18.0.2"}), nullptr);
  // A failing program: the link is still reverted at close.
  StandIn(1);
  auto link = ResolvedLink::Attach(opts_, "utun7", {"198.18.0.2"});
  ASSERT_NE(link, nullptr);
  link.reset();
  EXPECT_EQ(Calls(), "[dns][utun7][198.18.0.2]\n[domain][utun7][~.]\n[revert][utun7]\n");
}

}  // namespace
}  // namespace zarvo::sing_tun
