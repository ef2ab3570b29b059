// Packets from the adapter are hostile: the parser, the NAT rewrite and the
// fragment reassembly take anything without a crash, and a rewritten
// packet always parses again with a valid transport checksum.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/netstack/packet.h"
#include "lib/netstack/reassembly.h"

using namespace zarvo;
using namespace zarvo::netstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> pkt(data, data + size);
  auto ip = ParseIP(pkt);
  if (!ip) return 0;
  if (ip->total_len > pkt.size() || ip->header_len > ip->total_len) std::abort();
  auto t = ip->Transport(pkt);
  (void)ParseTCP(t);
  (void)ParseUDP(t);
  if (auto e = ParseEchoRequest(*ip, t)) (void)BuildEchoReply(*ip, *e);
  // Fragments, fed twice over (overlaps), within the bounds.
  static Reassembler r(Reassembler::Limits{.max_datagrams = 8, .max_bytes = 1 << 16});
  static Reassembler::Clock::time_point now{};
  now += std::chrono::milliseconds(100);
  if (ip->fragment) {
    (void)r.Add(pkt, *ip, now);
    (void)r.Add(pkt, *ip, now);
    if (r.Pending() > 8 || r.Bytes() > (1 << 16)) std::abort();
  }
  if (ip->proto == kProtoTCP && ParseTCP(t)) {
    netip::AddrPort s(ip->src, 1234), d(ip->dst, 4321);
    if (RewriteTCP(pkt, *ip, s, d)) {
      auto again = ParseIP(pkt);
      if (!again) std::abort();
      if (TransportChecksum(again->src, again->dst, kProtoTCP, again->Transport(pkt)) != 0) std::abort();
    }
  }
  if (ip->version == 4) (void)FragmentIPv4(pkt, 576, 1);
  if (ip->version == 6) {
    // Every piece fits and parses as a fragment of the same transport.
    for (const auto& f : FragmentIPv6(pkt, 1280, 1)) {
      auto fp = ParseIP(f);
      if (f.size() > 1280 || !fp || (f.size() < ip->total_len && fp->proto != ip->proto)) std::abort();
    }
  }
  return 0;
}
