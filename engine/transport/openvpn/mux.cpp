/*
 * Shares one packet link between many readers and writers. Run is the single reader: it sorts
 * packets by opcode into a control and a data queue, from which read takes them. Writers pass
 * through a gate that admits one at a time, control first. The first close, from whatever cause,
 * fixes the final error, ends done_ and closes the link, which wakes everyone who waits. Packets
 * already queued stay readable only if a failed read caused that close.
 */
#include "engine/transport/openvpn/mux.h"

#include "engine/transport/openvpn/packet.h"

namespace zarvo::openvpn {

const Error& errControlRetransmitterStopped() {
  static const Error e("openvpn control retransmitter stopped");
  return e;
}

async::Arm ContextEnds(const Context& c) {
  return [c](async::Wake w) -> async::Unregister {
    auto reg = c.OnDone([w] { w(); });
    return [reg = std::move(reg)]() mutable { reg.Release(); };
  };
}

namespace detail {

Task<bool> PacketQueue::Push(Packet p, Context stop) {
  for (;;) {
    // Taken before the queue is checked, so that a pop between the check and the wait makes gen
    // stale and is not missed.
    const uint64_t gen = popped_.Generation();
    if (stop.Done()) co_return false;
    {
      std::lock_guard lk(mu_);
      if (items_.size() < cap_) {
        items_.push_back(std::move(p));
        break;
      }
    }
    async::Arm arm = async::Either(popped_.After(gen), ContextEnds(stop));
    if (!co_await async::WaitFor(std::move(arm))) co_return false;
  }
  pushed_.Notify();
  co_return true;
}

bool PacketQueue::TryPop(Packet* out) {
  {
    std::lock_guard lk(mu_);
    if (items_.empty()) return false;
    *out = std::move(items_.front());
    items_.pop_front();
  }
  popped_.Notify();
  return true;
}

size_t PacketQueue::Len() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

struct writeWaiter {
  async::Notifier ready;
  writeWaiterState state = writeWaiterState::waiterWaiting;  // under the gate's lock
};

}  // namespace detail

// --- the gate ---------------------------------------------------------------

Task<Result<priorityWriteGate::Waiter>> priorityWriteGate::acquire(Context ctx, Context done, bool control) {
  Waiter w;
  uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    if (!active_) {
      active_ = true;
      // A null waiter is a success: the gate was free and is now held directly. It carries no
      // state to guard against a second release, so it must be released exactly once.
      co_return Waiter();
    }
    w = std::make_shared<detail::writeWaiter>();
    gen = w->ready.Generation();
    (control ? control_ : data_).push_back(w);
  }
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // The grant is tested before any cancellation, so a writer that already holds the gate keeps
      // it; write checks the contexts again.
      if (w->state == writeWaiterState::waiterGranted) co_return w;
    }
    std::optional<Error> stop;
    if (done.Done()) stop = errs::Closed();
    else if (auto e = ctx.Err()) stop = *e;
    if (stop) {
      abandon(w);
      co_return Fail(*stop);
    }
    async::Arm arm = async::Either(w->ready.After(gen), async::Either(ContextEnds(done), ContextEnds(ctx)));
    const bool woken = co_await async::WaitFor(std::move(arm));
    gen = w->ready.Generation();
    if (!woken) {
      abandon(w);
      co_return Fail(errs::Canceled());
    }
  }
}

void priorityWriteGate::release(const Waiter& w) {
  std::lock_guard lk(mu_);
  if (!w) {
    grantNextLocked();
  } else if (w->state == writeWaiterState::waiterGranted) {
    // Marked done so that a second release of the same waiter does nothing.
    w->state = writeWaiterState::waiterDone;
    grantNextLocked();
  }
}

void priorityWriteGate::abandon(const Waiter& w) {
  std::lock_guard lk(mu_);
  if (w->state == writeWaiterState::waiterWaiting) {
    std::erase(control_, w);
    std::erase(data_, w);
    w->state = writeWaiterState::waiterDone;
  } else if (w->state == writeWaiterState::waiterGranted) {
    // The grant raced with the give-up: pass the gate on.
    w->state = writeWaiterState::waiterDone;
    // Without this, active_ would stay true with nobody holding the gate, and later writers would
    // queue forever.
    grantNextLocked();
  }
}

void priorityWriteGate::grantNextLocked() {
  // The caller holds mu_. Control goes first, in arrival order within each queue: with d1 and d2
  // waiting, a later c1 is served before both. active_ stays true across a handover, so a newcomer
  // cannot slip in between.
  std::deque<Waiter>* from = !control_.empty() ? &control_ : !data_.empty() ? &data_ : nullptr;
  if (!from) {
    active_ = false;
    return;
  }
  Waiter next = std::move(from->front());
  from->pop_front();
  next->state = writeWaiterState::waiterGranted;
  next->ready.Notify();
}

// --- the multiplexer ----------------------------------------------------------

PacketMux::PacketMux(PacketIOPtr io) : io_(std::move(io)), done_(Context::Background()) {
  auto [ctx, cancel] = async::WithCancel(Context::Background());
  done_ = ctx;
  closeDone_ = cancel;
}

PacketMux::~PacketMux() { closeDone_(); }

