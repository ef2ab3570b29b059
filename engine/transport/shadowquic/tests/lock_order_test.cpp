// One association used from several threads at once: writes from both test
// loops (new addresses, so the send lock, the table lock and the connection
// state's lock nest), payloads delivered to it from a plain thread and
// through the connection while a loop reads, and its close from a third
// thread. Nothing deadlocks, every write ends, and the close frees every
// send ID, also those a write took while the close ran.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/transport/shadowquic/tests/udp_pair.h"
#include "engine/transport/shadowquic/udp.h"
#include "tests/support/coro.h"

namespace zarvo::shadowquic {
namespace {

using zarvo::testing::Await;
using zarvo::testing::RunOn;
using zarvo::testing::TestRuntime;

netip::AddrPort LockTarget(uint8_t who, int i) {
  return netip::AddrPort(netip::Addr::V4({198, 51, 100, who}), static_cast<uint16_t>(1000 + i));
}

// Writes done and writers ended, for the closer to wait on.
struct LockCounts {
  std::mutex mu;
  std::condition_variable changed;
  int written = 0, writersDone = 0;
  void Add(int LockCounts::*field) {
    {
      std::lock_guard lk(mu);
      ++(this->*field);
    }
    changed.notify_all();
  }
};

constexpr int kWrites = 300;

// Writes until the first failure (the close), each to a new address: every
// write announces, so the close lands on one in flight.
net::Task<void> LockWriter(std::shared_ptr<Association> a, uint8_t who, std::shared_ptr<LockCounts> n) {
  const uint8_t payload[16] = {who};
  for (int i = 0; i < kWrites; ++i) {
    auto w = a->WriteTo(payload, LockTarget(who, i));
    if (!co_await std::move(w)) break;
    n->Add(&LockCounts::written);
  }
  n->Add(&LockCounts::writersDone);
}

net::Task<Result<void>> LockReader(std::shared_ptr<Association> a) {
  std::vector<uint8_t> buf(64);
  for (;;) {
    auto r = a->ReadFrom(buf);
    auto d = co_await std::move(r);
    if (!d) co_return Fail(d.error());
  }
}

TEST(ShadowQuicUDP, OneAssociationFromManyThreads) {
  auto p = Await(Connect(Association::Mode::kDatagram));
  ASSERT_TRUE(p) << p.error().Text();
  // The server answers what it reads, so payloads also reach the client's
  // association through the connection.
  async::Spawn(TestRuntime().ExecutorAt(0), [](std::shared_ptr<Association> s) -> net::Task<void> {
    std::vector<uint8_t> buf(64);
    for (;;) {
      auto r = s->ReadFrom(buf);
      auto d = co_await std::move(r);
      if (!d) co_return;
      auto w = s->WriteTo(net::ConstBytes(buf.data(), d->size), d->from);
      (void)co_await std::move(w);
    }
  }(p->s));

  auto n = std::make_shared<LockCounts>();
  Result<void> readEnd;
  std::thread reader([&] { readEnd = RunOn(TestRuntime().ExecutorAt(1), LockReader(p->c)); });
  std::thread w0([&] { RunOn(TestRuntime().ExecutorAt(0), LockWriter(p->c, 1, n)); });
  std::thread w1([&] { RunOn(TestRuntime().ExecutorAt(1), LockWriter(p->c, 2, n)); });
  std::atomic<bool> stop{false};
  std::thread deliverer([&] {
    const uint8_t payload[32] = {9};
    for (int i = 0; !stop.load(); ++i) {
      const auto id = static_cast<uint16_t>(4000 + i % 8);
      if (i % 64 == 0) p->client->StoreRecv(id, p->c, socks5::ParseAddrToSocksAddr(LockTarget(3, i % 8)));
      p->client->FeedDatagram(id, payload);
      if (i % 64 == 63) p->client->RemoveRecvIDs(p->c.get(), {id});
    }
  });
  std::thread closer([&] {
    // Once both writers are well under way (or done).
    std::unique_lock lk(n->mu);
    n->changed.wait(lk, [&] { return n->written >= kWrites / 2 || n->writersDone == 2; });
    lk.unlock();
    p->c->Close();
  });
  closer.join();
  w0.join();
  w1.join();
  reader.join();
  stop = true;
  deliverer.join();

  EXPECT_GE(n->written, kWrites / 2);
  ASSERT_FALSE(readEnd);
  EXPECT_TRUE(Is(readEnd.error(), errs::Closed())) << readEnd.error().Text();
  auto late = Await(p->c->WriteTo(net::ConstBytes(), LockTarget(1, 0)));
  EXPECT_FALSE(late);
  // Every send ID came back: the whole space is free again.
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(p->client->AllocSendID()) << i;
  p->client->CloseWithError(0, "done");
  p->ep->Close();
}

}  // namespace
}  // namespace zarvo::shadowquic
