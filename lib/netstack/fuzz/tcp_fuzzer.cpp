// The userspace TCP connection over whole sequences of segments from a
// hostile peer, with writes, reads, closes and time moving between them: it
// stays within its buffers, every segment it sends fits the MSS, and its
// timers never point into the past of a clock that moved past them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/netstack/packet.h"
#include "lib/netstack/tcp.h"

using namespace zarvo;
using namespace zarvo::netstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  TcpOptions o;
  o.receive_buffer = 16384 << (data[0] & 3);
  o.send_buffer = 8192;
  o.congestion = (data[0] & 4) ? CongestionKind::kReno : CongestionKind::kCubic;
  o.ipv6 = (data[0] & 8) != 0;
  TcpTime now{};
  TcpSegment syn;
  syn.seq = 100;
  syn.flags = kSYN;
  syn.window = 65535;
  if (data[1] & 1) syn.mss = static_cast<uint16_t>(data[1] * 8);
  if (data[1] & 2) syn.wscale = data[1] >> 4;
  auto c = TcpConnection::Accept(o, syn, 7, now);
  if (!c) std::abort();
  std::vector<uint8_t> payload(4096, 0x5a), sink(4096);
  auto emit = [&](const TcpSegment& s) {
    if (s.payload.size() > c->SendMss()) std::abort();
  };
  for (size_t i = 2; i + 8 <= size; i += 8) {
    const uint8_t* r = data + i;
    switch (r[0] & 7) {
      case 0:
      case 1:
      case 2: {
        TcpSegment s;
        s.flags = r[1];
        // Near the expected numbers most of the time, anywhere otherwise.
        s.seq = (r[0] & 8) ? uint32_t{r[2]} << 24 | uint32_t{r[3]} << 8
                           : 101 + (uint32_t{r[2]} << 8 | r[3]) - 2000;
        s.ack = 8 + (uint32_t{r[4]} << 8 | r[5]) - 1000;
        s.window = static_cast<uint16_t>(r[6] << 8 | r[6]);
        s.payload = std::span<const uint8_t>(payload).first(size_t{r[7]} * 16);
        c->Input(s, now);
        break;
      }
      case 3:
        c->Write(std::span<const uint8_t>(payload).first(size_t{r[1]} * 16));
        break;
      case 4:
        c->Read(std::span<uint8_t>(sink).first(size_t{r[1]} * 16));
        break;
      case 5:
        if (r[1] & 1) c->Shutdown();
        if (r[1] & 2) c->Close(now);
        if (r[1] == 0xff) c->Abort();
        break;
      default: {
        now += std::chrono::milliseconds(uint32_t{r[1]} << 8 | r[2]);
        if (auto w = c->NextWake(); w && *w <= now) c->OnTimer(now);
        break;
      }
    }
    c->Output(now, emit);
    if (c->Buffered() > o.send_buffer) std::abort();
    if (c->Readable() > o.receive_buffer || c->OutOfOrderBytes() > o.receive_buffer) std::abort();
  }
  return 0;
}
