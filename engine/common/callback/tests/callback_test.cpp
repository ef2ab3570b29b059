#include "engine/common/callback/callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/common/net/tests/test_util.h"

namespace zarvo::callback {
namespace {

using namespace net::testutil;

Task<Result<size_t>> WriteOne(ConnPtr c) {
  std::vector<uint8_t> b{1};
  co_return co_await c->Write(b);
}

TEST(Callback, FirstWriteIsReportedOnce) {
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto p = RunOn(ex, MakeTcpPair());
  std::vector<std::optional<Error>> reports;
  auto c = NewFirstWriteCallBackConn(p.a, [&](const std::optional<Error>& e) { reports.push_back(e); });
  EXPECT_FALSE(c->WriterReplaceable());
  EXPECT_TRUE(c->ReaderReplaceable());
  p.a->Close();  // the first write fails
  EXPECT_FALSE(RunOn(ex, WriteOne(c)));
  EXPECT_FALSE(RunOn(ex, WriteOne(c)));
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0]);
  EXPECT_TRUE(Is(*reports[0], errs::Closed()));
  EXPECT_TRUE(c->WriterReplaceable());

  auto p2 = RunOn(ex, MakeTcpPair());
  int ok_reports = 0;
  auto c2 = NewFirstWriteCallBackConn(p2.a, [&](const std::optional<Error>& e) { ok_reports += e ? 100 : 1; });
  EXPECT_TRUE(RunOn(ex, WriteOne(c2)));
  EXPECT_TRUE(RunOn(ex, WriteOne(c2)));
  EXPECT_EQ(ok_reports, 1);
}

TEST(Callback, CloseHookRunsOnce) {
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  auto p = RunOn(ex, MakeTcpPair());
  std::atomic<int> hooks{0};
  auto c = NewCloseCallbackConn(p.a, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hooks++;
  });
  std::thread t([&] { c->Close(); });
  c->Close();
  // Both closes returned only after the hook finished.
  EXPECT_EQ(hooks.load(), 1);
  t.join();
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_EQ(c->Upstream(), p.a.get());
}

}  // namespace
}  // namespace zarvo::callback
