/*
 * Runs userspace TCP connections and shows each to its user as a net::Conn. DispatchSegment finds
 * or opens the endpoint for a segment and posts the work to its executor, where Deliver feeds the
 * TCP state and Flush sends the output, hands over a newly established connection, wakes waiting
 * reads and writes and rearms the timer. User calls change the same TCP state and then call Flush
 * as well. Since that state has no lock, it must be touched on the endpoint's executor only.
 */
#include "lib/netstack/flow.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/netstack/packet.h"

namespace zarvo::netstack {

namespace asio = boost::asio;

void Endpoint::Deliver(std::vector<uint8_t> segment) {
  if (gone) return;
  auto seg = ParseTcpSegment(segment);
  if (!seg) return;
  // A new SYN on the ends of a connection in TIME-WAIT opens a new one.
  if (tcp->state() == TcpConnection::State::kTimeWait && (seg->flags & (kSYN | kACK | kRST | kFIN)) == kSYN) {
    gone = true;
    if (timer) timer->Cancel();
    // Forget may release st, so a local copy keeps the owner alive. The old endpoint must leave
    // the table before Redispatch, or the SYN would find it again.
    auto keep = st;
    keep->Forget(this);
    keep->Redispatch(key, segment);
    return;
  }
  tcp->Input(*seg, st->Clock()->Now());
  Flush();
}

void Endpoint::Flush() {
  if (gone) return;
  const TcpTime now = st->Clock()->Now();
  // Gathered per call: a flow that once sent a large burst keeps no room
  // for it while idle.
  std::vector<TcpSegment> burst;
  tcp->Output(now, [&burst](const TcpSegment& s) { burst.push_back(s); });
  if (!burst.empty()) st->WriteBurst(key, burst);
  // A connection that closes before it is handed over never reaches the owner's Established.
  if (!handed && tcp->Established() && !tcp->Closed()) {
    handed = true;
    st->Established(shared_from_this());
  }
  changed.Notify();
  // Checked after the output, so the last segments still go out before the endpoint leaves the
  // table.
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
  if (!timer) timer = st->Clock()->NewTimer(ex);
  // The weak pointer keeps a pending timer from holding the endpoint alive. Cancel cannot recall a
  // callback that is already queued, hence the check of gone.
  timer->SetAt(*wake, [self = weak_from_this()] {
    auto ep = self.lock();
    if (!ep || ep->gone) return;
    // The timer has fired, so armed no longer holds; left set, Arm would take an equal wake time
    // as already scheduled and set nothing.
    ep->armed.reset();
    ep->tcp->OnTimer(ep->st->Clock()->Now());
    ep->Flush();
  });
}

namespace {

// The connection the handler holds. Reads and writes run on the
// endpoint's executor; Close and the deadlines may come from any thread.
class UserConn final : public net::Conn {
 public:
  explicit UserConn(std::shared_ptr<Endpoint> ep)
      : ep_(std::move(ep)), read_deadline_(ep_->st->Clock()), write_deadline_(ep_->st->Clock()) {}
  ~UserConn() override { Close(); }

