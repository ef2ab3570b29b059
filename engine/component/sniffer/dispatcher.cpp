// The dispatcher: decides which flows are sniffed, peeks into a TCP flow's
// read buffer until a sniffer answers, wraps UDP senders for the QUIC
// sniffer, and writes found names into the flow's Metadata.
#include <algorithm>
#include <bit>
#include <chrono>

#include "engine/common/lru/lru.h"
#include "engine/common/net/wrappers.h"
#include "engine/component/sniffer/sniffer.h"
#include "engine/log/log.h"

namespace zarvo::sniff {

using constant::Metadata;
using constant::NetWork;

// ---- sniffers ----

bool BaseSniffer::SupportPort(uint16_t port) const {
  if (ports_.empty()) return true;
  return std::any_of(ports_.begin(), ports_.end(), [&](const PortRange& r) { return port >= r.start && port <= r.end; });
}

namespace {

class TLSSniffer final : public BaseSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  std::string_view Protocol() const override { return "tls"; }
  Result<std::string> SniffData(ConstBytes data) override { return SniffTLS(data); }
};

class HTTPSniffer final : public BaseSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  std::string_view Protocol() const override { return "http"; }
  Result<std::string> SniffData(ConstBytes data) override { return SniffHTTP(data); }
};

// One datagram may not hold the whole ClientHello, so SniffData refuses and MultiPacket sends
// UDPSniff to WrapperSender, which reads the session's datagrams as they pass.
class QUICSniffer final : public BaseSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  std::string_view Protocol() const override { return "quic"; }
  Result<std::string> SniffData(ConstBytes) override { return Fail(ErrUnsupportedSniffer()); }
  bool MultiPacket() const override { return true; }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) override {
    return NewQUICPacketSender(std::move(sender), std::move(replace));
  }
};

std::vector<PortRange> OrDefault(std::vector<PortRange> ports, uint16_t port) {
  if (ports.empty()) ports.push_back({port, port});
  return ports;
}

bool CarriesTCP(NetWork n) { return n == NetWork::TCP || n == NetWork::ALLNet; }
bool CarriesUDP(NetWork n) { return n == NetWork::UDP || n == NetWork::ALLNet; }

}  // namespace

Result<SnifferPtr> NewSniffer(Kind kind, bool overrideDest, std::vector<PortRange> ports) {
  (void)overrideDest;  // applied by the dispatcher, not the sniffer
  switch (kind) {
    case Kind::TLS:
      return std::make_shared<TLSSniffer>(OrDefault(std::move(ports), 443), NetWork::TCP);
    case Kind::HTTP:
      return std::make_shared<HTTPSniffer>(OrDefault(std::move(ports), 80), NetWork::TCP);
    case Kind::QUIC:
      return std::make_shared<QUICSniffer>(OrDefault(std::move(ports), 443), NetWork::UDP);
  }
  return Fail(ErrUnsupportedSniffer());
}

// ---- failure cache ----

namespace {
struct AddrPortHash {
  size_t operator()(const netip::AddrPort& a) const noexcept {
    return std::hash<netip::Addr>()(a.addr()) * 65599 + a.port();
  }
};
constexpr int64_t kSkipListSize = 128;
constexpr int64_t kSkipListAge = 600;  // seconds after the last failure
constexpr uint8_t kMaxFailures = 6;
constexpr size_t kMaxPeek = 65536;
constexpr auto kFirstByteWait = std::chrono::seconds(1);
constexpr auto kSniffWait = std::chrono::seconds(1);
}  // namespace

struct Dispatcher::Impl {
  explicit Impl(CacheClock clock)
      : cache(lru::WithSize(kSkipListSize), lru::WithAge(kSkipListAge),
              lru::WithClock(clock ? lru::Clock(std::move(clock)) : lru::Clock([] { return std::chrono::system_clock::now(); }))) {}
  lru::LruCache<netip::AddrPort, uint8_t, AddrPortHash> cache;
};

