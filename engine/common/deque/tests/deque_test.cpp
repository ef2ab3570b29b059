/*
 * Pins down how the ring grows, shrinks and wraps by checking Len() and Cap() next to the order of
 * the items popped. Each case starts from a fresh Deque, whose storage is allocated by its first
 * push. The steps are counted against the default capacity of 8, so changing kMinCapacity means
 * reworking the numbers here.
 */
#include "engine/common/deque/deque.h"

#include <gtest/gtest.h>

namespace zarvo::deque {
namespace {

TEST(Deque, GrowsFromEightAndKeepsOrder) {
  Deque<int> d;
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8u);
  EXPECT_EQ(d.MinCap(), 8u);
  // The ninth push finds 8 items in 8 slots, so Grow() doubles the ring before storing.
  for (int i = 1; i < 9; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 16u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(d.PopFront(), i);
}

TEST(Deque, ShrinksAtAQuarterNotBelowMin) {
  Deque<int> d;
  for (int i = 0; i < 9; ++i) d.PushBack(i);  // 16 slots
  size_t popped = 0;
  while (d.Len() > 5) {
    d.PopBack();
    ++popped;
  }
  EXPECT_EQ(d.Cap(), 16u);
  d.PopBack();  // leaves 4: 4 * 4 == 16
  EXPECT_EQ(d.Cap(), 8u);
  EXPECT_EQ(d.Len(), 4u);
  while (d.Len() > 0) d.PopFront();  // 2 * 4 == 8, but never below the minimum
  EXPECT_EQ(d.Cap(), 8u);
}

TEST(Deque, WrapsAroundTheRing) {
  Deque<std::string> d;
  for (int i = 0; i < 3; ++i) d.PushBack(std::to_string(i));
  d.PopFront();
  d.PopFront();
  // The head is at slot 2, so items 8 and 9 land in slots 0 and 1 and fill the ring without
  // growing it.
  for (int i = 3; i < 10; ++i) d.PushBack(std::to_string(i));  // tail wraps past the end
  EXPECT_EQ(d.Cap(), 8u);
  for (int i = 2; i < 10; ++i) EXPECT_EQ(d.PopFront(), std::to_string(i));
}

TEST(Deque, StackUseAndSwap) {
  Deque<int> d;
  d.SetBaseCap(8);
  for (int i = 0; i < 5; ++i) d.PushBack(i);
  EXPECT_EQ(d.PopBack(), 4);
  d.Swap(0, 3);
  EXPECT_EQ(d.At(0), 3);
  EXPECT_EQ(d.At(3), 0);
  d.Swap(1, 1);
  EXPECT_EQ(d.At(1), 1);
}

TEST(Deque, ClearKeepsCapacity) {
  Deque<int> d;
  for (int i = 0; i < 6; ++i) d.PushBack(i);
  for (int i = 0; i < 4; ++i) d.PopFront();
  for (int i = 0; i < 5; ++i) d.PushBack(i);  // wrapped
  d.Clear();
  EXPECT_EQ(d.Len(), 0u);
  EXPECT_EQ(d.Cap(), 8u);
  d.PushBack(42);
  EXPECT_EQ(d.At(0), 42);
  EXPECT_EQ(d.PopBack(), 42);
}

TEST(DequeDeathTest, Faults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Deque<int> d;
  EXPECT_DEATH(d.PopBack(), "deque: PopBack\\(\\) called on empty queue");
  EXPECT_DEATH(d.PopFront(), "deque: PopFront\\(\\) called on empty queue");
  for (int i = 0; i < 3; ++i) d.PushBack(i);
  // With three items the last valid index is 2, so 3 tests the exact bound.
  EXPECT_DEATH(d.Swap(0, 3), "deque: index out of range 3 with length 3");
}

}  // namespace
}  // namespace zarvo::deque
