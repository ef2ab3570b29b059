// The userspace stack ("gvisor", "mips"): TCP terminated by our own state
// machine (tcp.h), for any destination address and port. The reading thread
// finds each segment's connection by its two ends and hands the segment to
// the connection's executor, where the machine, its timer and the
// connection the handler holds live; a SYN of an unknown flow makes a new
// connection, which reaches the handler once its handshake completes. UDP
// and echo take the shared path (datagram.cpp).
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/common/async/notifier.h"
#include "lib/netstack/internal.h"
#include "lib/netstack/reassembly.h"
#include "lib/netstack/tcp.h"

namespace zarvo::netstack {

namespace {

namespace asio = boost::asio;

struct FlowKey {
  netip::AddrPort src, dst;  // the client's end, the destination it asked for
  friend auto operator<=>(const FlowKey&, const FlowKey&) = default;
};

struct UserState;

// One TCP connection. Everything but the members marked otherwise is
// touched on ex only.
struct Endpoint : std::enable_shared_from_this<Endpoint> {
  std::shared_ptr<UserState> st;  // released when the connection leaves the table
  FlowKey key;
  async::Executor ex;
  std::unique_ptr<TcpConnection> tcp;
  async::Notifier changed;  // any thread
  std::unique_ptr<StackClock::Timer> timer;
  std::optional<TcpTime> armed;
  bool handed = false;
  bool gone = false;

  void Deliver(std::vector<uint8_t> segment);
  void Flush();
  void Arm();
};

struct UserState : std::enable_shared_from_this<UserState> {
  StackOptions opts;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::map<FlowKey, std::shared_ptr<Endpoint>> flows;
  size_t half_open = 0;
  Reassembler reassembler;                       // reader thread only
  std::mt19937 iss_rng;                          // under mu
  std::unique_ptr<DatagramPath> datagrams;
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;

  TcpOptions TcpOptionsFor(bool v6) const {
    TcpOptions o;
    o.mtu = opts.mtu;
    o.ipv6 = v6;
    o.congestion = opts.congestion;
    return o;
  }

  void Write(const FlowKey& k, const TcpSegment& s) {
    auto bytes = EncodeTcpSegment(k.dst.port(), k.src.port(), s);
    auto pkt = BuildIP(k.dst.addr(), k.src.addr(), kProtoTCP, bytes, size_t{16});
    (void)opts.link->WritePacket(pkt);
  }

  // Leaves the table (on the endpoint's executor, once it is closed).
  void Forget(Endpoint* ep) {
    std::lock_guard lock(mu);
    auto it = flows.find(ep->key);
    if (it != flows.end() && it->second.get() == ep) {
      if (!ep->handed) --half_open;
      flows.erase(it);
    }
  }

  // A segment no connection owns: a reset unless it is one.
  void Refuse(const FlowKey& k, const TcpSegment& in) {
    if (in.flags & kRST) return;
    TcpSegment r;
    if (in.flags & kACK) {
      r.seq = in.ack;
      r.flags = kRST;
    } else {
      r.ack = in.seq + static_cast<uint32_t>(in.payload.size()) + ((in.flags & kSYN) ? 1 : 0) +
              ((in.flags & kFIN) ? 1 : 0);
      r.flags = kRST | kACK;
    }
    Write(k, r);
  }

  void HandleTCP(std::span<const uint8_t> pkt, const IPPacket& ip) {
    std::span<const uint8_t> bytes = ip.Transport(pkt);
    if (TransportChecksum(ip.src, ip.dst, kProtoTCP, bytes) != 0) return;
    auto h = ParseTCP(bytes);
    if (!h) return;
    Dispatch(FlowKey{{ip.src, h->src_port}, {ip.dst, h->dst_port}}, bytes);
  }