  net::Task<Result<size_t>> Read(net::Bytes p) override {
    net::detail::CheckExecutor(*this);
    auto ep = ep_;
    if (p.empty()) co_return size_t{0};
    for (;;) {
      // Read before the checks, so a Close or deadline from another thread that comes between them
      // and Wait counts as a change since gen.
      uint64_t gen = ep->changed.Generation();
      if (closed_.load()) co_return Fail(errs::Closed());
      if (read_deadline_.Passed()) co_return Fail(errs::DeadlineExceeded());
      // Received data is tried before the end is looked at, so buffered bytes are read out before
      // EOF or an error.
      if (size_t n = ep->tcp->Read(p)) {
        ep->Flush();  // a window update when the window opened
        co_return n;
      }
      if (ep->tcp->ReadClosed()) co_return Fail(errs::EOF_());
      if (ep->tcp->Closed()) co_return Fail(EndedError(*ep->tcp, true));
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
      if (ep->tcp->Closed() || ep->tcp->WriteClosed()) co_return Fail(EndedError(*ep->tcp, false));
      // Takes what fits, sends it and goes round for the rest: of 5000 bytes, 3000 may be taken
      // now and 2000 after a wait. An error midway is returned without the count taken so far.
      if (size_t n = ep->tcp->Write(p.subspan(done))) {
        done += n;
        ep->Flush();
        if (done == p.size()) co_return done;
        continue;
      }
      // Reached with nothing left only by an empty write, which returns 0 instead of waiting.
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
    // Close may come from any thread, so the TCP work is posted to the executor; the captured ep
    // outlives this object, whose destructor also calls Close.
    asio::post(ep->ex, [ep] {
      if (ep->gone) return;
      ep->tcp->Close(ep->st->Clock()->Now());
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
  static net::Task<bool> Wait(async::Notifier n, uint64_t gen) {
    auto wait = async::WaitFor(n.After(gen));
    bool woke = co_await std::move(wait);
    auto cs = co_await asio::this_coro::cancellation_state;
    // A wake does not count if the coroutine was cancelled meanwhile. A passed deadline is an
    // ordinary wake, which the caller's loop then sees.
    co_return woke&& cs.cancelled() == asio::cancellation_type::none;
  }

  std::shared_ptr<Endpoint> ep_;
  std::atomic<bool> closed_{false};
  ConnDeadline read_deadline_, write_deadline_;
};

}  // namespace

net::ConnPtr NewEndpointConn(std::shared_ptr<Endpoint> ep) { return std::make_shared<UserConn>(std::move(ep)); }

bool EraseFlow(FlowTable& flows, const Endpoint* ep) {
  auto it = flows.find(ep->key);
  if (it == flows.end() || it->second.get() != ep) return false;
  flows.erase(it);
  return true;
}

void DispatchSegment(FlowOwner& owner, std::mutex& mu, const FlowTable& flows, const FlowKey& k,
                     std::span<const uint8_t> bytes,
                     const std::function<std::optional<std::shared_ptr<Endpoint>>(const TcpSegment&)>& open_syn) {
  auto seg = ParseTcpSegment(bytes);
  if (!seg) return;
  std::shared_ptr<Endpoint> ep;
  bool fresh = false;
  {
    // Held across both the lookup and open_syn, so two SYNs of one flow cannot both open a
    // connection.
    std::lock_guard lock(mu);
    auto it = flows.find(k);
    if (it != flows.end()) {
      ep = it->second;
    } else if ((seg->flags & (kSYN | kACK | kRST | kFIN)) == kSYN) {
      auto made = open_syn(*seg);
      if (made && !*made) return;  // dropped (a bound), not reset
      if (made) {
        ep = std::move(*made);
        fresh = true;
      }
    }
  }
  if (!ep) {
    // A reset is never answered with a reset, or two ends could go on resetting each other.
    if (seg->flags & kRST) return;
    TcpSegment r;
    if (seg->flags & kACK) {
      r.seq = seg->ack;
      r.flags = kRST;
    } else {
      // Acknowledges all the segment occupies, SYN and FIN counting one each: a bare SYN with seq
      // 1000 gives 1001, 20 bytes with FIN give 1021. The sum wraps at 32 bits like sequence
      // numbers do.
      r.ack = seg->seq + static_cast<uint32_t>(seg->payload.size()) + ((seg->flags & kSYN) ? 1 : 0) +
              ((seg->flags & kFIN) ? 1 : 0);
      r.flags = kRST | kACK;
    }
    owner.WriteSegment(k, r);
    return;
  }
  if (fresh) {
    // open_syn has already been given the SYN, so it is not delivered again; Flush only sends what
    // is due.
    asio::post(ep->ex, [ep] { ep->Flush(); });
    return;
  }
  // The bytes are borrowed for this call, while Deliver runs later, so it needs its own copy.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  asio::post(ep->ex, [ep, copy = std::move(copy)]() mutable { ep->Deliver(std::move(copy)); });
}

Error EndedError(const TcpConnection& tcp, bool reading) {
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
  // Without a failure the end was orderly: readers get EOF, writers a broken pipe.
  return reading ? errs::EOF_() : Error::FromErrno(EPIPE);
}

}  // namespace zarvo::netstack
