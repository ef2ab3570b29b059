#include "engine/tunnel/statistic/statistic.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/coro.h"
#include "tests/support/stub_proxy.h"

namespace zarvo::statistic {
namespace {

using namespace std::chrono_literals;

// An outbound that carries nothing and counts its closes.
class CountingConn final : public constant::Conn {
 public:
  net::Task<Result<size_t>> Read(net::Bytes b) override {
    co_return b.size() < 3 ? b.size() : size_t{3};
  }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override { co_return b.size(); }
  void Close() override { ++closes; }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return {}; }
  std::string RemoteDestination() const override { return "203.0.113.1:443"; }
  std::atomic<int> closes{0};
};

using zarvo::testing::Await;

class Rule final : public constant::Rule {
 public:
  std::string Adapter() const override { return "DIRECT"; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) const override { return {}; }
  std::string Payload() const override { return "example.com"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }
};

TEST(TCPTracker, JoinsCountsAndLeavesOnce) {
  Manager manager;
  auto conn = std::make_shared<CountingConn>();
  zarvo::testing::StubProxy direct("DIRECT");
  conn->AppendToChains(direct);
  auto m = std::make_shared<constant::Metadata>();
  auto t = NewTCPTracker(conn, &manager, m, std::make_shared<Rule>(), 5, 0, true);
  EXPECT_EQ(m->RemoteDst, "203.0.113.1:443");
  EXPECT_EQ(manager.Get(t->ID()), t);
  EXPECT_EQ(manager.Size(), 1);
  EXPECT_EQ(t->ID().size(), 36u);
  auto info = t->Info();
  EXPECT_EQ(info->Rule, "DomainSuffix");
  EXPECT_EQ(info->RulePayload, "example.com");
  EXPECT_EQ(info->Chain, constant::Chain{"DIRECT"});
  EXPECT_EQ(info->UploadTotal.load(), 5);
  EXPECT_EQ(manager.Total(), std::make_pair(int64_t{5}, int64_t{0}));

  std::vector<uint8_t> buf(10);
  EXPECT_EQ(Await(t->Write(buf)).value(), 10u);
  EXPECT_EQ(Await(t->Read(buf)).value(), 3u);
  EXPECT_EQ(info->UploadTotal.load(), 15);
  EXPECT_EQ(info->DownloadTotal.load(), 3);
  EXPECT_EQ(manager.Total(), std::make_pair(int64_t{15}, int64_t{3}));

  t->Close();
  t->Close();
  EXPECT_EQ(conn->closes.load(), 1);
  EXPECT_EQ(manager.Get(t->ID()), nullptr);
  int visited = 0;
  manager.Range([&](const TrackerPtr&) { return ++visited, true; });
  EXPECT_EQ(visited, 0);
}

TEST(TCPTracker, WithoutPushTheManagerStaysUntouched) {
  Manager manager;
  auto t = NewTCPTracker(std::make_shared<CountingConn>(), &manager, std::make_shared<constant::Metadata>(),
                         nullptr, 7, 2, false);
  std::vector<uint8_t> buf(4);
  (void)Await(t->Write(buf));
  EXPECT_EQ(t->Info()->UploadTotal.load(), 11);
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 2);
  EXPECT_EQ(t->Info()->Rule, "");
  EXPECT_EQ(manager.Total(), std::make_pair(int64_t{0}, int64_t{0}));
  t->Close();
}

TEST(ZarvoWaitForUDPRelease, ReturnsWhenReleasedOrAfterAQuarterSecond) {
  auto a = std::make_shared<once::Latch>(), b = std::make_shared<once::Latch>();
  a->Release();
  b->Release();
  Await(ZarvoWaitForUDPRelease({}));
  Await(ZarvoWaitForUDPRelease({a, b}));

  // A signal raised while the wait runs lets it go on.
  auto late = std::make_shared<once::Latch>();
  std::thread raiser([late] { late->Release(); });
  Await(ZarvoWaitForUDPRelease({a, late}));
  raiser.join();

  // One that is never raised: the wait ends at the time limit (the timer
  // cannot fire before it).
  auto never = std::make_shared<once::Latch>();
  const auto start = std::chrono::steady_clock::now();
  Await(ZarvoWaitForUDPRelease({a, never, b}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

}  // namespace
}  // namespace zarvo::statistic