  // One segment of flow k to its connection, or a new connection for a SYN.
  void Dispatch(const FlowKey& k, std::span<const uint8_t> bytes) {
    auto seg = ParseTcpSegment(bytes);
    if (!seg) return;
    std::shared_ptr<Endpoint> ep;
    bool fresh = false;
    {
      std::lock_guard lock(mu);
      auto it = flows.find(k);
      if (it != flows.end()) {
        ep = it->second;
      } else if ((seg->flags & (kSYN | kACK | kRST | kFIN)) == kSYN && !closed.load() && k.dst.port() != 0) {
        // A SYN flood meets the bound of half-open connections.
        if (half_open >= kMaxHalfOpen || flows.size() >= kMaxConnections) return;
        ep = std::make_shared<Endpoint>();
        ep->st = shared_from_this();
        ep->key = k;
        ep->ex = opts.executors();
        ep->tcp =
            TcpConnection::Accept(TcpOptionsFor(!k.src.addr().Is4()), *seg, iss_rng(), opts.clock->Now());
        flows.emplace(k, ep);
        ++half_open;
        fresh = true;
      }
    }
    if (!ep) {
      Refuse(k, *seg);
      return;
    }
    if (fresh) {
      asio::post(ep->ex, [ep] { ep->Flush(); });
      return;
    }
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    asio::post(ep->ex, [ep, copy = std::move(copy)]() mutable { ep->Deliver(std::move(copy)); });
  }

  void Handle(std::span<uint8_t> pkt) {
    auto ip = ParseIP(pkt);
    if (!ip) return;
    std::vector<uint8_t> whole;
    if (ip->fragment) {
      auto done = reassembler.Add(pkt, *ip, opts.clock->Now());
      if (!done) return;
      whole = std::move(*done);
      pkt = whole;
      ip = ParseIP(pkt);
      if (!ip || ip->fragment) return;
    }
    if (ip->proto == kProtoTCP)
      HandleTCP(pkt, *ip);
    else
      datagrams->Handle(pkt, *ip);
  }

  // After Close the resets of the ended flows still go out while the
  // link is open.
  bool ReadOne() {
    auto n = opts.link->ReadPacket(read_buf);
    if (!n) return false;
    Handle(std::span<uint8_t>(read_buf).first(*n));
    return true;
  }

  void ReadLoop() {
    while (ReadOne()) {
    }
  }

  std::vector<uint8_t> read_buf = std::vector<uint8_t>(65536);  // reader only

  static async::Task<void> Serve(std::shared_ptr<UserState> st, std::shared_ptr<Endpoint> ep);

  static constexpr size_t kMaxHalfOpen = 1024;
  static constexpr size_t kMaxConnections = 65536;
};

void Endpoint::Deliver(std::vector<uint8_t> segment) {
  if (gone) return;
  auto seg = ParseTcpSegment(segment);
  if (!seg) return;
  // A new SYN on the ends of a connection in TIME-WAIT opens a new one.
  if (tcp->state() == TcpConnection::State::kTimeWait && (seg->flags & (kSYN | kACK | kRST | kFIN)) == kSYN) {
    gone = true;
    if (timer) timer->Cancel();
    auto keep = st;
    keep->Forget(this);
    keep->Dispatch(key, segment);
    return;
  }
  tcp->Input(*seg, st->opts.clock->Now());
  Flush();
}

void Endpoint::Flush() {
  if (gone) return;
  const TcpTime now = st->opts.clock->Now();
  tcp->Output(now, [this](const TcpSegment& s) { st->Write(key, s); });
  if (!handed && tcp->Established() && !tcp->Closed()) {
    handed = true;
    {
      std::lock_guard lock(st->mu);
      --st->half_open;
    }
    async::Spawn(ex, UserState::Serve(st, shared_from_this()));
  }
  changed.Notify();
  if (tcp->Closed()) {
    gone = true;
    if (timer) timer->Cancel();
    auto keep = st;
    keep->Forget(this);
    return;
  }
  Arm();
}

void Endpoint::Arm() {
  auto wake = tcp->NextWake();
  if (wake == armed) return;
  armed = wake;
  if (!wake) {
    if (timer) timer->Cancel();
    return;
  }
  if (!timer) timer = st->opts.clock->NewTimer(ex);
  timer->SetAt(*wake, [self = weak_from_this()] {
    auto ep = self.lock();
    if (!ep || ep->gone) return;
    ep->armed.reset();
    ep->tcp->OnTimer(ep->st->opts.clock->Now());
    ep->Flush();
  });
}

// A read or write deadline: when it passes, the endpoint's notifier wakes
// the waits, which then see it passed. Thread-safe.
class ConnDeadline {
 public:
  explicit ConnDeadline(StackClockPtr clock) : clock_(std::move(clock)) {}
  ~ConnDeadline() {
    std::lock_guard lock(mu_);
    if (timer_) clock_->Cancel(timer_);
  }
  void Set(net::Deadline d, async::Notifier n) {
    {
      std::lock_guard lock(mu_);
      if (timer_) clock_->Cancel(timer_);
      timer_ = 0;
      at_ = d;
      if (d && *d > clock_->Now()) timer_ = clock_->Schedule(*d, [n] { n.Notify(); });
    }
    n.Notify();
  }
  bool Passed() const {
    std::lock_guard lock(mu_);
    return at_ && *at_ <= clock_->Now();
  }

