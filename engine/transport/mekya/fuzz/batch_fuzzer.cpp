// The client's send-loop batching under any sequence of packets, clock
// steps and passes: no packet is lost (but one too long for a bundle),
// none is reordered, a body stays within the request size bound unless it
// carries a single packet, and a deadline never lies in the past of its
// pass's start by more than the polling floor allows.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "engine/transport/mekya/internal.h"

using namespace zarvo;
using namespace std::chrono_literals;

namespace {

// The packets of one body, in order.
std::deque<std::string> Split(const std::string& body) {
  mekya::BundleDecoder d;
  d.Feed(net::ConstBytes(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  std::deque<std::string> out;
  std::string p;
  while (d.Next(p)) out.push_back(p);
  if (d.End()) abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int64_t max = data[0] == 0 ? 0 : int64_t(data[0]) * 8;
  const auto delay = std::chrono::milliseconds(int8_t(data[1]));
  const auto poll = std::chrono::milliseconds(int8_t(data[2]));
  mekya::RequestBatch b(max, delay, poll);
  auto now = mekya::Clock::time_point() + 1000h;
  std::deque<std::string> sent;  // packets handed to the batch, not yet in a body
  uint8_t tag = 0;
  auto finish = [&] {
    const std::string body = b.Take();
    auto got = Split(body);
    if (max > 0 && int64_t(body.size()) > max && got.size() != 1) abort();
    for (auto& g : got) {
      // Drop the too-long packets that were never bundled.
      while (!sent.empty() && sent.front().size() > mekya::kMaxPacket) sent.pop_front();
      if (sent.empty() || sent.front() != g) abort();
      sent.pop_front();
    }
  };
  b.Begin(now);
  if (b.Deadline() < now + mekya::kMinPollingInterval && !b.HasData()) abort();
  for (size_t i = 3; i < size; ++i) {
    const uint8_t op = data[i];
    if (op < 0x40) {
      now += std::chrono::milliseconds(op);
    } else if (op < 0x50 || b.Full() || now >= b.Deadline()) {
      finish();
      b.Begin(now);
      if (!b.HasData() && b.Deadline() < now + mekya::kMinPollingInterval) abort();
    } else {
      // A packet of a size from the byte (now and then one too long for a
      // bundle), its bytes naming its place.
      size_t len = op == 0xFF ? 70000 : size_t(op - 0x50) * 13;
      std::string p(len, char(++tag));
      sent.push_back(p);
      b.Add(std::move(p), now);
    }
  }
  finish();
  // What is still carried comes out with the next pass.
  b.Begin(now);
  finish();
  while (!sent.empty() && sent.front().size() > mekya::kMaxPacket) sent.pop_front();
  if (!sent.empty()) abort();
  return 0;
}
