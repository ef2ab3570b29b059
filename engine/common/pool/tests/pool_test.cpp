/*
 * Checks size classes, block reuse, ownership by scope and the pooled ByteBuffer through the
 * public calls. Reuse is shown by comparing pointers: a block is put back, taken again and must
 * have the same address. Such tests depend on no other taker stepping in, so they use an allocator
 * of their own or stay on one thread. A Slice frees nothing by itself, so blocks taken by hand go
 * back through Put.
 */
#include "engine/common/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace zarvo::pool {
namespace {

TEST(Pool, GetSizesClasses) {
  struct Case {
    size_t size;
    size_t cap;
  };
  const Case cases[] = {
      {1, 64},        {63, 64},       {64, 64},       {65, 128},        {128, 128},
      {129, 256},     {1000, 1024},   {4096, 4096},   {4097, 8192},     {16384, 16384},
      {32769, 65536}, {65536, 65536}, {65537, 65537}, {200000, 200000},
  };
  // The null entry stands for the allocator made in the loop body, so one table runs against both
  // the process-wide instance and a new one.
  for (auto alloc : {&Default(), static_cast<Allocator*>(nullptr)}) {
    auto own = NewAllocator();
    Allocator& a = alloc ? *alloc : *own;
    for (const auto& c : cases) {
      Slice s = a.Get(c.size);
      EXPECT_EQ(s.len, c.size) << c.size;
      EXPECT_EQ(s.cap, c.cap) << c.size;
      ASSERT_NE(s.data, nullptr);
      std::memset(s.data, 0xAB, s.cap);  // the whole block is usable
      EXPECT_TRUE(a.Put(s).has_value()) << c.size;
    }
  }
}

TEST(Pool, ClassOf) {
  EXPECT_EQ(ClassOf(1), 0);
  EXPECT_EQ(ClassOf(64), 0);
  EXPECT_EQ(ClassOf(65), 1);
  EXPECT_EQ(ClassOf(128), 1);
  EXPECT_EQ(ClassOf(129), 2);
  EXPECT_EQ(ClassOf(65536), 10);
}

TEST(Pool, ZeroSizeAndEmptyPut) {
  Slice s = Get(0);
  EXPECT_EQ(s.len, 0u);
  EXPECT_EQ(s.cap, 0u);
  EXPECT_TRUE(Put(s).has_value());
  EXPECT_TRUE(Put(Slice{}).has_value());
}

TEST(Pool, PutLooksOnlyAtCapacity) {
  auto a = NewAllocator();
  // Not a power of two: refused (and freed).
  auto r = a->Put(NewSlice(10, 100));
  // Stops the test if Put succeeded, as error() below needs a failed result.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "allocator Put() incorrect buffer size");
  EXPECT_TRUE(Is(r.error(), ErrIncorrectSize()));
  // Below the smallest class, or above the largest: dropped without error.
  EXPECT_TRUE(a->Put(NewSlice(32, 32)).has_value());
  EXPECT_TRUE(a->Put(NewSlice(1, 1)).has_value());
  EXPECT_TRUE(a->Put(NewSlice(131072, 131072)).has_value());
  // Capacity 4096 with length 10: the whole block goes to class 6 and comes
  // back for the next 4096-byte request.
  Slice big = NewSlice(10, 4096);
  uint8_t* p = big.data;
  EXPECT_TRUE(a->Put(big).has_value());
  // 3000 rounds up to the 4096-byte class, so the free list hands back the block just put there.
  Slice again = a->Get(3000);
  EXPECT_EQ(again.data, p);
  EXPECT_EQ(again.cap, 4096u);
  EXPECT_EQ(again.len, 3000u);
  EXPECT_TRUE(a->Put(again).has_value());
}

TEST(Pool, ReusedBlockKeepsOldBytes) {
  auto a = NewAllocator();
  Slice s = a->Get(100);
  std::memset(s.data, 0x5A, s.cap);
  uint8_t* p = s.data;
  ASSERT_TRUE(a->Put(s).has_value());
  // 100 and 128 both fall in the 128-byte class, so the same block returns. Bytes 100 to 127 lay
  // past the first slice's length but were filled through its capacity.
  Slice t = a->Get(128);
  ASSERT_EQ(t.data, p);
  // Nothing is cleared (past the free-list link at the front).
  EXPECT_EQ(t.data[100], 0x5A);
  EXPECT_EQ(t.data[127], 0x5A);
  ASSERT_TRUE(a->Put(t).has_value());
}

TEST(Pool, ThreadCacheReusesBlocks) {
  // Steady state on one thread: the same blocks go round.
  std::vector<uint8_t*> first;
  for (int i = 0; i < 4; ++i) {
    Slice s = Get(16384);
    first.push_back(s.data);
    ASSERT_TRUE(Put(s).has_value());
  }
  EXPECT_EQ(first[0], first[1]);
  EXPECT_EQ(first[1], first[3]);
}

TEST(Pool, BlockOwnsByScope) {
  uint8_t* p = nullptr;
  {
    Block b(2000);
    EXPECT_EQ(b.size(), 2000u);
    EXPECT_EQ(b.capacity(), 2048u);
    p = b.data();
    Block moved = std::move(b);
    // The move leaves an empty Slice in b, so only the destructor of moved returns the block.
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(moved.data(), p);
    moved.Resize(5000);
    EXPECT_EQ(moved.size(), 2048u);
  }
  // 2000 and 2048 share a class, so this takes the block that moved returned at the end of the
  // scope.
  Block again(2048);
  EXPECT_EQ(again.data(), p);
  Slice s = again.Release();
  EXPECT_EQ(again.data(), nullptr);
  EXPECT_TRUE(Put(s).has_value());
}

// Blocks travel between threads (taken on one, returned on another) and no
// block is ever held by two takers at once.
TEST(Pool, ConcurrentTakersNeverShareABlock) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  std::mutex mu;
  std::vector<Slice> handoff;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::vector<Slice> held;
      for (int i = 0; i < kRounds; ++i) {
        // Sizes run from 64 to 16384 bytes, shifted by thread: t = 3 and i = 7 give 64 << 1 = 128.
        size_t size = size_t{64} << ((i + t) % 9);
        Slice s = Get(size);
        // Threads write 1 to 4, so a block shared by two of them can show a foreign value in the
        // check below.
        std::memset(s.data, t + 1, s.len);
        held.push_back(s);
        if (held.size() == 8) {
          for (auto& h : held) {
            for (size_t k = 0; k < h.len; k += 61)
              if (h.data[k] != t + 1) bad = true;
          }
          // Give half away to be returned by some other thread.
          std::lock_guard lk(mu);
          for (int k = 0; k < 4; ++k) {
            handoff.push_back(held.back());
            held.pop_back();
          }
          for (auto& h : held) (void)Put(h);
          held.clear();
          while (handoff.size() > 4) {
            (void)Put(handoff.back());
            handoff.pop_back();
          }
        }
      }
      // 3000 rounds are exactly 375 batches of 8, so blocks remain here only if kRounds or the
      // batch size changes.
      for (auto& h : held) (void)Put(h);
    });
  }
  for (auto& t : ts) t.join();
  // The threads are joined, so no lock is needed; blocks taken on workers go back on this thread.
  for (auto& h : handoff) (void)Put(h);
  EXPECT_FALSE(bad);
}