 private:
  StackClockPtr clock_;
  mutable std::mutex mu_;
  net::Deadline at_;
  uint64_t timer_ = 0;
};

// The connection the handler holds. Reads and writes run on the
// endpoint's executor; Close and the deadlines may come from any thread.
class UserConn final : public net::Conn {
 public:
  explicit UserConn(std::shared_ptr<Endpoint> ep)
      : ep_(std::move(ep)), read_deadline_(ep_->st->opts.clock), write_deadline_(ep_->st->opts.clock) {}
  ~UserConn() override { Close(); }

  net::Task<Result<size_t>> Read(net::Bytes p) override {
    net::detail::CheckExecutor(*this);
    auto ep = ep_;
    if (p.empty()) co_return size_t{0};
    for (;;) {
      uint64_t gen = ep->changed.Generation();
      if (closed_.load()) co_return Fail(errs::Closed());
      if (read_deadline_.Passed()) co_return Fail(errs::DeadlineExceeded());
      if (size_t n = ep->tcp->Read(p)) {
        ep->Flush();  // a window update when the window opened
        co_return n;
      }
      if (ep->tcp->ReadClosed()) co_return Fail(errs::EOF_());
      if (ep->tcp->Closed()) co_return Fail(Ended(*ep->tcp, true));
      bool go_on = co_await Wait(ep->changed, gen);
      if (!go_on) co_return Fail(errs::Canceled());
    }
  }

  net::Task<Result<size_t>> Write(net::ConstBytes p) override {
    net::detail::CheckExecutor(*this);
    auto ep = ep_;
    size_t done = 0;
    for (;;) {
      uint64_t gen = ep->changed.Generation();
      if (closed_.load()) co_return Fail(errs::Closed());
      if (write_deadline_.Passed()) co_return Fail(errs::DeadlineExceeded());
      if (ep->tcp->Closed() || ep->tcp->WriteClosed()) co_return Fail(Ended(*ep->tcp, false));
      if (size_t n = ep->tcp->Write(p.subspan(done))) {
        done += n;
        ep->Flush();
        if (done == p.size()) co_return done;
        continue;
      }
      if (done == p.size()) co_return done;
      bool go_on = co_await Wait(ep->changed, gen);
      if (!go_on) co_return Fail(errs::Canceled());
    }
  }

  net::Task<Result<void>> CloseWrite() override {
    net::detail::CheckExecutor(*this);
    if (closed_.load()) co_return Fail(errs::Closed());
    auto ep = ep_;
    ep->tcp->Shutdown();
    ep->Flush();
    co_return Result<void>{};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    auto ep = ep_;
    ep->changed.Notify();
    asio::post(ep->ex, [ep] {
      if (ep->gone) return;
      ep->tcp->Close(ep->st->opts.clock->Now());
      ep->Flush();
    });
  }

