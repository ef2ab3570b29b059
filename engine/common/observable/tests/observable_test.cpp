/*
 * Exercises the channel and the observable that fans a source channel out to subscriber queues,
 * covering blocking, closing, ordering, back-pressure and teardown. The threaded channel tests
 * spin on WaitingSenders() first, so a send is known to be blocked before the check, without
 * sleeps. The Observable tests send into a source of capacity 0, so a Send that returned true
 * means the delivery side has taken the event, not that a subscriber has read it.
 */
#include "engine/common/observable/observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zarvo::observable {
namespace {

TEST(Chan, RendezvousSendWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  while (ch.WaitingSenders() == 0) std::this_thread::yield();
  EXPECT_FALSE(sent);  // nobody took it yet
  EXPECT_EQ(ch.Receive(), 7);
  t.join();
  EXPECT_TRUE(sent);
  // With no buffer and no receiver waiting there is nowhere to put the value, so TrySend refuses
  // at once.
  EXPECT_FALSE(ch.TrySend(1));
}

TEST(Chan, BufferedCloseDrainsThenEnds) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  ch.Close();
  // A repeated Close must be harmless. It stops new sends, but 1 and 2 stay readable before
  // Receive reports the end.
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(ch.Closed());
}

TEST(Chan, CloseReleasesBlockedSenders) {
  // The two senders block for different reasons, no receiver on one channel and a taken slot on
  // the other; Close must wake both with false.
  Chan<int> zero(0), full(1);
  ASSERT_TRUE(full.Send(1));
  std::thread a([&] { EXPECT_FALSE(zero.Send(1)); });
  std::thread b([&] { EXPECT_FALSE(full.Send(2)); });
  while (zero.WaitingSenders() == 0 || full.WaitingSenders() == 0) std::this_thread::yield();
  zero.Close();
  full.Close();
  a.join();
  b.join();
  EXPECT_EQ(zero.Receive(), std::nullopt);  // the untaken value is gone
  EXPECT_EQ(full.Receive(), 1);
}

TEST(Observable, LateSubscriberMissesEarlierEvents) {
  auto src = std::make_shared<Chan<int>>(0);
  Observable<int> obs(src);
  auto a = obs.Subscribe().value();
  ASSERT_TRUE(src->Send(1));
  // Reading 1 here, before b subscribes, makes sure the event has already been handed out.
  // Otherwise it could still be under way when b joins.
  ASSERT_EQ(a->Receive(), 1);
  auto b = obs.Subscribe().value();
  ASSERT_TRUE(src->Send(2));
  EXPECT_EQ(a->Receive(), 2);
  EXPECT_EQ(b->Receive(), 2);
  EXPECT_EQ(b->TryReceive(), std::nullopt);
}

TEST(Observable, SubscribersShareOneOrder) {
  auto src = std::make_shared<Chan<int>>(0);
  Observable<int> obs(src);
  auto a = obs.Subscribe().value();
  auto b = obs.Subscribe().value();
  constexpr int kProducers = 4, kEach = 500;
  std::vector<int> got_a, got_b;
  std::thread ra([&] {
    // Each reader takes exactly 4 * 500 = 2000 events and then stops, so the source need not be
    // closed to end the threads.
    for (int i = 0; i < kProducers * kEach; ++i) got_a.push_back(*a->Receive());
  });
  std::thread rb([&] {
    for (int i = 0; i < kProducers * kEach; ++i) got_b.push_back(*b->Receive());
  });
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p)
    ps.emplace_back([&, p] {
      // Gives each producer its own range of values, so v / kEach names the sender: 1203 / 500 =
      // 2, the event with i = 203.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(src->Send(p * kEach + i));
    });
  for (auto& t : ps) t.join();
  ra.join();
  rb.join();
  EXPECT_EQ(got_a, got_b);
  // Each producer's events arrive in the order it sent them.
  std::vector<int> last(kProducers, -1);
  for (int v : got_a) {
    EXPECT_GT(v, last[v / kEach]);
    last[v / kEach] = v;
  }
}

TEST(Observable, StalledSubscriberHoldsTheSourceAndLosesNothing) {
  auto src = std::make_shared<Chan<int>>(0);
  Observable<int> obs(src);
  auto q = obs.Subscribe().value();
  // 200 fill the subscriber's queue; the 201st is taken by the delivery
  // thread, which then waits on the full queue.
  for (int i = 0; i < 201; ++i) ASSERT_TRUE(src->Send(i));
  std::atomic<bool> returned{false};
  std::thread t([&] {
    EXPECT_TRUE(src->Send(201));
    returned = true;
  });
  // The 202nd stays in the source until the subscriber reads.
  while (src->WaitingSenders() == 0) std::this_thread::yield();
  EXPECT_FALSE(returned);
  EXPECT_EQ(q->Len(), 200u);
  // One read frees one slot: the delivery thread can queue event 200 and go back to the source for
  // 201, which lets the blocked Send return.
  EXPECT_EQ(q->Receive(), 0);
  t.join();
  EXPECT_TRUE(returned);
  for (int i = 1; i <= 201; ++i) ASSERT_EQ(q->Receive(), i);
}

TEST(Observable, ClosingTheSourceEndsSubscribers) {
  auto src = std::make_shared<Chan<int>>(0);
  Observable<int> obs(src);
  auto q = obs.Subscribe().value();
  ASSERT_TRUE(src->Send(1));
  ASSERT_TRUE(src->Send(2));
  src->Close();
  EXPECT_EQ(q->Receive(), 1);
  EXPECT_EQ(q->Receive(), 2);
  EXPECT_EQ(q->Receive(), std::nullopt);
  // Reading the end of q first matters: it shows that the close has passed through the observable,
  // so Subscribe must now fail.
  auto late = obs.Subscribe();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "observable is closed");
  EXPECT_TRUE(obs.Done());
}

TEST(Observable, NoSubscribersDiscards) {
  auto src = std::make_shared<Chan<int>>(0);
  Observable<int> obs(src);
  EXPECT_FALSE(obs.HasSubscribers());
  // 300 is more than the 200 a subscriber's queue holds, so these sends would stall if events were
  // kept for someone.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(src->Send(i));
  auto q = obs.Subscribe().value();
  EXPECT_TRUE(obs.HasSubscribers());
  ASSERT_TRUE(src->Send(1000));
  // Only the event that was being handed out while Subscribe ran may still
  // reach the new subscriber; everything earlier was discarded.
  auto first = q->Receive();
  if (first == 299) first = q->Receive();
  EXPECT_EQ(first, 1000);
}

TEST(Observable, DestroyingWhileStalledDoesNotHang) {
  auto src = std::make_shared<Chan<int>>(0);
  auto obs = NewObservable(src);
  auto q = obs->Subscribe().value();
  // As in the stall test, 200 events fill the queue and the 201st leaves the delivery thread
  // waiting. Nobody reads q, so destruction itself must end that wait.
  for (int i = 0; i < 201; ++i) ASSERT_TRUE(src->Send(i));
  obs.reset();
  EXPECT_TRUE(q->Closed());
}

TEST(Subscriber, CloseTwiceClosesOnce) {
  Subscriber<int> s;
  ASSERT_TRUE(s.Buffer()->Send(5));
  s.Close();
  s.Close();
  // The value queued before the close is still delivered; only then does the queue report its end.
  EXPECT_EQ(s.Buffer()->Receive(), 5);
  EXPECT_EQ(s.Buffer()->Receive(), std::nullopt);
}

}  // namespace
}  // namespace zarvo::observable
