// The receive path of two devices facing each other over hostile datagram
// sequences and moves of a manual clock: the input becomes packets sent
// both ways, raw datagrams, recorded datagrams replayed or with one byte
// changed, load switched on and off, and time moving. Seeded randomness,
// so a run depends on its input alone. What comes out of a device must be
// a packet the other side sent, from inside its allowed IPs; every datagram
// has one of the protocol's sizes.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <set>
#include <vector>

#include "lib/wireguard/device.h"

using namespace zarvo;
using namespace zarvo::wireguard;

namespace {

Key KeyOf(uint8_t seed) {
  Key k;
  std::mt19937 r(seed);
  for (auto& b : k) b = static_cast<uint8_t>(r());
  return k;
}

std::vector<uint8_t> Ip4(uint8_t src, uint8_t dst, size_t n, uint8_t fill) {
  std::vector<uint8_t> p(20 + n, fill);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = src;
  p[16] = 10, p[17] = 0, p[18] = 0, p[19] = dst;
  return p;
}

bool GoodSize(size_t n) {
  return n == kInitiationSize || n == kResponseSize || n == kCookieReplySize ||
         (n >= kKeepaliveSize && (n - kKeepaliveSize) % 16 == 0);
}

struct Side {
  explicit Side(uint8_t seed, const std::chrono::system_clock::time_point* wall)
      : rng(seed),
        dev(KeyOf(seed), DeviceEnv{[this](std::span<uint8_t> b) {
                                     for (auto& x : b) x = static_cast<uint8_t>(rng());
                                   },
                                   [wall] { return *wall; }}) {}
  std::mt19937 rng;
  Device dev;
  netip::AddrPort addr;
  std::set<std::vector<uint8_t>> sent;  // packets it sent into the tunnel
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::time_point{} + std::chrono::hours(500000);
  Time now = Time{} + std::chrono::hours(1000);
  Side a(1, &wall), b(2, &wall);
  a.addr = netip::AddrPort(netip::Addr::V4({192, 0, 2, 1}), 51820);
  b.addr = netip::AddrPort(netip::Addr::V4({192, 0, 2, 2}), 51820);
  PeerConfig to_b;
  to_b.public_key = b.dev.PublicKey();
  to_b.allowed_ips = {*netip::ParsePrefix("10.0.0.2/32")};
  to_b.endpoint = b.addr;
  a.dev.AddPeer(to_b);
  PeerConfig to_a;
  to_a.public_key = a.dev.PublicKey();
  to_a.allowed_ips = {*netip::ParsePrefix("10.0.0.1/32")};
  b.dev.AddPeer(to_a);
  std::deque<std::vector<uint8_t>> history;

  // Carries what came out until both are quiet, checking each piece.
  auto carry = [&](Output& oa, Output& ob) {
    for (int round = 0; round < 64 && (!oa.datagrams.empty() || !ob.datagrams.empty()); ++round) {
      Output na, nb;
      for (auto& d : oa.datagrams) {
        if (!GoodSize(d.bytes.size())) std::abort();
        history.push_back(d.bytes);
        b.dev.Receive(d.bytes, a.addr, now, nb);
      }
      for (auto& d : ob.datagrams) {
        if (!GoodSize(d.bytes.size())) std::abort();
        history.push_back(d.bytes);
        a.dev.Receive(d.bytes, b.addr, now, na);
      }
      while (history.size() > 32) history.pop_front();
      for (auto& p : na.packets)
        if (!b.sent.count(p)) std::abort();
      for (auto& p : nb.packets)
        if (!a.sent.count(p)) std::abort();
      oa = std::move(na);
      ob = std::move(nb);
    }
  };

  for (size_t i = 0; i + 2 <= size;) {
    const uint8_t op = data[i], arg = data[i + 1];
    i += 2;
    Output oa, ob;
    switch (op % 8) {
      case 0:
      case 1: {  // a packet one way
        Side& s = op % 2 ? b : a;
        auto p = op % 2 ? Ip4(2, 1, arg, static_cast<uint8_t>(i)) : Ip4(1, 2, arg, static_cast<uint8_t>(i));
        s.sent.insert(p);
        s.dev.SendPacket(p, now, op % 2 ? ob : oa);
        break;
      }
      case 2: {  // time moves (up to 255 s, or up to 255 ms)
        const auto d =
            arg & 1 ? std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(arg))
                    : std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(arg));
        now += d;
        wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        a.dev.OnTimer(now, oa);
        b.dev.OnTimer(now, ob);
        break;
      }
      case 3: {  // raw bytes to one side, from its peer's address or another
        const size_t n = std::min<size_t>(arg, size - i);
        Side& s = arg & 1 ? b : a;
        const netip::AddrPort from =
            arg & 2 ? (arg & 1 ? a.addr : b.addr) : netip::AddrPort(netip::Addr::V4({198, 51, 100, 7}), 9);
        s.dev.Receive(std::span(data + i, n), from, now, arg & 1 ? ob : oa);
        i += n;
        break;
      }
      case 4:
      case 5: {  // a recorded datagram again, maybe with one byte changed
        if (history.empty()) break;
        std::vector<uint8_t> d = history[arg % history.size()];
        if (op % 2 && i < size) d[data[i++] % d.size()] ^= static_cast<uint8_t>(arg | 1);
        Side& s = arg & 1 ? b : a;
        s.dev.Receive(d, arg & 1 ? a.addr : b.addr, now, arg & 1 ? ob : oa);
        break;
      }
      case 6:
        (arg & 1 ? b : a).dev.SetUnderLoad(arg & 2);
        break;
      case 7: {  // the endpoint moves
        Side& s = arg & 1 ? b : a;
        s.addr = netip::AddrPort(s.addr.addr(), static_cast<uint16_t>(51820 + (arg >> 1)));
        if (&s == &b) a.dev.SetEndpoint(0, b.addr);
        break;
      }
    }
    carry(oa, ob);
    if (auto w = a.dev.NextWake(); w && *w < now - std::chrono::hours(1)) std::abort();
  }
  return 0;
}
