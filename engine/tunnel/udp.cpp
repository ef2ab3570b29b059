// The UDP road. Listeners only hash a datagram's flow key and queue it for
// one of N workers (a full queue drops it), so a flow's datagrams stay in
// order and a listener never waits. A worker gates and checks each datagram
// and hands it to its flow's sender, made at the flow's first datagram
// together with a dial task. The dial task chooses the outbound like the TCP
// road, opens the outbound packet session with retries, registers it with
// the statistic manager and then becomes the flow's send loop; a receive
// task writes the replies back to the client. A flow ends after 60 s without
// traffic, on an error, or when it is closed from outside; every way out
// closes the sender and the session, removes the NAT entry and raises the
// flow's release signal.
//
// Every datagram is released (Drop) exactly once: by whoever refuses it, by
// the send loop after sending it, or by Close for those still queued.
#include <algorithm>
#include <array>
#include <limits>
#include <list>
#include <thread>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/wait.h"
#include "engine/common/maphash/maphash.h"
#include "engine/common/text/format.h"
#include "engine/component/nat/nat.h"
#include "engine/log/log.h"
#include "engine/tunnel/internal.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::tunnel {

namespace {

namespace asio = boost::asio;
using constant::PacketAdapterPtr;
using constant::PacketSenderPtr;
using Clock = std::chrono::steady_clock;

constexpr size_t kWorkQueueDepth = 64;
constexpr size_t kFlowQueueDepth = 128;
constexpr auto kUDPDialTimeout = std::chrono::seconds(5);

std::atomic<int64_t> idleTimeoutNs{std::chrono::nanoseconds(std::chrono::seconds(60)).count()};

Clock::time_point IdleDeadline() {
  return Clock::now() + std::chrono::nanoseconds(idleTimeoutNs.load(std::memory_order_relaxed));
}

uintptr_t KeyOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A bounded first-in, first-out queue of datagrams with one consuming task.
// Producers on any thread never wait: a full or closed queue refuses.
template <size_t N>
class PacketRing : public std::enable_shared_from_this<PacketRing<N>> {
 public:
  // Takes p (leaves it empty) unless the queue is full or closed.
  bool TryPush(PacketAdapterPtr& p) {
    async::Wake wake;
    {
      std::lock_guard lk(mu_);
      if (closed_ || count_ == N) return false;
      ring_[(head_ + count_) % N] = std::move(p);
      ++count_;
      wake = std::exchange(wake_, async::Wake());
    }
    if (wake) wake();
    return true;
  }

  // The oldest datagram, waiting for one; nothing once the queue is closed
  // (or the waiting task is cancelled). One consumer at a time.
  Task<PacketAdapterPtr> Pop() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (count_ > 0) {
          PacketAdapterPtr p = std::move(ring_[head_]);
          head_ = (head_ + 1) % N;
          --count_;
          inHand_.fetch_add(1, std::memory_order_relaxed);
          co_return p;
        }
        if (closed_) co_return nullptr;
      }
      auto self = this->shared_from_this();
      async::Arm arm = [self](async::Wake w) -> async::Unregister {
        std::unique_lock lk(self->mu_);
        if (self->count_ > 0 || self->closed_) {
          lk.unlock();
          w();
          return {};
        }
        self->wake_ = std::move(w);
        return [self] {
          std::lock_guard lk2(self->mu_);
          self->wake_ = async::Wake();
        };
      };
      if (!co_await async::WaitFor(std::move(arm))) co_return nullptr;
    }
  }

  // Refuses every later datagram and drops those still queued.
  void Close() {
    std::vector<PacketAdapterPtr> left;
    async::Wake wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      left.reserve(count_);
      for (; count_ > 0; --count_) {
        left.push_back(std::move(ring_[head_]));
        head_ = (head_ + 1) % N;
      }
      wake = std::exchange(wake_, async::Wake());
    }
    if (wake) wake();
    for (auto& p : left) p->Drop();
  }

  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // The consumer is done with a datagram Pop gave it (for Pending).
  void Finish() { inHand_.fetch_sub(1, std::memory_order_release); }
  // Datagrams queued or taken and not finished.
  size_t Pending() {
    std::lock_guard lk(mu_);
    return count_ + inHand_.load(std::memory_order_acquire);
  }

 private:
  std::mutex mu_;
  std::array<PacketAdapterPtr, N> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  std::atomic<size_t> inHand_{0};
  bool closed_ = false;
  async::Wake wake_;
};

