/*
 * Carries UDP and ping traffic between the link and the handler. UDP payloads go up with a writer
 * that builds replies to their sender; echo requests go through a table of ping flows keyed by
 * source and destination. A flow either has a destination, whose replies a coroutine relays, or is
 * answered on the spot. Writers and coroutines share one State and keep it alive after the path is
 * gone; once closed is set, its Write refuses packets.
 */
#include <atomic>
#include <map>
#include <mutex>

#include "lib/netstack/internal.h"

namespace zarvo::netstack {

namespace {
// Ping flows held at once; a new one beyond this is answered by nobody.
constexpr size_t kMaxPingFlows = 1024;
}  // namespace

struct DatagramPath::State : std::enable_shared_from_this<DatagramPath::State> {
  StackOptions opts;
  std::atomic<bool> closed{false};
  std::atomic<uint16_t> frag_id{1};
  std::atomic<uint32_t> frag_id6{1};

  struct PingFlow {
    PingDestinationPtr dest;  // null: the stack answers itself
    TcpTime last;
  };
  using PingKey = std::pair<netip::Addr, netip::Addr>;
  mutable std::mutex ping_mu;
  std::map<PingKey, PingFlow> pings;

  // A packet over the MTU is split, and its pieces carry one fragment id so the far end can join
  // them. An empty packet takes the unsplit way, so pkt[0] exists below.
  Result<void> Write(std::span<const uint8_t> pkt) {
    if (closed.load()) return Fail(errs::Closed());
    if (pkt.size() <= opts.mtu) return opts.link->WritePacket(pkt);
    auto pieces = (pkt[0] >> 4) == 4 ? FragmentIPv4(pkt, opts.mtu, frag_id.fetch_add(1))
                                     : FragmentIPv6(pkt, opts.mtu, frag_id6.fetch_add(1));
    // The first failed piece ends the write; pieces already sent are not taken back.
    for (const auto& p : pieces)
      if (auto r = opts.link->WritePacket(p); !r) return r;
    return {};
  }

  static async::Task<void> RelayReplies(std::shared_ptr<State> st, PingKey key, PingDestinationPtr dest) {
    for (;;) {
      auto r = co_await dest->ReceiveEcho();
      if (!r || st->closed.load()) break;
      IPPacket ip;
      ip.version = key.first.Is4() ? 4 : 6;
      // These are the request's own addresses, not swapped, just as HandleEcho passes them when
      // the stack answers itself.
      ip.src = key.first;
      ip.dst = key.second;
      EchoRequest echo{r->id, r->seq, r->data};
      (void)st->Write(BuildEchoReply(ip, echo));
    }
    dest->Close();
    std::lock_guard lock(st->ping_mu);
    auto it = st->pings.find(key);
    // Erases only its own entry: the table may have been emptied by Close, or the key may hold
    // another destination.
    if (it != st->pings.end() && it->second.dest == dest) st->pings.erase(it);
  }

  void HandleEcho(std::span<const uint8_t> pkt, const IPPacket& ip) {
    auto echo = ParseEchoRequest(ip, ip.Transport(pkt));
    if (!echo) return;
    const auto now = opts.clock->Now();
    PingKey key{ip.src, ip.dst};
    PingDestinationPtr dest;
    bool known = false;
    {
      std::lock_guard lock(ping_mu);
      auto it = pings.find(key);
      // A flow with a destination stays known however old it is. One without expires after
      // icmp_timeout of silence: with 10 s, pings at 0 and 9 s keep it, and one at 19 s makes the
      // handler decide again.
      if (it != pings.end() && (it->second.dest || now - it->second.last < opts.icmp_timeout)) {
        it->second.last = now;
        dest = it->second.dest;
        known = true;
      } else if (it != pings.end()) {
        pings.erase(it);
      }
    }
    if (!known) {
      auto r = opts.handler->PrepareConnection("icmp", netip::AddrPort(ip.src, 0), netip::AddrPort(ip.dst, 0),
                                               opts.icmp_timeout);
      // A refusal leaves no entry, so the ping goes unanswered and the next one asks the handler
      // again.
      if (!r) return;
      dest = *r;
      std::lock_guard lock(ping_mu);
      if (pings.size() >= kMaxPingFlows) {
        // Only a full table is swept, and only of expired flows without a destination; the others
        // leave when their relay ends.
        for (auto it = pings.begin(); it != pings.end();)
          it = !it->second.dest && now - it->second.last >= opts.icmp_timeout ? pings.erase(it)
                                                                              : std::next(it);
      }
      if (pings.size() >= kMaxPingFlows) {
        if (dest) dest->Close();
        return;
      }
      pings[key] = PingFlow{dest, now};
      if (dest) async::Spawn(opts.executors(), RelayReplies(shared_from_this(), key, dest));
    }
    if (!dest) {
      (void)Write(BuildEchoReply(ip, *echo));
      return;
    }
    (void)dest->SendEcho(echo->id, echo->seq, echo->data);
  }
};

namespace {

class LinkWriter final : public PacketWriter {
 public:
  LinkWriter(std::shared_ptr<DatagramPath::State> st, netip::AddrPort source)
      : st_(std::move(st)), source_(source) {}
  Result<void> WritePacket(std::span<const uint8_t> payload, const netip::AddrPort& from) override {
    // An IPv4 address mapped into IPv6 is unwrapped first, so the family check and the built
    // packet see plain IPv4.
    netip::AddrPort f(from.addr().Unmap(), from.port());
    if (f.addr().Is4() != source_.addr().Is4()) return Fail(Error("reply from another address family"));
    return st_->Write(BuildUDP(f, source_, payload));
  }
  netip::AddrPort Source() const override { return source_; }

 private:
  std::shared_ptr<DatagramPath::State> st_;
  netip::AddrPort source_;
};

}  // namespace

DatagramPath::DatagramPath(const StackOptions& opts) : st_(std::make_shared<State>()) {
  st_->opts = opts;
  // HandleEcho uses the clock without a null check, so one must be set here.
  if (!st_->opts.clock) st_->opts.clock = SteadyStackClock();
}

DatagramPath::~DatagramPath() { Close(); }

void DatagramPath::Close() {
  if (st_->closed.exchange(true)) return;
  std::map<State::PingKey, State::PingFlow> pings;
  {
    std::lock_guard lock(st_->ping_mu);
    // The flows are moved out so that destinations are closed without ping_mu, which the ending
    // relays lock to remove their entries.
    pings.swap(st_->pings);
  }
  for (auto& [k, f] : pings)
    if (f.dest) f.dest->Close();
}

size_t DatagramPath::PingFlows() const {
  std::lock_guard lock(st_->ping_mu);
  return st_->pings.size();
}

void DatagramPath::Handle(std::span<const uint8_t> pkt, const IPPacket& ip) {
  if (st_->closed.load()) return;
  if (ip.proto == kProtoUDP) {
    auto udp = ParseUDP(ip.Transport(pkt));
    if (!udp) return;
    // Room for the headers a reply needs in front (IPv6 + UDP).
    buf::Buffer b = buf::Buffer::NewWithHeadroom(48, udp->payload.size(), 0);
    (void)b.Write(udp->payload);
    netip::AddrPort src(ip.src, udp->src_port), dst(ip.dst, udp->dst_port);
    st_->opts.handler->NewPacket(src, dst, std::move(b), std::make_shared<LinkWriter>(st_, src));
    return;
  }
  if (ip.proto == kProtoICMP || ip.proto == kProtoICMPv6) st_->HandleEcho(pkt, ip);
}

}  // namespace zarvo::netstack
