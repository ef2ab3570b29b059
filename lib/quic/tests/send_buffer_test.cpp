#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lib/quic/send_buffer.h"

namespace zarvo::quic {
namespace {

uint8_t ByteAt(uint64_t offset) { return static_cast<uint8_t>(offset * 7 + offset / 251); }

// Every chunk the buffer hands out holds the stream's bytes at its offset,
// while acknowledgements (in order and not), losses and writes of uneven
// sizes make its ring wrap around and grow with bytes still held.
TEST(QuicSendBuffer, ChunksKeepTheirBytesAcrossWrapAndGrowth) {
  SendBuffer b;
  uint64_t written = 0;
  auto write = [&](size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = ByteAt(written + i);
    b.Append(data);
    written += n;
  };
  auto send = [&](size_t max_len) {
    auto c = b.Next(max_len, UINT64_MAX);
    if (!c) return SendBuffer::Chunk{};
    for (size_t i = 0; i < c->data.size(); ++i) {
      EXPECT_EQ(c->data[i], ByteAt(c->offset + i)) << "offset " << c->offset + i;
    }
    b.OnSent(*c, c->data.size());
    return *c;
  };
  uint64_t rng = 1;
  auto next = [&](uint64_t n) {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    return (rng >> 33) % n;
  };
  std::vector<SendBuffer::Chunk> out;  // sent, not yet acknowledged or lost
  for (int round = 0; round < 400; ++round) {
    write(500 + next(3000));
    while (b.HasNew() || b.HasRetransmission()) {
      auto c = send(1 + next(1400));
      if (c.data.empty()) break;
      out.push_back(c);
    }
    // Acknowledge most, out of order now and then, lose a few.
    while (out.size() > 2) {
      size_t i = next(4) == 0 ? next(out.size()) : 0;
      auto c = out[i];
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
      if (next(10) == 0)
        b.OnLost(c.offset, c.data.size());
      else
        b.OnAcked(c.offset, c.data.size());
    }
    // Growth while bytes are held now and then: a large write.
    if (round % 50 == 49) write(20000);
  }
  for (const auto& c : out) b.OnAcked(c.offset, c.data.size());
  while (b.HasNew() || b.HasRetransmission()) {
    auto c = send(1400);
    b.OnAcked(c.offset, c.data.size());
  }
  EXPECT_EQ(b.End(), written);
  EXPECT_TRUE(b.AllAcked());
}

}  // namespace
}  // namespace zarvo::quic