Task<void> PacketMux::Run() {
  for (;;) {
    auto p = co_await io_->ReadPacket();
    if (!p) {
      // The only close that lets queued packets be drained: what arrived before the read failed is
      // still delivered.
      closeWithErrorMode(p.error(), true);
      co_return;
    }
    // The opcode is in the first byte, so an empty datagram has none and is skipped.
    if (p->empty()) continue;
    detail::PacketQueue* q = IsControlOpcode(OpcodeOf((*p)[0])) ? &control_ : &data_;
    if (!co_await q->Push(std::move(*p), done_)) co_return;
  }
}

Result<Packet> PacketMux::readAfterClose(detail::PacketQueue* q) {
  bool drain;
  {
    std::lock_guard lk(errMu_);
    drain = drainReads_;
  }
  Packet p;
  if (drain && q->TryPop(&p)) return p;
  return Fail(terminalError());
}

Task<Result<Packet>> PacketMux::read(Context ctx, detail::PacketQueue* q) {
  for (;;) {
    const uint64_t gen = q->Generation();
    // Tested before ctx, so that after a close even a cancelled reader gets the drained packets or
    // the final error.
    if (done_.Done()) co_return readAfterClose(q);
    if (auto e = ctx.Err()) co_return Fail(*e);
    Packet p;
    if (q->TryPop(&p)) co_return p;
    async::Arm arm = async::Either(q->Pushed(gen), async::Either(ContextEnds(done_), ContextEnds(ctx)));
    if (!co_await async::WaitFor(std::move(arm))) co_return Fail(errs::Canceled());
  }
}

namespace {

// Whether the link write is in progress, for the cancellation hook.
struct ActiveWrite {
  std::mutex mu;
  bool inProgress = false;
};

}  // namespace

Task<Result<void>> PacketMux::write(Context ctx, ConstBytes packet, bool control, activeWriteCancelPolicy policy) {
  if (done_.Done()) co_return Fail(terminalError());
  auto held = co_await gate_.acquire(ctx, done_, control);
  if (!held) {
    // acquire reports a plain Closed here; the stored error tells why the link ended.
    if (done_.Done()) co_return Fail(terminalError());
    co_return Fail(held.error());
  }
  struct Release {
    priorityWriteGate* gate;
    priorityWriteGate::Waiter w;
    ~Release() { gate->release(w); }
  } release{&gate_, *held};

  // The wait for the gate may have been long, and a free gate is granted without looking at either
  // context.
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (done_.Done()) co_return Fail(terminalError());

  std::shared_ptr<ActiveWrite> active;
  Context::Registration hook;
  if (policy != activeWriteCancelPolicy::writeCancelIgnore && ctx.Cancellable()) {
    active = std::make_shared<ActiveWrite>();
    std::weak_ptr<PacketMux> self = weak_from_this();
    // Cancelling ctx during the link write closes the whole multiplexer, which is what ends that
    // write. The weak pointer keeps the hook from extending the multiplexer's life.
    hook = ctx.OnDone([active, self, ctx, policy] {
      std::lock_guard lk(active->mu);
      if (!active->inProgress) return;
      Error cause = ctx.Err().value_or(errs::Canceled());
      if (policy == activeWriteCancelPolicy::writeCancelAllowActiveStop && Is(cause, errControlRetransmitterStopped()))
        return;
      if (auto mux = self.lock()) mux->closeWithErrorMode(cause, false);
    });
    bool ended = false;
    {
      std::lock_guard lk(active->mu);
      // Checked and set under the hook's lock. A cancel before this point finds inProgress false
      // and leaves the link open, and the write is given up here unsent; a later one finds it true
      // and closes. Without the lock a cancel could fall between the two.
      ended = ctx.Done();
      active->inProgress = !ended;
    }
    if (ended) {
      hook.Release();
      co_return Fail(ctx.Err().value_or(errs::Canceled()));
    }
  }
  auto res = co_await io_->WritePacket(packet);
  if (active) {
    std::lock_guard lk(active->mu);
    active->inProgress = false;
  }
  hook.Release();
  if (done_.Done()) co_return Fail(terminalError());
  if (res) co_return Result<void>();
  if (!Is(res.error(), errPacketDropped())) {
    closeWithErrorMode(res.error(), false);
    co_return Fail(res.error());
  }
  // Before any packet has come in, an unreachable network is treated as fatal rather than as one
  // lost datagram.
  if (!initialPacketReceived_.load() && Is(res.error(), std::errc::network_unreachable)) {
    // The cause the dropped packet wraps; the unreachable error itself when
    // there is none or it is again a dropped packet.
    Error cause = Error::FromCode(std::make_error_code(std::errc::network_unreachable));
    for (const Error& c : res.error().Causes())
      if (!c.SameAs(errPacketDropped()) && !Is(c, errPacketDropped())) cause = c;
    closeWithErrorMode(cause, false);
    co_return Fail(cause);
  }
  co_return Fail(res.error());
}

void PacketMux::Close() { closeWithErrorMode(errs::Closed(), false); }

void PacketMux::closeWithErrorMode(std::optional<Error> err, bool drain) {
  // The first close wins; later calls change neither the error nor the drain mode.
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard lk(errMu_);
      closeErr_ = err.value_or(errs::Closed());
      drainReads_ = drain;
    }
    // Comes after the error is stored, because those it wakes read closeErr_ and drainReads_ at
    // once.
    closeDone_();
    io_->Close();
  });
}

Error PacketMux::terminalError() const {
  std::lock_guard lk(errMu_);
  return closeErr_.value_or(errs::Closed());
}

}  // namespace zarvo::openvpn
