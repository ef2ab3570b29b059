// Arbitrary frames and IP packets through the ZeroTier IP link: the first
// byte picks the kind (EtherType of a frame, or an outgoing packet), the
// rest is the payload. Nothing is read past its end (the sanitizers judge),
// an IP packet handed up never exceeds its frame, every frame sent out
// carries our MAC as its source, and the neighbour table stays in bounds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/zerotier.h"

using namespace zarvo::platform::zerotier;

namespace {

constexpr uint64_t kNwid = 0x8056c2e21c000001ULL, kOwn = 0x32aabbccdd01ULL;

class fuzzNode final : public Node {
 public:
  uint64_t Address() const override { return 0x89e92ceee5ULL; }
  zarvo::Result<void> Orbit(uint64_t, uint64_t) override { return {}; }
  zarvo::Result<void> Join(uint64_t) override { return {}; }
  zarvo::Result<void> RefreshNetwork(uint64_t) override { return {}; }
  NetworkInfo Network(uint64_t) const override { return {}; }
  void RunBackground(std::stop_token) override {}
  void Close() override {}
  bool EventMatchesState(const Event&) const override { return true; }
  zarvo::Result<void> RotateIdentity(const StateStore&) override { return {}; }
  zarvo::Result<std::string> LoginURL(const std::string&) const override { return std::string(); }
  uint64_t MAC(uint64_t) const override { return kOwn; }
  zarvo::Result<void> SendFrame(const Frame& f) override {
    if (f.srcMAC != kOwn || f.nwid != kNwid) std::abort();
    return {};
  }
  zarvo::Result<void> MulticastSubscribe(uint64_t, uint64_t) override { return {}; }
  zarvo::Result<void> MulticastUnsubscribe(uint64_t, uint64_t) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  EthernetLinkLimits limits;
  limits.neighbours = 8;
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  auto link = NewEthernetIPLink(kNwid, std::make_shared<fuzzNode>(), [&] { return now; }, limits);
  NetworkConfig c;
  c.nwid = kNwid;
  c.assigned = {"10.147.17.2/24", "fd80::2/64"};
  c.routes = {{"0.0.0.0/0", "10.147.17.1", 0, 0}, {"fd81::/64", "", 0, 0}};
  if (!link->ApplyConfig(c)) std::abort();
  // Records of [kind, length, bytes].
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 3) {
    const uint8_t kind = in[0];
    const size_t len = std::min<size_t>(size_t(in[1]) << 8 | in[2], in.size() - 3);
    std::span<const uint8_t> body = in.subspan(3, len);
    in = in.subspan(3 + len);
    static const uint16_t kTypes[] = {0x0800, 0x0806, 0x86dd, 0x88cc};
    if (kind % 5 == 4) {
      (void)link->WritePacket(body);
    } else {
      Frame f{kNwid, 0x32aabbccdd02ULL + kind % 3, kind & 0x80 ? 0xffffffffffffULL : kOwn, kTypes[kind % 4],
              std::vector<uint8_t>(body.begin(), body.end())};
      auto p = link->HandleFrame(f);
      if (p && p->size() > body.size()) std::abort();
    }
    if (kind == 0xff) {
      now += std::chrono::seconds(1);
      link->Tick(now);
    }
    if (link->NeighbourCount() > limits.neighbours) std::abort();
  }
  return 0;
}
