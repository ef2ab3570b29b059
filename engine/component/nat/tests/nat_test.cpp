#include "engine/component/nat/nat.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/common/once/latch.h"

namespace zarvo::nat {
namespace {

// Does nothing, since the tests compare only which sender object they get back.
class NopSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  async::Task<Result<void>> DoSniff(constant::MetadataPtr) override { co_return Result<void>{}; }
  async::Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  netip::Addr RestoreReadFrom(const netip::Addr& a) const override { return a; }
  void Send(constant::PacketAdapterPtr) override {}
};

TEST(Table, ConcurrentCreatorsOfOneKeyMakeOneSender) {
  auto t = New();
  std::atomic<int> made{0}, existed{0};
  // Sized beforehand so that each thread writes its own slot and no lock is needed.
  std::vector<constant::PacketSenderPtr> got(8);
  once::Latch start;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Holds the threads back until all are started, so that their calls overlap as much as
      // possible.
      start.Wait();
      auto [s, loaded] = t->GetOrCreate("127.0.0.1:5353", [&] {
        made.fetch_add(1);
        return std::make_shared<NopSender>();
      });
      got[i] = s;
      if (loaded) existed.fetch_add(1);
    });
  start.Release();
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), 1);
  // Eight callers less the one that created the entry.
  EXPECT_EQ(existed.load(), 7);
  for (auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(t->Get("127.0.0.1:5353"), got[0]);
  t->Delete("127.0.0.1:5353");
  t->Delete("127.0.0.1:5353");  // missing: no error
  EXPECT_EQ(t->Get("127.0.0.1:5353"), nullptr);
  EXPECT_EQ(t->Size(), 0);
}

TEST(Table, LocalConnMapsBelongToAnEntry) {
  auto t = New();
  int visited = 0;
  t->RangeForLocalConn("none", [&](const std::string&, const net::PacketConnPtr&) { return ++visited, true; });
  EXPECT_EQ(visited, 0);
  EXPECT_FALSE(t->AddForLocalConn("none", "k", nullptr));
  t->GetOrCreate("c", [] { return std::make_shared<NopSender>(); });
  // A null connection will do, as only the key and the number of visits are checked.
  EXPECT_TRUE(t->AddForLocalConn("c", "1.1.1.1:53", nullptr));
  t->RangeForLocalConn("c", [&](const std::string& k, const net::PacketConnPtr&) {
    EXPECT_EQ(k, "1.1.1.1:53");
    return ++visited, true;
  });
  EXPECT_EQ(visited, 1);
  auto [lock, existed] = t->GetOrCreateLockForLocalConn("c", "1.1.1.1:53");
  EXPECT_TRUE(lock);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(t->GetOrCreateLockForLocalConn("c", "1.1.1.1:53").second);
  t->DeleteForLocalConn("c", "1.1.1.1:53");
  t->DeleteLockForLocalConn("c", "1.1.1.1:53");
  // False again because the latch was deleted; this call makes a new one.
  EXPECT_FALSE(t->GetOrCreateLockForLocalConn("c", "1.1.1.1:53").second);
}

// Records the address of each write and reports all bytes as written.
class Target final : public constant::WriteBacker {
 public:
  std::vector<netip::AddrPort> got;
  async::Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort a) override {
    got.push_back(a);
    co_return b.size();
  }
};

TEST(WriteBackProxy, FollowsItsLatestTarget) {
  auto a = std::make_shared<Target>(), b = std::make_shared<Target>();
  auto p = NewWriteBackProxy(a);
  async::Runtime rt(1);
  auto write = [&](uint16_t port) {
    std::promise<Result<size_t>> done;
    auto f = done.get_future();
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame. Captures would live in the lambda object, which is gone once this statement
    // ends.
    async::Spawn(rt.ExecutorAt(0), [](constant::WriteBackProxyPtr p, uint16_t port,
                                      std::promise<Result<size_t>>* done) -> async::Task<void> {
      const uint8_t one[1] = {1};
      auto r = co_await p->WriteBack(one, netip::AddrPort(netip::Addr::V4Loopback(), port));
      done->set_value(r);
    }(p, port, &done));
    return f.get();
  };
  // An error would turn into 0, so 1 shows that the single byte was accepted.
  EXPECT_EQ(write(1).value_or(0), 1u);
  p->UpdateWriteBack(b);
  EXPECT_EQ(write(2).value_or(0), 1u);
  // One write each: port 1 went to the first target and port 2, after the update, to the second.
  ASSERT_EQ(a->got.size(), 1u);
  ASSERT_EQ(b->got.size(), 1u);
  EXPECT_EQ(b->got[0].port(), 2);
}

}  // namespace
}  // namespace zarvo::nat