// Reads the count TCPSniff keeps: 0 for an unknown key, and also on a Dispatcher that
// NewDispatcher did not fill, where skipList_ is unset.
uint8_t Dispatcher::FailureCount(const netip::AddrPort& key) {
  if (!skipList_) return 0;
  return skipList_->cache.Get(key).value_or(0);
}

// ---- construction ----

std::pair<DispatcherPtr, std::optional<Error>> NewDispatcher(const Config& config, CacheClock clock) {
  auto d = std::make_shared<Dispatcher>();
  d->skipList_ = std::make_shared<Dispatcher::Impl>(std::move(clock));
  d->enable_ = config.Enable;
  d->forceDomain_ = config.ForceDomain;
  d->skipSrcAddress_ = config.SkipSrcAddress;
  d->skipDstAddress_ = config.SkipDstAddress;
  d->skipDomain_ = config.SkipDomain;
  d->forceDnsMapping_ = config.ForceDnsMapping;
  d->parsePureIp_ = config.ParsePureIp;
  // Walking kList rather than the configured map fixes the order of sniffers_, which is the order
  // TCP candidates and UDP sniffers are tried in.
  for (Kind kind : constant::sniffer::kList) {
    auto it = config.Sniffers.find(kind);
    if (it == config.Sniffers.end()) continue;
    auto s = NewSniffer(kind, it->second.OverrideDest, it->second.Ports);
    if (!s) {
      log::Errorln("Sniffer name[%s] is error", std::string(constant::sniffer::String(kind)));
      // The error comes with a fresh Dispatcher instead of null. It has no sniffers, so TCPSniff
      // returns before it reaches the unset skipList_.
      return {std::make_shared<Dispatcher>(), s.error()};
    }
    d->sniffers_.push_back({kind, std::move(*s), it->second});
  }
  // Entries whose kind is not in kList were passed over by the loop above and show up only in the
  // counts: with three configured and two built, one is unknown and the whole configuration is
  // refused.
  if (config.Sniffers.size() > d->sniffers_.size()) {
    for (const auto& [kind, cfg] : config.Sniffers) {
      if (std::find(constant::sniffer::kList.begin(), constant::sniffer::kList.end(), kind) !=
          constant::sniffer::kList.end())
        continue;
      log::Errorln("Sniffer name[%s] is error", std::string(constant::sniffer::String(kind)));
      break;
    }
    return {std::make_shared<Dispatcher>(), ErrUnsupportedSniffer()};
  }
  return {std::move(d), std::nullopt};
}

// ---- decisions ----

bool Dispatcher::ShouldOverride(const Metadata& m) const {
  // The skip lists come first, so a listed address wins over every reason to sniff below, forced
  // domains included.
  for (const auto& s : skipDstAddress_)
    if (s->MatchIp(m.DstIP)) return false;
  for (const auto& s : skipSrcAddress_)
    if (s->MatchIp(m.SrcIP)) return false;
  // The remaining tests each suffice: no host with parsePureIp_, Mapping mode with
  // forceDnsMapping_, or a host in forceDomain_. A flow that meets none of them is left alone.
  if (m.Host.empty() && parsePureIp_) return true;
  if (m.DNSMode == constant::DNSMode::Mapping && forceDnsMapping_) return true;
  for (const auto& f : forceDomain_)
    if (f->MatchDomain(m.Host)) return true;
  return false;
}

bool Dispatcher::DomainCanReplace(std::string_view name) const {
  if (name == "." || !IsDomainName(name)) return false;
  for (const auto& s : skipDomain_)
    if (s->MatchDomain(name)) return false;
  return true;
}

// SniffHost is recorded in either case, but only overrideDest changes the destination: Host takes
// the name and DstIP is emptied so the old address no longer stands beside it. The log line
// precedes the assignments because it prints the old Host.
void Dispatcher::ApplyName(Metadata& m, const std::string& name, bool overrideDest) {
  m.SniffHost = name;
  if (overrideDest) {
    log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]",
                 std::string(constant::String(m.NetWork)), m.SourceDetail(), m.RemoteAddress(), m.Host, name);
    m.Host = name;
    m.DstIP = netip::Addr();
  }
  m.DNSMode = constant::DNSMode::Normal;
}

