#include "engine/adapter/outbound/builtin.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/notifier.h"
#include "engine/common/pool/pool.h"
#include "engine/component/resolver/relay.h"
#include "engine/log/log.h"

namespace zarvo::outbound {

namespace asio = boost::asio;

#define ZARVO_NAMED_OPTION(Type)                                                  \
  const structure::RecordInfo& Type::Fields() {                                   \
    using S = Type;                                                               \
    static const structure::RecordInfo info(#Type, {                              \
                                                       structure::Embed<&S::Basic>("BasicOption"), \
                                                       structure::Field<&S::Name>("Name", R"(proxy:"name")"), \
                                                   });                            \
    return info;                                                                  \
  }
ZARVO_NAMED_OPTION(DirectOption)
ZARVO_NAMED_OPTION(DnsOption)
ZARVO_NAMED_OPTION(RejectOption)
#undef ZARVO_NAMED_OPTION

const structure::RecordInfo& RematchOption::Fields() {
  using S = RematchOption;
  static const structure::RecordInfo info(
      "RematchOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::TargetRematchName>("TargetRematchName", R"(proxy:"target-rematch-name,omitempty")"),
          structure::Field<&S::TargetSubRule>("TargetSubRule", R"(proxy:"target-sub-rule,omitempty")"),
      });
  return info;
}

namespace {

using Clock = std::chrono::steady_clock;

// A stream that carries nothing. With a hold, an engine-buffer read waits
// that long (or until Close) before the end of stream: a dropped flow stays
// open without an answer for a while instead of failing at once.
class nopConn final : public net::Conn {
 public:
  nopConn(net::Executor ex, std::optional<Clock::duration> hold) : ex_(std::move(ex)), hold_(hold) {
    auto [c, cancel] = async::WithCancel(async::Context::Background());
    closed_ = std::move(c);
    cancel_ = std::move(cancel);
  }
  // A held connection (REJECT-DROP) answers nothing and ends only when the
  // hold has passed: every read waits for it, whichever way the relay
  // reads, and what the client sends meanwhile is taken and dropped.
  Task<Result<size_t>> Read(net::Bytes) override { co_return co_await HoldThenEOF(); }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (hold_ && !closed_.Err()) co_return b.size();
    co_return Fail(errs::EOF_());
  }
  Task<Result<size_t>> ReadBuffer(buf::Buffer*) override { co_return co_await HoldThenEOF(); }
  Task<Result<void>> WriteBuffer(buf::Buffer) override {
    if (hold_ && !closed_.Err()) co_return Result<void>{};
    co_return Fail(errs::EOF_());
  }
  void Close() override { cancel_(); }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }
  bool NeedHandshake() const override { return false; }
  bool NeedAdditionalReadDeadline() const override { return false; }

 private:
  Task<Result<size_t>> HoldThenEOF() {
    if (hold_) {
      auto slept = co_await async::Sleep(closed_, *hold_);
      if (!slept) co_return Fail(errs::Closed());
    }
    co_return Fail(errs::EOF_());
  }

  net::Executor ex_;
  std::optional<Clock::duration> hold_;
  async::Context closed_ = async::Context::Background();
  async::CancelFunc cancel_;
};

class nopPacketConn final : public net::packet::EnhancePacketConn {
 public:
  explicit nopPacketConn(net::Executor ex) : ex_(std::move(ex)) {}
  Task<Result<net::Datagram>> ReadFrom(net::Bytes) override { co_return Fail(errs::EOF_()); }
  Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override { co_return Fail(errs::EOF_()); }
  Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination) override { co_return b.size(); }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {netip::Addr::V4Unspecified(), 0}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }
  bool NeedAdditionalReadDeadline() const override { return false; }

 private:
  net::Executor ex_;
};