TEST(PoolDeathTest, NegativeSizeFaults) {
  // This style runs the test binary anew for the child process instead of carrying on from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)Get(static_cast<size_t>(-1)), "alloc.Get: len out of range");
}

#if defined(__SANITIZE_ADDRESS__)
// A block touched after Put is reported like memory touched after free.
TEST(PoolDeathTest, UseAfterPutIsReportedUnderASan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Slice s = Get(100);
        (void)Put(s);
        volatile uint8_t v = s.data[50];
        (void)v;
      },
      "use-after-poison");
}
#endif

TEST(ByteBuffer, PutBufferEmptiesAndKeepsCapacity) {
  ByteBuffer* raw = nullptr;
  size_t cap = 0;
  {
    BufferPtr b = GetBuffer();
    b->WriteString("hello, ");
    b->WriteString(std::string(300, 'x'));
    cap = b->Cap();
    raw = b.get();
    // The move leaves b null, so the end of the scope does not return the buffer a second time.
    PutBuffer(std::move(b));
  }
  BufferPtr b = GetBuffer();
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(b->Len(), 0u);
  EXPECT_EQ(b->Cap(), cap);
}

TEST(ByteBuffer, ReadWriteAndUnread) {
  ByteBuffer b;
  b.WriteString("abcdef");
  uint8_t tmp[2];
  EXPECT_EQ(b.Read(tmp), 2u);
  EXPECT_EQ(tmp[0], 'a');
  EXPECT_EQ(b.ReadByte(), uint8_t{'c'});
  EXPECT_TRUE(b.UnreadByte());
  // The last operation is now an UnreadByte and not a read, so a second step back is refused.
  EXPECT_FALSE(b.UnreadByte());
  auto n = b.Next(2);
  EXPECT_EQ(std::string(n.begin(), n.end()), "cd");
  EXPECT_EQ(b.String(), "ef");
  b.Truncate(1);
  EXPECT_EQ(b.String(), "e");
  auto ext = b.Extend(2);
  ext[0] = 'g';
  ext[1] = 'h';
  EXPECT_EQ(b.String(), "egh");
  b.WriteByte('!');
  EXPECT_EQ(b.String(), "egh!");
  EXPECT_EQ(b.ReadByte(), uint8_t{'e'});
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_FALSE(b.ReadByte().has_value());
}

}  // namespace
}  // namespace zarvo::pool