// A map that keeps at most `limit` entries and forgets the least recently
// used one beyond it; lookups make an entry the most recently used.
template <class K, class V, class Hash, class Eq>
class LruMap {
 public:
  explicit LruMap(size_t limit) : limit_(limit) {}

  template <class Q>
  V* Get(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Stores the pair, replacing an existing value.
  void Put(const K& key, V value) {
    if (V* v = Get(key)) {
      *v = std::move(value);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() > limit_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  size_t Size() const { return order_.size(); }

 private:
  size_t limit_;
  std::list<std::pair<K, V>> order_;  // most recently used first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash, Eq> index_;
};

// A datagram's destination as the address maps know it: its Host, else its
// DstIP (both empty stand for "<nil>").
struct OriginKey {
  std::string host;
  netip::Addr ip;
};
struct OriginView {
  std::string_view host;
  netip::Addr ip;
};
OriginView ViewOf(const constant::Metadata& m) {
  if (!m.Host.empty()) return {m.Host, netip::Addr()};
  return {{}, m.DstIP};
}

uint64_t HashAddr(const netip::Addr& a) {
  const auto& b = a.As16();
  return maphash::detail::HashBytes(0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(a.Is4()), b.data(), b.size());
}

struct OriginHash {
  using is_transparent = void;
  size_t operator()(const OriginView& v) const {
    if (!v.host.empty()) return maphash::detail::HashBytes(0x51ed270b27c3a3e1ull, v.host.data(), v.host.size());
    return HashAddr(v.ip);
  }
  size_t operator()(const OriginKey& k) const { return (*this)(OriginView{k.host, k.ip}); }
};
struct OriginEq {
  using is_transparent = void;
  static OriginView V(const OriginKey& k) { return {k.host, k.ip}; }
  static OriginView V(const OriginView& v) { return v; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    OriginView x = V(a), y = V(b);
    return x.host == y.host && x.ip == y.ip;
  }
};
struct AddrHash {
  size_t operator()(const netip::Addr& a) const { return HashAddr(a); }
};

OriginKey OwnedKey(const constant::Metadata& m) {
  OriginView v = ViewOf(m);
  return {std::string(v.host), v.ip};
}

// The sender of one UDP flow: its datagram queue, its address mappings and
// its send loop.
class PacketSender final : public constant::PacketSender, public std::enable_shared_from_this<PacketSender> {
 public:
  PacketSender() : PacketSender(async::WithCancel(Context::Background())) {}
  explicit PacketSender(std::pair<Context, async::CancelFunc> c)
      : ctx_(std::move(c.first)), cancel_(std::move(c.second)), ch_(std::make_shared<PacketRing<kFlowQueueDepth>>()) {}
  ~PacketSender() override { Close(); }

  void AddMapping(const constant::Metadata& origin, const constant::Metadata& target) override {
    std::lock_guard lk(mappingMutex_);
    const OriginView o = ViewOf(origin);
    // Recorded once: an existing valid address is never replaced.
    if (netip::Addr* a = originToTarget_.Get(o); !a || !a->IsValid()) originToTarget_.Put(OwnedKey(origin), target.DstIP);
    if (netip::Addr* a = targetToOrigin_.Get(target.DstIP); !a || !a->IsValid())
      targetToOrigin_.Put(target.DstIP, origin.DstIP);
  }

  void Close() override {
    cancel_();
    ch_->Close();
  }

  Task<Result<void>> DoSniff(MetadataPtr) override { co_return Result<void>{}; }

  Task<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr proxy) override {
    return Loop(shared_from_this(), std::move(conn), std::move(proxy));
  }

  netip::Addr RestoreReadFrom(const netip::Addr& from) const override {
    std::lock_guard lk(mappingMutex_);
    if (const netip::Addr* a = targetToOrigin_.Get(from); a && a->IsValid()) return *a;
    return from;
  }

  void Send(PacketAdapterPtr packet) override {
    if (ctx_.Done() || !ch_->TryPush(packet)) packet->Drop();
  }

 private:
  // The address to send a datagram to when its destination is mapped.
  std::optional<netip::AddrPort> Mapped(const constant::Metadata& m) const {
    std::lock_guard lk(mappingMutex_);
    if (const netip::Addr* a = originToTarget_.Get(ViewOf(m)); a && a->IsValid()) return netip::AddrPort(*a, m.DstPort);
    return std::nullopt;
  }

  static Task<void> Loop(std::shared_ptr<PacketSender> self, constant::PacketConnPtr conn,
                         constant::WriteBackProxyPtr proxy) {
    for (;;) {
      PacketAdapterPtr p = co_await self->ch_->Pop();
      if (!p) co_return;
      // Replies go to the client of the latest datagram.
      if (proxy) proxy->UpdateWriteBack(p);
      const MetadataPtr md = p->Metadata();
      std::optional<netip::AddrPort> to = self->Mapped(*md);
      if (!to) {
        auto target = co_await self->MapNew(md, conn);
        to = target;
      }
      if (to) {
        auto sent = co_await SendTo(p, conn, *to);
        (void)sent;  // a lost datagram is not logged
      }
      p->Drop();
    }
  }

  // A destination seen for the first time: resolved (through the outbound
  // when it is a name) and mapped; nothing when the datagram is to be lost.
  Task<std::optional<netip::AddrPort>> MapNew(MetadataPtr md, constant::PacketConnPtr conn) {
    MetadataPtr cp = md->Clone();
    (void)PreHandleMetadata(*cp);
    if ((cp->DNSMode == constant::DNSMode::Mapping || cp->DNSMode == constant::DNSMode::Hosts) &&
        cp->DstIP.IsValid()) {
      cp = cp->Clone();
      cp->Host.clear();
    }
    if (!cp->Host.empty()) {
      auto resolved = co_await conn->ResolveUDP(ctx_, cp);
      if (!resolved) {
        log::Warnln("[UDP] Resolve Ip error: %s", resolved.error().Text());
        co_return std::nullopt;
      }
    }
    if (!cp->DstIP.IsValid()) {
      log::Warnln("[UDP] Destination ip not valid: %s", MetadataGoString(*cp));
      co_return std::nullopt;
    }
    AddMapping(*md, *cp);
    co_return netip::AddrPort(cp->DstIP.Unmap(), cp->DstPort);
  }

  mutable std::mutex mappingMutex_;
  // Bounded: a flow that keeps sending to new peers forgets the least
  // recently used ones (their next datagram maps them again).
  mutable LruMap<OriginKey, netip::Addr, OriginHash, OriginEq> originToTarget_{kUDPMappingLimit};
  mutable LruMap<netip::Addr, netip::Addr, AddrHash, std::equal_to<>> targetToOrigin_{kUDPMappingLimit};
  Context ctx_;
  async::CancelFunc cancel_;
  std::shared_ptr<PacketRing<kFlowQueueDepth>> ch_;

 public:
  // One datagram to the outbound; the flow's idle limit moves forward after
  // a write.
  static Task<Result<void>> SendTo(PacketAdapterPtr p, constant::PacketConnPtr conn, netip::AddrPort to) {
    if (!to.addr().IsValid()) co_return Fail(Error("udp addr invalid"));
    auto n = co_await conn->WriteTo(p->Data(), netip::Destination(to));
    if (!n) co_return Fail(n.error());
    (void)conn->SetReadDeadline(IdleDeadline());
    co_return Result<void>{};
  }
};

using WorkRing = PacketRing<kWorkQueueDepth>;

// Memory for the packet adapters made per datagram, kept for reuse: an
// adapter is made on a listener's thread and released on a flow's, so the
// cache is shared (a mutex and a bounded free list) rather than per thread.
template <class T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

  struct Cache {
    std::mutex mu;
    std::vector<void*> free;
  };
  static Cache& TheCache() {
    static Cache* c = new Cache();  // outlives every adapter
    return *c;
  }
  static constexpr size_t kKept = 4096;

  T* allocate(size_t n) {
    if (n == 1) {
      Cache& c = TheCache();
      std::lock_guard lk(c.mu);
      if (!c.free.empty()) {
        void* p = c.free.back();
        c.free.pop_back();
        return static_cast<T*>(p);
      }
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) {
      Cache& c = TheCache();
      std::lock_guard lk(c.mu);
      if (c.free.size() < kKept) {
        if (c.free.capacity() == 0) c.free.reserve(kKept);
        c.free.push_back(p);
        return;
      }
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
};

// A datagram with its flow key, in recycled memory.
class Adapter final : public constant::PacketAdapter {
 public:
  Adapter(constant::UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(packet_->LocalAddr().String()) {}
  net::ConstBytes Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  constant::NetAddr LocalAddr() const override { return packet_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    return packet_->WriteBack(b, addr);
  }
  const std::string& Key() const override { return key_; }
  MetadataPtr Metadata() const override { return metadata_; }

 private:
  constant::UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

PacketAdapterPtr NewAdapter(constant::UDPPacketPtr packet, MetadataPtr metadata) {
  return std::allocate_shared<Adapter>(RecyclingAllocator<Adapter>(), std::move(packet), std::move(metadata));
}

// The flow's outbound session as its two tasks use it. The idle limit moves
// forward on every send and before every receive; re-arming the socket's
// timer each time would cost a system call per datagram, so the timer is
// moved only when the limit has passed it by more than a slack, and a timer
// that fires before the limit tells the receive task to wait on
// (LimitPassed). The flow still ends exactly when the limit passes.
class IdleConn final : public constant::PacketConn {
 public:
  explicit IdleConn(std::shared_ptr<statistic::UDPTracker> t) : t_(std::move(t)) {}

  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes b) override { return t_->ReadFrom(b); }
  net::Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override { return t_->WaitReadFrom(); }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    return t_->WriteTo(b, std::move(to));
  }
  void Close() override { t_->Close(); }
  netip::AddrPort LocalAddr() const override { return t_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override {
    if (!d) return t_->SetReadDeadline(d);
    const int64_t want = d->time_since_epoch().count();
    limit_.store(want, std::memory_order_relaxed);
    const int64_t slack = idleTimeoutNs.load(std::memory_order_relaxed) / 8;
    int64_t armed = armed_.load(std::memory_order_relaxed);
    while (armed < want - slack) {
      if (armed_.compare_exchange_weak(armed, want, std::memory_order_relaxed)) return t_->SetReadDeadline(d);
    }
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline d) override { return t_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return t_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return t_.get(); }
  constant::Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr m) override {
    return t_->ResolveUDP(std::move(ctx), std::move(m));
  }
  constant::Chain Chains() const override { return t_->Chains(); }
  constant::Chain ProviderChains() const override { return t_->ProviderChains(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { t_->AppendToChains(a); }
  std::string RemoteDestination() const override { return t_->RemoteDestination(); }

  // A read that failed on the timer while the limit is still ahead: the
  // timer is set to the limit, and the caller reads again.
  bool LimitPassed() {
    const Clock::time_point limit{Clock::duration(limit_.load(std::memory_order_relaxed))};
    if (Clock::now() >= limit) return true;
    armed_.store(limit.time_since_epoch().count(), std::memory_order_relaxed);
    (void)t_->SetReadDeadline(limit);
    return false;
  }

 private:
  std::shared_ptr<statistic::UDPTracker> t_;
  std::atomic<int64_t> limit_{0};
  std::atomic<int64_t> armed_{std::numeric_limits<int64_t>::min()};
};

}  // namespace

// The work queues and their seed, made once at the first datagram.
struct UDPWork {
  maphash::Seed seed;
  std::vector<std::shared_ptr<WorkRing>> queues;
};

// The road's steps, with access to the tunnel's state.
struct UDPRoad {
  static void Init(Tunnel* t);
  static Task<void> Worker(std::weak_ptr<Tunnel> wt, std::shared_ptr<WorkRing> q);
  static void HandleUDPConn(const TunnelPtr& t, PacketAdapterPtr p, const async::Executor& ex);
  static Task<void> DialTask(TunnelPtr t, PacketAdapterPtr first, PacketSenderPtr sender, OutboundModePtr m,
                             statistic::ReleaseSignal done, UDPModeSetupPtr setup, std::string key);
  struct Dialled {
    std::shared_ptr<IdleConn> conn;
    constant::WriteBackProxyPtr proxy;
  };
  static Task<Result<Dialled>> Dial(TunnelPtr t, PacketAdapterPtr first, PacketSenderPtr sender, OutboundModePtr m,
                                    statistic::ReleaseSignal done, UDPModeSetupPtr setup, std::string key);
  static Task<void> ToLocal(TunnelPtr t, constant::WriteBackProxyPtr wb, std::shared_ptr<IdleConn> pc,
                            PacketSenderPtr sender, std::string key, netip::AddrPort origin,
                            statistic::TrackerPtr tracker, bool hasSetup, statistic::ReleaseSignal done);
};

void UDPRoad::Init(Tunnel* t) {
  auto w = std::make_shared<UDPWork>();
  w->seed = maphash::MakeSeed();
  const size_t n = std::max<size_t>(std::thread::hardware_concurrency(), 4);
  auto& rt = async::Runtime::Default();
  for (size_t i = 0; i < n; ++i) {
    auto q = std::make_shared<WorkRing>();
    w->queues.push_back(q);
    async::Spawn(rt.ExecutorAt(i % rt.Size()), Worker(t->weak_from_this(), q));
  }
  t->udpWork_ = std::move(w);
}

Task<void> UDPRoad::Worker(std::weak_ptr<Tunnel> wt, std::shared_ptr<WorkRing> q) {
  const async::Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    PacketAdapterPtr p = co_await q->Pop();
    if (!p) co_return;
    TunnelPtr t = wt.lock();
    if (t) {
      HandleUDPConn(t, std::move(p), ex);
    } else {
      p->Drop();
    }
    q->Finish();
  }
}

void UDPRoad::HandleUDPConn(const TunnelPtr& t, PacketAdapterPtr p, const async::Executor& ex) {
  const MetadataPtr& md = p->Metadata();
  const TunnelStatus status = t->Status();
  if (!(status == TunnelStatus::Running || (status == TunnelStatus::Inner && md->Type == constant::Type::INNER))) {
    p->Drop();
    return;
  }
  if (!md->Valid()) {
    p->Drop();
    log::Warnln("[Metadata] not valid: %s", MetadataGoString(*md));
    return;
  }
  FixMetadata(*md);
  // A check only: the datagram keeps its own metadata. Without the
  // enhancer's mapping there is nothing it could refuse.
  if (NeedLookupIP(*md)) {
    constant::Metadata check = *md;
    if (auto r = PreHandleMetadata(check); !r) {
      p->Drop();
      log::Debugln("[Metadata PreHandle] error: %s", r.error().Text());
      return;
    }
  }

  const std::string& key = p->Key();
  PacketSenderPtr sender;
  bool created = false;
  OutboundModePtr m;
  statistic::ReleaseSignal done;
  UDPModeSetupPtr setup;
  // An established flow's datagrams go straight to its sender.
  sender = t->nat_->Get(key);
  if (!sender) {
    // A new flow joins the pending set under the mode lock, so a switch sees
    // it as pending, as tracked, or not at all.
    std::shared_lock lk(t->ModeLock());
    m = t->ActiveMode();
    auto existed = t->nat_->GetOrCreate(key, [&]() -> PacketSenderPtr {
      created = true;
      PacketSenderPtr s = NewPacketSender();
      if (auto d = t->Sniffer(); d && d->Enable()) return d->UDPSniff(p, s);
      return s;
    });
    sender = std::move(existed.first);
    created = created && !existed.second;
    if (created) {
      done = std::make_shared<once::Latch>();
      if (!Detached(*md)) {
        setup = std::make_shared<UDPModeSetup>(UDPModeSetup{sender, done});
        m->pendingUDP.Store(KeyOf(setup.get()), setup);
      }
    }
  }
  if (created) async::Spawn(ex, DialTask(t, p, sender, m, done, setup, key));
  sender->Send(std::move(p));
}

Task<void> UDPRoad::DialTask(TunnelPtr t, PacketAdapterPtr first, PacketSenderPtr sender, OutboundModePtr m,
                             statistic::ReleaseSignal done, UDPModeSetupPtr setup, std::string key) {
  auto dialled = co_await Dial(t, first, sender, m, done, setup, key);
  first.reset();
  if (!dialled) {
    sender->Close();
    t->nat_->Delete(key);
    done->Release();
    if (setup) m->pendingUDP.LoadAndDelete(KeyOf(setup.get()));
    co_return;
  }
  co_await sender->Process(dialled->conn, dialled->proxy);
}

namespace {

Task<Result<constant::PacketConnPtr>> ListenOnce(Context ctx, ProxyPtr proxy, MetadataPtr m) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto pc = co_await proxy->ListenPacketContext(ctx, m);
  if (!pc) co_return Fail(pc.error());
  if (auto e = ctx.Err()) {
    (*pc)->Close();
    co_return Fail(*e);
  }
  co_return std::move(*pc);
}

}  // namespace

Task<Result<UDPRoad::Dialled>> UDPRoad::Dial(TunnelPtr t, PacketAdapterPtr first, PacketSenderPtr sender,
                                             OutboundModePtr m, statistic::ReleaseSignal done,
                                             UDPModeSetupPtr setup, std::string key) {
  // The flow's own copy: what the tracker and the log lines show. The
  // datagram's metadata stays the origin of the first mapping.
  MetadataPtr md = first->Metadata()->Clone();
  if (auto sniffed = co_await sender->DoSniff(md); !sniffed) {
    log::Warnln("[UDP] DoSniff error: %s", sniffed.error().Text());
    co_return Fail(sniffed.error());
  }
  (void)PreHandleMetadata(*md);

  const Context flowCtx = Detached(*md) ? Context::Background() : m->ctx;
  if (auto e = flowCtx.Err()) co_return Fail(*e);
  auto choice = co_await t->ResolveMetadataAtMode(flowCtx, md, m->value);
  if (!choice) {
    log::Warnln("[UDP] Parse metadata failed: %s", choice.error().Text());
    co_return Fail(choice.error());
  }
  const ProxyPtr proxy = choice->proxy;
  const RulePtr rule = choice->rule;

  MetadataPtr dialMd = md;
  if ((md->DNSMode == constant::DNSMode::Mapping || md->DNSMode == constant::DNSMode::Hosts) &&
      md->DstIP.IsValid()) {
    dialMd = md->Clone();
    dialMd->Host.clear();
  }

  Result<constant::PacketConnPtr> pc = Fail(Error("no dial attempt"));
  {
    // Groups keep the release signal with the flow they carry.
    const Context valued = async::WithValue(flowCtx, statistic::zarvoUDPReleaseKey, done);
    auto limited = async::WithTimeout(valued, kUDPDialTimeout);
    CancelOnExit cancelDial{limited.second};
    DialFunc<constant::PacketConnPtr> dial = [proxy, dialMd](Context ctx) {
      return ListenOnce(std::move(ctx), proxy, dialMd);
    };
    OnDialError onError = [md, rule, proxy](const Error& err) { LogMetadataErr(*md, rule, *proxy, err); };
    pc = co_await Retry(limited.first, std::move(dial), std::move(onError));
  }
  if (!pc) co_return Fail(pc.error());

  std::shared_ptr<statistic::UDPTracker> tracker;
  {
    std::shared_lock lk(t->ModeLock());
    if (setup && t->ActiveMode() != m) {
      lk.unlock();
      (*pc)->Close();
      co_return Fail(ErrModeChangedDuringUDPDial());
    }
    tracker = statistic::NewUDPTracker(*pc, t->manager(), md, rule, 0, 0, true);
    if (setup) {
      t->UDPReleaseWaits().Store(KeyOf(static_cast<statistic::Tracker*>(tracker.get())), done);
      m->pendingUDP.LoadAndDelete(KeyOf(setup.get()));
    }
  }
  LogMetadata(*t, *md, rule, *tracker);

  sender->AddMapping(*first->Metadata(), *dialMd);
  const netip::AddrPort origin(dialMd->DstIP.Unmap(), dialMd->DstPort);
  auto wb = nat::NewWriteBackProxy(first);
  auto conn = std::make_shared<IdleConn>(tracker);
  async::Spawn(tracker->GetExecutor(), ToLocal(t, wb, conn, sender, key, origin, tracker, setup != nullptr, done));
  co_return Dialled{conn, wb};
}

Task<void> UDPRoad::ToLocal(TunnelPtr t, constant::WriteBackProxyPtr wb, std::shared_ptr<IdleConn> pc,
                            PacketSenderPtr sender, std::string key, netip::AddrPort origin,
                            statistic::TrackerPtr tracker, bool hasSetup, statistic::ReleaseSignal done) {
  for (;;) {
    (void)pc->SetReadDeadline(IdleDeadline());
    auto d = co_await pc->WaitReadFrom();
    // A reply that did not decode is lost alone; the association ends only
    // with its carrier (or the idle limit).
    while (!d && (Is(d.error(), net::ErrBadDatagram()) ||
                  (Is(d.error(), errs::DeadlineExceeded()) && !pc->LimitPassed()))) {
      if (Is(d.error(), net::ErrBadDatagram())) log::Debugln("[UDP] reply dropped: %s", d.error().Text());
      d = co_await pc->WaitReadFrom();
    }
    if (!d) break;
    netip::AddrPort from = origin;
    if (d->from.IsIP()) {
      from = d->from.ToAddrPort();
    } else if (!d->from.IsValid()) {
      log::Warnln(
          "[UDP] the server returned no UDP address, %s is used as the reply source instead; a wrongly implemented "
          "server may be the cause",
          origin.ToString());
    } else {
      log::Warnln(
          "[UDP] the server returned an address of kind %s (%s), not a UDP address, %s is used as the reply source "
          "instead; a wrongly implemented server may be the cause",
          std::string("fqdn"), d->from.ToString(), origin.ToString());
    }
    const netip::Addr src = sender->RestoreReadFrom(from.addr().Unmap()).Unmap();
    auto written = co_await wb->WriteBack(d->data, netip::AddrPort(src, from.port()));
    d->release();
    if (!written) break;
  }
  sender->Close();
  pc->Close();
  t->nat_->RangeForLocalConn(key, [&](const std::string& rAddr, const net::PacketConnPtr& c) {
    log::Debugln("Closing TProxy local conn... lAddr=%s rAddr=%s", key, rAddr);
    c->Close();
    return true;
  });
  t->nat_->Delete(key);
  if (hasSetup) t->UDPReleaseWaits().LoadAndDelete(KeyOf(tracker.get()));
  done->Release();
}

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr metadata) {
  std::call_once(udpOnce_, [this] { UDPRoad::Init(this); });
  PacketAdapterPtr p = NewAdapter(packet, std::move(metadata));
  const std::string& key = p->Key();
  const auto& queues = udpWork_->queues;
  const uint64_t h = maphash::detail::HashBytes(udpWork_->seed.s, key.data(), key.size());
  if (!queues[h % queues.size()]->TryPush(p)) packet->Drop();
}

constant::NatTablePtr Tunnel::NatTable() const { return nat_; }

size_t Tunnel::PendingUDPWork() {
  std::call_once(udpOnce_, [this] { UDPRoad::Init(this); });
  size_t n = 0;
  for (const auto& q : udpWork_->queues) n += q->Pending();
  return n;
}

Tunnel::~Tunnel() {
  // Workers end; datagrams still queued for them are dropped.
  if (udpWork_)
    for (auto& q : udpWork_->queues) q->Close();
}

constant::PacketSenderPtr NewPacketSender() { return std::make_shared<PacketSender>(); }

std::chrono::nanoseconds SetUDPIdleTimeoutForTest(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(idleTimeoutNs.exchange(d.count()));
}

}  // namespace zarvo::tunnel