  netip::AddrPort LocalAddr() const override { return ep_->key.dst; }
  netip::AddrPort RemoteAddr() const override { return ep_->key.src; }
  Result<void> SetReadDeadline(net::Deadline d) override {
    read_deadline_.Set(d, ep_->changed);
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    write_deadline_.Set(d, ep_->changed);
    return {};
  }
  net::Executor GetExecutor() const override { return ep_->ex; }
  bool NeedAdditionalReadDeadline() const override { return false; }

 private:
  // The error of an operation on a connection that ended.
  static Error Ended(const TcpConnection& tcp, bool reading) {
    switch (tcp.failure()) {
      case TcpConnection::Failure::kReset:
        return Error::FromErrno(ECONNRESET);
      case TcpConnection::Failure::kTimedOut:
        return Error::FromErrno(ETIMEDOUT);
      case TcpConnection::Failure::kAborted:
        return errs::Closed();
      case TcpConnection::Failure::kNone:
        break;
    }
    return reading ? errs::EOF_() : Error::FromErrno(EPIPE);
  }

  static net::Task<bool> Wait(async::Notifier n, uint64_t gen) {
    auto wait = async::WaitFor(n.After(gen));
    bool woke = co_await std::move(wait);
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return woke&& cs.cancelled() == asio::cancellation_type::none;
  }

  std::shared_ptr<Endpoint> ep_;
  std::atomic<bool> closed_{false};
  ConnDeadline read_deadline_, write_deadline_;
};

async::Task<void> UserState::Serve(std::shared_ptr<UserState> st, std::shared_ptr<Endpoint> ep) {
  auto conn = std::make_shared<UserConn>(ep);
  if (st->closed.load()) {
    conn->Close();
    co_return;
  }
  auto handler = st->opts.handler;
  auto r = co_await handler->NewConnection(st->ctx, conn, ep->key.src, ep->key.dst);
  if (!r) handler->NewError(r.error());
  conn->Close();
}

class UserStack final : public DrivenStack {
 public:
  UserStack(StackOptions o, uint32_t iss_seed) : st_(std::make_shared<UserState>()) {
    if (!o.clock) o.clock = SteadyStackClock();
    st_->opts = std::move(o);
    st_->iss_rng.seed(iss_seed);
  }
  ~UserStack() override { (void)Close(); }

  Result<void> Start() override {
    if (auto r = StartDriven(); !r) return r;
    auto keep = st_;
    reader_ = std::thread([keep] { keep->ReadLoop(); });
    return {};
  }

  Result<void> StartDriven() override {
    auto& st = *st_;
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    st.ctx = ctx;
    st.cancel = cancel;
    st.datagrams = std::make_unique<DatagramPath>(st.opts);
    return {};
  }

  bool ReadOne() override { return st_->ReadOne(); }

  size_t Flows() const override {
    std::lock_guard lock(st_->mu);
    return st_->flows.size();
  }

  std::optional<Error> Close() override {
    if (st_->closed.exchange(true)) return std::nullopt;
    st_->cancel();
    std::map<FlowKey, std::shared_ptr<Endpoint>> flows;
    {
      std::lock_guard lock(st_->mu);
      flows = st_->flows;
    }
    // Every connection ends with a reset, on its own executor.
    for (auto& kv : flows)
      asio::post(kv.second->ex, [ep = kv.second] {
        if (ep->gone) return;
        ep->tcp->Abort();
        ep->Flush();
      });
    if (st_->datagrams) st_->datagrams->Close();
    if (reader_.joinable()) reader_.detach();
    return std::nullopt;
  }

 private:
  std::shared_ptr<UserState> st_;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<Stack> NewUserspaceStack(StackOptions options) {
  return std::make_unique<UserStack>(std::move(options), std::random_device{}());
}

std::unique_ptr<DrivenStack> NewDrivenUserspaceStack(StackOptions options, uint32_t iss_seed) {
  return std::make_unique<UserStack>(std::move(options), iss_seed);
}

}  // namespace zarvo::netstack