ReplaceDomain Dispatcher::MakeReplace(bool overrideDest) const {
  // The wrapper may outlive a replaced dispatcher: it keeps what it needs.
  auto skip = skipDomain_;
  // The test mirrors DomainCanReplace but runs on the captured list, since calling the member
  // would tie the closure to this.
  return [skip = std::move(skip), overrideDest](Metadata& m, const std::string& name) {
    bool ok = name != "." && IsDomainName(name) &&
              std::none_of(skip.begin(), skip.end(), [&](const auto& s) { return s->MatchDomain(name); });
    if (!ok) {
      log::Debugln("[Sniffer] Skip sni[%s]", name);
      return;
    }
    ApplyName(m, name, overrideDest);
  };
}

// ---- TCP ----

async::Task<bool> Dispatcher::TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr metadata) {
  Metadata& m = *metadata;
  if (!ShouldOverride(m)) co_return false;
  if (std::none_of(sniffers_.begin(), sniffers_.end(), [&](const Configured& c) {
        return CarriesTCP(c.sniffer->SupportNetwork()) && c.sniffer->SupportPort(m.DstPort);
      }))
    co_return false;
  // A forced host bypasses the failure cache both ways: earlier failures do not stop the sniff,
  // and a new failure is not counted.
  const bool forced =
      std::any_of(forceDomain_.begin(), forceDomain_.end(), [&](const auto& f) { return f->MatchDomain(m.Host); });
  const netip::AddrPort key = m.AddrPort();
  if (!forced) {
    // Skipping starts at a count of 6: after five failures the key is still sniffed, and the sixth
    // makes later flows return here while the entry stays in the cache.
    if (auto n = skipList_->cache.Get(key); n && *n > kMaxFailures - 1) {
      log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", key.ToString());
      co_return false;
    }
  }
  auto sniffed = co_await SniffDomain(this, conn, metadata);
  if (!sniffed) {
    if (!forced) {
      // The first failure stores 1 and later ones add 1 up to kMaxFailures, so the uint8_t count
      // cannot wrap round to a small value.
      skipList_->cache.Compute(key, [](uint8_t old, bool loaded) -> std::pair<uint8_t, bool> {
        if (!loaded) return {1, false};
        return {static_cast<uint8_t>(std::min<int>(old + 1, kMaxFailures)), false};
      });
    }
    log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]", m.SrcIP.ToString(),
                 int{m.SrcPort}, m.String(), int{m.DstPort});
    co_return false;
  }
  // A name that was read but may not be used leaves the count as it is: sniffing worked, so no
  // failure is added, yet the entry is not deleted either.
  if (!DomainCanReplace(sniffed->name)) {
    log::Debugln("[Sniffer] Skip sni[%s]", sniffed->name);
    co_return false;
  }
  skipList_->cache.Delete(key);
  ApplyName(m, sniffed->name, sniffed->by->config.OverrideDest);
  co_return true;
}

namespace {

// Peeks n bytes with a read deadline, marking the connection as peeked so
// the tunnel does not peek again; the deadline is cleared afterwards.
async::Task<Result<size_t>> PeekUntil(std::shared_ptr<net::BufferedConn> conn, size_t n,
                                      std::chrono::steady_clock::time_point deadline) {
  (void)conn->SetReadDeadline(deadline);
  conn->SetPeeked();
  auto p = co_await conn->Peek(n);
  (void)conn->SetReadDeadline(std::nullopt);
  // The error is looked at only after the deadline is cleared, so a failed peek leaves no deadline
  // on the connection for later reads.
  if (!p) co_return Fail(p.error());
  co_return p->size();
}

}  // namespace