// Answers datagram queries through the engine's DNS service. Each query is
// answered by a task of its own into one pooled block, which the reader gets
// without a copy; one answer waits at a time, and at most kDnsMaxInFlight
// queries are answered at once (more are dropped).
class dnsPacketConn final : public net::packet::EnhancePacketConn,
                            public std::enable_shared_from_this<dnsPacketConn> {
 public:
  explicit dnsPacketConn(net::Executor ex) : ex_(std::move(ex)) {}
  ~dnsPacketConn() override { Drain(); }

  Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    if (Closed()) co_return Fail(errs::Closed());
    size_t n = b.size();
    if (n > kDnsPacketSize) co_return n;
    if (inflight_.fetch_add(1) >= kDnsMaxInFlight) {
      inflight_.fetch_sub(1);
      co_return n;
    }
    std::vector<uint8_t> query(b.begin(), b.end());
    async::Spawn(ex_, Answer(shared_from_this(), std::move(query), std::move(to)));
    co_return n;
  }

  Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override {
    auto p = co_await Take();
    if (!p) co_return Fail(p.error());
    net::packet::PooledDatagram d;
    d.data = net::Bytes(p->block.data, p->len);
    d.release = net::packet::Release(p->block);
    d.from = std::move(p->addr);
    co_return d;
  }

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    auto p = co_await Take();
    if (!p) co_return Fail(p.error());
    size_t n = std::min(buf.size(), p->len);
    if (n) std::memcpy(buf.data(), p->block.data, n);
    (void)pool::Put(p->block);
    co_return net::Datagram{n, std::move(p->addr)};
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    changed_.Notify();
  }
  netip::AddrPort LocalAddr() const override { return {netip::Addr::V4({127, 0, 0, 1}), 53}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }
  bool NeedAdditionalReadDeadline() const override { return false; }

  int InFlight() const { return inflight_.load(); }

 private:
  struct dnsPacket {
    pool::Slice block;
    size_t len = 0;
    netip::Destination addr;
  };

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void Drain() {
    std::lock_guard lk(mu_);
    if (slot_) (void)pool::Put(slot_->block);
    slot_.reset();
  }

  static Task<void> Answer(std::shared_ptr<dnsPacketConn> self, std::vector<uint8_t> query, netip::Destination to) {
    struct Done {
      dnsPacketConn* c;
      ~Done() { c->inflight_.fetch_sub(1); }
    } done{self.get()};
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), resolver::kRelayMessageTimeout);
    auto reply = co_await resolver::RelayDnsPacket(ctx, std::move(query), kDnsPacketSize);
    cancel();
    if (!reply || reply->size() > kDnsPacketSize) co_return;
    auto block = pool::Get(kDnsPacketSize);
    std::memcpy(block.data, reply->data(), reply->size());
    dnsPacket p{block, reply->size(), std::move(to)};
    for (;;) {
      uint64_t gen;
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) break;
        if (!self->slot_) {
          self->slot_ = std::move(p);
          p.block = {};
          break;
        }
        gen = self->changed_.Generation();
      }
      co_await self->changed_.Wait(gen);
    }
    if (p.block.data) (void)pool::Put(p.block);
    self->changed_.Notify();
  }

  Task<Result<dnsPacket>> Take() {
    for (;;) {
      uint64_t gen;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Fail(errs::Closed());
        if (slot_) {
          dnsPacket p = std::move(*slot_);
          slot_.reset();
          gen = 0;
          changed_.Notify();
          co_return p;
        }
        gen = changed_.Generation();
      }
      co_await changed_.Wait(gen);
    }
  }

  net::Executor ex_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<dnsPacket> slot_;
  net::Notifier changed_;
  std::atomic<int> inflight_{0};
};

BaseOption Fixed(std::string name, constant::AdapterType type) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = type;
  o.UDP = true;
  o.Prefer = constant::DNSPrefer::DualStack;
  return o;
}

BaseOption FromBasic(const std::string& name, constant::AdapterType type, const BasicOption& b) {
  return NewBaseOption(name, "", type, true, b);
}

Task<net::Executor> CurrentExecutor() { co_return co_await asio::this_coro::executor; }

}  // namespace

namespace detail {
net::packet::EnhancePacketConnPtr NewDnsPacketConn(const net::Executor& ex) {
  return std::make_shared<dnsPacketConn>(ex);
}
int DnsInFlight(const net::packet::EnhancePacketConnPtr& c) {
  auto* d = dynamic_cast<dnsPacketConn*>(c.get());
  return d ? d->InFlight() : 0;
}
net::ConnPtr NewDropConn(const net::Executor& ex, std::chrono::steady_clock::duration hold) {
  return std::make_shared<nopConn>(ex, hold);
}
}  // namespace detail

// ---- DIRECT ----

Task<Result<constant::ConnPtr>> Direct::DialContext(Context ctx, MetadataPtr metadata) {
  if (auto err = loopback::CheckConn(loopBack_, *metadata)) co_return Fail(*err);
  auto opts = DialOptions();
  opts.push_back(dialer::WithResolver(resolver::DirectDialResolver().Load()));
  std::string network = "tcp";
  std::string address = metadata->RemoteAddress();
  auto c = co_await dialer::DialContext(ctx, std::move(network), std::move(address), std::move(opts));
  if (!c) co_return Fail(c.error());
  co_return NewConn(loopback::NewConn(loopBack_, std::move(*c)), *this);
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (auto err = loopback::CheckPacketConn(loopBack_, *metadata)) co_return Fail(*err);
  auto r = co_await ResolveUDP(ctx, metadata);
  if (!r) co_return Fail(r.error());
  auto d = dialer::NewDialer(DialOptions());
  std::string network = "udp";
  std::string local;
  auto pc = co_await d.ListenPacket(ctx, std::move(network), std::move(local), metadata->AddrPort());
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(loopback::NewPacketConn(loopBack_, std::move(*pc)), *this);
}

