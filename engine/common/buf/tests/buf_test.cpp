#include "engine/common/buf/buf.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zarvo::buf {
namespace {

TEST(Buffer, NewPacketReleasesIntoItsClass) {
  uint8_t* area = nullptr;
  {
    Buffer b = NewPacket();
    EXPECT_EQ(b.Cap(), 16384u);
    EXPECT_EQ(b.RawCap(), 16384u);
    EXPECT_EQ(b.Start(), 0u);
    EXPECT_EQ(b.End(), 0u);
    EXPECT_TRUE(b.Managed());
    area = b.Raw().data();
    b.Release();
    EXPECT_EQ(b.Raw().data(), nullptr);
    EXPECT_EQ(b.Cap(), 0u);
  }
  // The block went back to the 16 KiB class: the next taker gets it.
  pool::Slice s = pool::Get(16384);
  EXPECT_EQ(s.data, area);
  (void)pool::Put(s);
}

TEST(Buffer, HeadroomForHeaderAndTrailer) {
  // A layer reserves 5 bytes in front for its header and 16 behind for a tag.
  Buffer b = Buffer::NewWithHeadroom(5, 100, 16);
  EXPECT_EQ(b.Start(), 5u);
  EXPECT_EQ(b.Cap(), 105u);
  EXPECT_EQ(b.RawCap(), 128u);
  ASSERT_TRUE(b.WriteString("payload").has_value());
  auto hdr = b.ExtendHeader(2);
  hdr[0] = 'H';
  hdr[1] = ':';
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "H:payload");
  // Fill the payload room, then the reserved rear takes the tag.
  b.Extend(b.FreeLen());
  EXPECT_TRUE(b.IsFull());
  EXPECT_FALSE(b.WriteByte('x').has_value());
  b.OverCap(16);
  auto tag = b.Extend(16);
  std::memset(tag.data(), 'T', tag.size());
  EXPECT_EQ(b.Len(), 2u + 100u + 16u);
  EXPECT_EQ(b[0], 'H');
  EXPECT_EQ(b[b.Len() - 1], 'T');
}

TEST(Buffer, WindowOperations) {
  Buffer b = NewSize(64);
  ASSERT_TRUE(b.WriteString("0123456789").has_value());
  b.Advance(3);
  EXPECT_EQ(b.Len(), 7u);
  EXPECT_EQ(b[0], '3');
  b.Truncate(4);
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "3456");
  uint8_t out[3];
  EXPECT_EQ(b.Read(out), 3u);
  EXPECT_EQ(out[2], '5');
  EXPECT_EQ(b.Len(), 1u);
  b.Resize(0, 10);
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "0123456789");
  b.Reset(8);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Start(), 8u);
  b.Reserve(50);
  EXPECT_EQ(b.Cap(), 14u);
  EXPECT_FALSE(b.Write(std::vector<uint8_t>(7)).has_value());
  EXPECT_EQ(b.Write(std::vector<uint8_t>(6)).value(), 6u);
}

TEST(Buffer, UnmanagedViewsAndCopies) {
  uint8_t raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Buffer full = As(raw);
  EXPECT_EQ(full.Len(), 8u);
  EXPECT_FALSE(full.Managed());
  Buffer owned = full.ToOwned();
  EXPECT_TRUE(owned.Managed());
  EXPECT_EQ(owned.Len(), 8u);
  raw[0] = 9;
  EXPECT_EQ(owned[0], 1);  // a copy
  full.Release();          // unmanaged: nothing happens
  EXPECT_EQ(full.Len(), 8u);

  Buffer empty = With(raw);
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_EQ(empty.Cap(), 8u);
  ASSERT_TRUE(empty.WriteString("ab").has_value());
  EXPECT_EQ(raw[0], 'a');
}

TEST(Buffer, ReferenceCountDefersRelease) {
  Buffer b = NewSize(100);
  b.IncRef();
  b.Release();
  EXPECT_NE(b.Raw().data(), nullptr);
  b.DecRef();
  b.Release();
  EXPECT_EQ(b.Raw().data(), nullptr);

  std::vector<Buffer> list;
  list.push_back(NewSize(10));
  list.push_back(NewSize(20));
  ReleaseMulti(list);
  EXPECT_EQ(list[0].Cap(), 0u);
  EXPECT_EQ(list[1].Cap(), 0u);
}

TEST(Buffer, LeakHandsOverTheArea) {
  Buffer b = NewSize(30);
  ASSERT_TRUE(b.WriteString("xyz").has_value());
  pool::Slice s = b.Leak();
  EXPECT_EQ(b.Cap(), 0u);
  EXPECT_EQ(s.len, 3u);
  EXPECT_EQ(s.cap, 64u);
  EXPECT_TRUE(pool::Put(s).has_value());
}

TEST(BufferDeathTest, OverflowFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Buffer b = NewSize(4);
  EXPECT_DEATH(b.Extend(5), "buffer overflow");
  EXPECT_DEATH(b.ExtendHeader(1), "buffer overflow");
}

}  // namespace
}  // namespace zarvo::buf