// Keeps the sniffers that may still answer, each with the byte count it waits for. Every round
// peeks the smallest count, runs the sniffers it satisfies, returns the first valid name and drops
// those that refuse. Peeking leaves the bytes in the buffer, so the flow is unchanged.
async::Task<Result<Dispatcher::Sniffed>> Dispatcher::SniffDomain(const Dispatcher* self,
                                                                 std::shared_ptr<net::BufferedConn> conn,
                                                                 constant::MetadataPtr metadata) {
  const Metadata& m = *metadata;
  struct Candidate {
    // Points into self->sniffers_, as does the returned Sniffed, so that vector must not change
    // while the coroutine or its caller uses them.
    const Configured* c;
    size_t want;
  };
  std::vector<Candidate> candidates;
  for (const auto& c : self->sniffers_)
    if (CarriesTCP(c.sniffer->SupportNetwork()) && c.sniffer->SupportPort(m.DstPort)) candidates.push_back({&c, 1});
  if (candidates.empty()) co_return Fail(ErrAllSnifferFailed());

  // The first byte has its own second; all further peeks share one deadline set after it, so a
  // client that trickles bytes holds the flow for about two seconds at most.
  auto first = co_await PeekUntil(conn, 1, std::chrono::steady_clock::now() + kFirstByteWait);
  if (!first) {
    log::Debugln("[Sniffer] [%s] the data length not enough, error: %v", m.DstIP.ToString(), first.error().Text());
    co_return Fail(first.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + kSniffWait;
  size_t want = conn->Buffered();
  for (;;) {
    if (candidates.empty()) co_return Fail(ErrAllSnifferFailed());
    // More than 64 KiB is not waited for; a larger want passes only if the bytes are already
    // buffered.
    if (want > kMaxPeek && conn->Buffered() < want) co_return Fail(net::ErrBufferFull());
    if (conn->BufferSize() < want) conn->Grow(want);
    auto peeked = co_await PeekUntil(conn, want, deadline);
    if (!peeked) {
      log::Debugln("[Sniffer] [%s] the data length not enough, error: %v", m.DstIP.ToString(), peeked.error().Text());
      co_return Fail(peeked.error());
    }
    const size_t buffered = conn->Buffered();
    // Peek(buffered) returns at once: the bytes are there.
    auto all = co_await conn->Peek(buffered);
    if (!all) co_return Fail(all.error());
    ConstBytes data = *all;
    std::vector<Candidate> next;
    for (const Candidate& c : candidates) {
      // With 500 bytes buffered, a sniffer waiting for 1200 is carried over unrun while one
      // waiting for 300 is tried.
      if (buffered < c.want) {
        next.push_back(c);
        continue;
      }
      auto r = c.c->sniffer->SniffData(data);
      if (r) {
        if (*r == "." || !IsDomainName(*r)) continue;
        co_return Sniffed{std::move(*r), c.c};
      }
      // Errors that ask for no more bytes drop the sniffer. The test against buffered makes every
      // kept want larger than what is there, so each round needs new data and the loop cannot
      // spin.
      if (auto n = NeededLength(r.error()); n && *n > buffered) next.push_back({c.c, *n});
    }
    candidates = std::move(next);
    if (candidates.empty()) continue;
    want = std::min_element(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
             return a.want < b.want;
           })->want;
  }
}

// ---- UDP ----

constant::PacketSenderPtr Dispatcher::UDPSniff(constant::PacketAdapterPtr packet, constant::PacketSenderPtr sender) {
  constant::MetadataPtr md = packet->Metadata();
  if (!md || !ShouldOverride(*md)) return sender;
  for (const auto& c : sniffers_) {
    if (!CarriesUDP(c.sniffer->SupportNetwork()) || !c.sniffer->SupportPort(md->DstPort)) continue;
    // The first matching multi-packet sniffer ends the search: its wrapper replaces the sender and
    // the sniffers after it are not asked.
    if (c.sniffer->MultiPacket()) return c.sniffer->WrapperSender(sender, MakeReplace(c.config.OverrideDest));
    auto r = c.sniffer->SniffData(packet->Data());
    if (r) {
      MakeReplace(c.config.OverrideDest)(*md, *r);
      break;
    }
  }
  return sender;
}

}  // namespace zarvo::sniff