Task<Result<void>> Direct::ResolveUDP(Context ctx, MetadataPtr metadata) {
  auto direct = resolver::DirectDialResolver().Load();
  if (!metadata->Host.empty() && (!metadata->DstIP.IsValid() || direct != resolver::EngineResolver().Load())) {
    auto ip = co_await resolveIPWithResolver(ctx, metadata->Host, prefer_, direct);
    if (!ip) co_return Fail(Errorf("can't resolve ip: {}", ip.error()));
    metadata->DstIP = *ip;
  }
  co_return Result<void>{};
}

// ---- DNS ----

Task<Result<constant::ConnPtr>> Dns::DialContext(Context, MetadataPtr) {
  auto ex = co_await CurrentExecutor();
  auto pair = net::deadline::Pipe(ex);
  net::ConnPtr remote = pair.b;
  async::Spawn(ex, [](net::ConnPtr c) -> Task<void> {
    auto bg = async::Context::Background();
    (void)co_await resolver::RelayDnsConn(bg, std::move(c), std::chrono::nanoseconds(0));
  }(std::move(remote)));
  co_return NewConn(pair.a, *this);
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(Context, MetadataPtr metadata) {
  log::Debugln("[DNS] hijack udp:%s from %s", metadata->RemoteAddress(), metadata->SourceAddrPort().ToString());
  if (!metadata->DstIP.IsValid()) metadata->DstIP = netip::Addr::V4({127, 0, 0, 2});
  auto ex = co_await CurrentExecutor();
  co_return NewPacketConn(detail::NewDnsPacketConn(ex), *this);
}

Task<Result<void>> Dns::ResolveUDP(Context, MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = netip::Addr::V4({127, 0, 0, 2});
  co_return Result<void>{};
}

// ---- REJECT and friends ----

Task<Result<constant::ConnPtr>> Reject::DialContext(Context, MetadataPtr) {
  auto ex = co_await CurrentExecutor();
  std::optional<Clock::duration> hold;
  if (drop_) hold = kDropHold;
  co_return NewConn(std::make_shared<nopConn>(ex, hold), *this);
}

Task<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(Context, MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = netip::Addr::V4Unspecified();
  auto ex = co_await CurrentExecutor();
  co_return NewPacketConn(std::make_shared<nopPacketConn>(ex), *this);
}

Task<Result<void>> Reject::ResolveUDP(Context, MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = netip::Addr::V4Unspecified();
  co_return Result<void>{};
}

// ---- REMATCH ----

void Rematch::Apply(Metadata& m) const {
  if (targetRematchName_) m.RematchName = *targetRematchName_;
  if (targetSubRule_) m.SpecialRules = *targetSubRule_;
}

Task<Result<constant::ConnPtr>> Rematch::DialContext(Context, MetadataPtr metadata) {
  Apply(*metadata);
  auto ex = co_await CurrentExecutor();
  co_return NewConn(std::make_shared<nopConn>(ex, std::nullopt), *this);
}

Task<Result<constant::PacketConnPtr>> Rematch::ListenPacketContext(Context, MetadataPtr metadata) {
  Apply(*metadata);
  auto ex = co_await CurrentExecutor();
  co_return NewPacketConn(std::make_shared<nopPacketConn>(ex), *this);
}

// ---- constructors ----

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(Fixed("DIRECT", constant::AdapterType::Direct), loopback::NewDetector());
}
std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(Fixed("COMPATIBLE", constant::AdapterType::Compatible), loopback::NewDetector());
}
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  return std::make_shared<Direct>(FromBasic(option.Name, constant::AdapterType::Direct, option.Basic),
                                  loopback::NewDetector());
}
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  return std::make_shared<Dns>(FromBasic(option.Name, constant::AdapterType::Dns, option.Basic));
}
std::shared_ptr<Reject> NewReject() {
  return std::make_shared<Reject>(Fixed("REJECT", constant::AdapterType::Reject), false);
}
std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(Fixed("REJECT-DROP", constant::AdapterType::RejectDrop), true);
}
std::shared_ptr<Reject> NewPass() {
  return std::make_shared<Reject>(Fixed("PASS", constant::AdapterType::Pass), utils::UUID{}, false);
}
std::shared_ptr<Reject> NewPassRule() {
  return std::make_shared<Reject>(Fixed("PASS-RULE", constant::AdapterType::PassRule), utils::UUID{}, false);
}
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  return std::make_shared<Reject>(Fixed(option.Name, constant::AdapterType::Reject), false);
}
Result<std::shared_ptr<Rematch>> NewRematch(const RematchOption& option) {
  if (!option.TargetRematchName && !option.TargetSubRule)
    return Fail(Error("rematch " + option.Name + " requires at least one of target-rematch-name or target-sub-rule"));
  BaseOption o = Fixed(option.Name, constant::AdapterType::Rematch);
  o.ProviderName = option.Basic.ProviderName;
  return std::make_shared<Rematch>(o, option.TargetRematchName, option.TargetSubRule);
}

}  // namespace zarvo::outbound
