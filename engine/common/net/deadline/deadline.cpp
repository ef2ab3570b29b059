#include "engine/common/net/deadline/deadline.h"

#include <cstring>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timer_queue.h"
#include "engine/common/pool/pool.h"

namespace zarvo::net::deadline {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

Task<bool> Cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Waits for the deadline signal or a change announced by n after gen.
Task<void> WaitEither(SignalPtr sig, Notifier n, uint64_t gen) {
  auto a = sig->Wait();
  auto b = n.Wait(gen);
  co_await (std::move(a) || std::move(b));
}

}  // namespace

// ---- Signal / PipeDeadline ------------------------------------------------

void Signal::Close() {
  if (!closed_.exchange(true, std::memory_order_acq_rel)) changed_.Notify();
}

Task<void> Signal::Wait() {
  // One wait is enough: the only notification is the close, and a
  // cancellation resumes the wait as well.
  uint64_t gen = changed_.Generation();
  if (Closed()) co_return;
  co_await changed_.Wait(gen);
}

PipeDeadline::PipeDeadline() : cancel_(std::make_shared<Signal>()) {}

PipeDeadline::~PipeDeadline() {
  std::lock_guard lk(mu_);
  if (timer_) async::TimerQueue::Default().Cancel(timer_);
}

void PipeDeadline::Set(Deadline t) {
  std::lock_guard lk(mu_);
  if (timer_ && !async::TimerQueue::Default().Cancel(timer_)) {
    // The timer has fired: its callback is closing the signal right now.
    while (!cancel_->Closed()) std::this_thread::yield();
  }
  timer_ = 0;
  bool closed = cancel_->Closed();
  if (t) {
    if (*t <= Clock::now()) {
      if (!closed) cancel_->Close();
      return;
    }
    if (closed) cancel_ = std::make_shared<Signal>();
    timer_ = async::TimerQueue::Default().Schedule(*t, [sig = cancel_] { sig->Close(); });
    return;
  }
  if (closed) cancel_ = std::make_shared<Signal>();
}

SignalPtr PipeDeadline::Wait() const {
  std::lock_guard lk(mu_);
  return cancel_;
}

// ---- Conn -----------------------------------------------------------------

std::shared_ptr<Conn> Conn::New(ConnPtr c) { return std::shared_ptr<Conn>(new Conn(std::move(c))); }

Conn::~Conn() = default;

Task<void> Conn::Background(std::shared_ptr<Conn> self, size_t n) {
  std::vector<uint8_t> buf(n);
  auto r = co_await self->conn_->Read(buf);
  {
    std::lock_guard lk(self->mu_);
    self->slot_ = Slot::kPending;
    self->pending_off_ = 0;
    if (r) {
      buf.resize(*r);
      self->pending_ = std::move(buf);
    } else {
      self->pending_.clear();
      self->pending_err_ = r.error();
    }
  }
  self->slot_changed_.Notify();
}

template <class Copy, class Direct>
Task<Result<size_t>> Conn::ReadImpl(size_t want, Copy copy, Direct direct) {
  auto self = shared_from_this();
  if (want == 0) co_return 0;
  for (;;) {
    auto sig = pipe_deadline_.Wait();
    uint64_t gen = slot_changed_.Generation();
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    enum { kWait, kStart, kNative, kPlain } next = kWait;
    {
      std::unique_lock lk(mu_);
      if (slot_ == Slot::kPending) {
        if (pending_off_ < pending_.size()) {
          size_t n = copy(ConstBytes(pending_).subspan(pending_off_));
          pending_off_ += n;
          if (pending_off_ >= pending_.size() && !pending_err_) {
            pending_.clear();
            slot_ = Slot::kIdle;
          }
          lk.unlock();
          slot_changed_.Notify();
          co_return n;
        }
        Error err = pending_err_ ? *pending_err_ : errs::EOF_();
        pending_.clear();
        pending_err_.reset();
        slot_ = Slot::kIdle;
        lk.unlock();
        slot_changed_.Notify();
        co_return Fail(err);
      }
      if (slot_ == Slot::kIdle) {
        if (disable_pipe_.load()) {
          next = kNative;
        } else if (deadline_) {
          slot_ = Slot::kInFlight;
          next = kStart;
        } else {
          in_read_.store(true);
          next = kPlain;
        }
      }
    }
    switch (next) {
      case kNative:
        co_return co_await direct();
      case kPlain: {
        auto r = co_await direct();
        in_read_.store(false);
        co_return r;
      }
      case kStart:
        async::Spawn(conn_->GetExecutor(), Background(self, want));
        continue;  // the slot is empty now: wait for the result or the deadline
      case kWait:
        break;
    }
    co_await WaitEither(sig, slot_changed_, gen);
    if (co_await Cancelled()) co_return Fail(errs::Canceled());
  }
}

Task<Result<size_t>> Conn::Read(Bytes p) {
  auto copy = [p](ConstBytes src) {
    size_t n = std::min(p.size(), src.size());
    std::memcpy(p.data(), src.data(), n);
    return n;
  };
  auto direct = [this, p] { return conn_->Read(p); };
  return ReadImpl(p.size(), copy, direct);
}

Task<Result<size_t>> Conn::ReadBuffer(buf::Buffer* b) {
  if (b->FreeLen() == 0) return conn_->ReadBuffer(b);  // the wrapped conn reports it
  auto copy = [b](ConstBytes src) {
    size_t n = std::min(b->FreeLen(), src.size());
    std::memcpy(b->FreeBytes().data(), src.data(), n);
    b->Extend(n);
    return n;
  };
  auto direct = [this, b] { return conn_->ReadBuffer(b); };
  return ReadImpl(b->FreeLen(), copy, direct);
}

Result<void> Conn::SetReadDeadline(Deadline d) {
  if (disable_pipe_.load()) return conn_->SetReadDeadline(d);
  if (in_read_.load()) {
    // A plain read is blocked below and the emulation cannot wake it: from
    // now on deadlines are the wrapped connection's own.
    disable_pipe_.store(true);
    return conn_->SetReadDeadline(d);
  }
  {
    std::lock_guard lk(mu_);
    deadline_ = d;
  }
  pipe_deadline_.Set(d);
  return {};
}

bool Conn::ReaderReplaceable() const {
  std::lock_guard lk(mu_);
  if (slot_ != Slot::kIdle) return false;
  return disable_pipe_.load() || !deadline_;
}

// ---- NetPacketConn ----------------------------------------------------------

NetPacketConn::NetPacketConn(PacketConnPtr c)
    : conn_(c), enhanced_(packet::NewEnhancePacketConn(std::move(c))) {}

std::shared_ptr<NetPacketConn> NetPacketConn::New(PacketConnPtr c) {
  return std::shared_ptr<NetPacketConn>(new NetPacketConn(std::move(c)));
}

template <class Take, class Direct, class Start>
auto NetPacketConn::ReadImpl(Take take, Direct direct, Start start) -> decltype(direct()) {
  auto self = shared_from_this();
  for (;;) {
    auto sig = pipe_deadline_.Wait();
    uint64_t gen = slot_changed_.Generation();
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    enum { kWait, kStart, kNative, kPlain } next = kWait;
    {
      std::unique_lock lk(mu_);
      if (slot_ == Slot::kPending) {
        // A result of the other read style is converted rather than left
        // in the slot: nothing is lost and no reader spins on it.
        Result_ res = std::move(*pending_);
        pending_.reset();
        slot_ = Slot::kIdle;
        lk.unlock();
        slot_changed_.Notify();
        co_return take(std::move(res));
      }
      if (slot_ == Slot::kIdle) {
        if (disable_pipe_.load()) {
          next = kNative;
        } else if (deadline_) {
          slot_ = Slot::kInFlight;
          next = kStart;
        } else {
          in_read_.store(true);
          next = kPlain;
        }
      }
    }
    switch (next) {
      case kNative:
        co_return co_await direct();
      case kPlain: {
        auto r = co_await direct();
        in_read_.store(false);
        co_return r;
      }
      case kStart:
        async::Spawn(conn_->GetExecutor(), start(self));
        continue;
      case kWait:
        break;
    }
    co_await WaitEither(sig, slot_changed_, gen);
    if (co_await Cancelled()) co_return Fail(errs::Canceled());
  }
}

Task<Result<Datagram>> NetPacketConn::ReadFrom(Bytes p) {
  auto take = [p](Result_ res) -> Result<Datagram> {
    if (res.err) return Fail(*res.err);
    ConstBytes src = res.kind == Kind::kReadFrom ? ConstBytes(res.data) : ConstBytes(res.pooled.data);
    size_t n = std::min(p.size(), src.size());  // the rest of the datagram is dropped
    std::memcpy(p.data(), src.data(), n);
    return Datagram{n, res.from};
  };
  auto direct = [this, p] { return conn_->ReadFrom(p); };
  size_t want = p.size();
  auto start = [want](std::shared_ptr<NetPacketConn> self) -> Task<void> {
    std::vector<uint8_t> buf(want);
    auto r = co_await self->conn_->ReadFrom(buf);
    Result_ res{Kind::kReadFrom, {}, {}, {}, {}};
    if (r) {
      buf.resize(r->size);
      res.data = std::move(buf);
      res.from = r->from;
    } else {
      res.err = r.error();
    }
    {
      std::lock_guard lk(self->mu_);
      self->pending_.emplace(std::move(res));
      self->slot_ = Slot::kPending;
    }
    self->slot_changed_.Notify();
  };
  return ReadImpl(take, direct, start);
}

Task<Result<packet::PooledDatagram>> NetPacketConn::WaitReadFrom() {
  auto take = [](Result_ res) -> Result<packet::PooledDatagram> {
    if (res.err) return Fail(*res.err);
    if (res.kind == Kind::kWaitReadFrom) return std::move(res.pooled);
    packet::PooledDatagram out;
    out.from = res.from;
    if (!res.data.empty()) {
      pool::Block block(res.data.size());
      std::memcpy(block.data(), res.data.data(), res.data.size());
      out.data = Bytes(block.data(), res.data.size());
      out.release = packet::Release(block.Release());
    }
    return out;
  };
  auto direct = [this] { return enhanced_->WaitReadFrom(); };
  auto start = [](std::shared_ptr<NetPacketConn> self) -> Task<void> {
    auto r = co_await self->enhanced_->WaitReadFrom();
    Result_ res{Kind::kWaitReadFrom, {}, {}, {}, {}};
    if (r) {
      res.from = r->from;
      res.pooled = std::move(*r);
    } else {
      res.err = r.error();
    }
    {
      std::lock_guard lk(self->mu_);
      self->pending_.emplace(std::move(res));
      self->slot_ = Slot::kPending;
    }
    self->slot_changed_.Notify();
  };
  return ReadImpl(take, direct, start);
}

Result<void> NetPacketConn::SetReadDeadline(Deadline d) {
  if (disable_pipe_.load()) return conn_->SetReadDeadline(d);
  if (in_read_.load()) {
    disable_pipe_.store(true);
    return conn_->SetReadDeadline(d);
  }
  {
    std::lock_guard lk(mu_);
    deadline_ = d;
  }
  pipe_deadline_.Set(d);
  return {};
}

bool NetPacketConn::ReaderReplaceable() const {
  std::lock_guard lk(mu_);
  if (slot_ != Slot::kIdle) return false;
  return disable_pipe_.load() || !deadline_;
}

// ---- constructors -----------------------------------------------------------

std::shared_ptr<Conn> NewConn(ConnPtr c) { return Conn::New(std::move(c)); }

ConnPtr NewDeadlineConn(ConnPtr c) {
  auto emulating = [](const net::Conn* x) {
    return dynamic_cast<const Conn*>(x) != nullptr || dynamic_cast<const PipeConn*>(x) != nullptr;
  };
  const net::Conn* inner = c.get();
  if (emulating(inner)) return c;
  while (inner->ReaderReplaceable() && inner->Upstream()) {
    inner = inner->Upstream();
    if (emulating(inner)) return c;
  }
  return NewConn(std::move(c));
}

std::shared_ptr<NetPacketConn> NewNetPacketConn(PacketConnPtr c) { return NetPacketConn::New(std::move(c)); }

packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr c) {
  return NetPacketConn::New(std::move(c));
}

const Error& ErrClosedPipe() {
  static const Error e("io: read/write on closed pipe");
  return e;
}

// ---- Pipe ---------------------------------------------------------------------

struct PipeConn::Shared {
  struct Offer {
    const uint8_t* data = nullptr;
    size_t len = 0;
    size_t taken = 0;
    bool open = false;  // a writer waits for a reader to take it
    bool done = false;  // a reader took `taken` bytes
  };
  std::mutex mu;
  Notifier changed;
  bool closed[2] = {false, false};
  bool writing[2] = {false, false};  // one writer per end at a time
  Offer offer[2];                    // what end i is writing
};

PipePair Pipe(const Executor& ex) {
  auto sh = std::make_shared<PipeConn::Shared>();
  return {std::make_shared<PipeConn>(sh, 0, ex), std::make_shared<PipeConn>(sh, 1, ex)};
}

PipeConn::~PipeConn() { Close(); }

namespace {
Error WrapPipe(const char* op, const Error& e) {
  if (Is(e, errs::EOF_()) || Is(e, ErrClosedPipe())) return e;
  return Errorf("{} pipe: {}", op, e);
}
}  // namespace

Task<Result<size_t>> PipeConn::ReadInto(Bytes p) {
  auto sh = sh_;
  int peer = 1 - side_;
  for (;;) {
    auto sig = read_deadline_.Wait();
    uint64_t gen = sh->changed.Generation();
    {
      std::unique_lock lk(sh->mu);
      if (sh->closed[side_]) co_return Fail(ErrClosedPipe());
      auto& o = sh->offer[peer];
      if (o.open && !o.done && !sig->Closed()) {
        size_t n = std::min(p.size(), o.len);
        if (n) std::memcpy(p.data(), o.data, n);
        o.taken = n;
        o.done = true;
        lk.unlock();
        sh->changed.Notify();
        co_return n;
      }
      if (sh->closed[peer]) co_return Fail(errs::EOF_());
    }
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    co_await WaitEither(sig, sh->changed, gen);
    if (co_await Cancelled()) co_return Fail(errs::Canceled());
  }
}

Task<Result<size_t>> PipeConn::Read(Bytes p) {
  auto r = co_await ReadInto(p);
  if (!r) co_return Fail(WrapPipe("read", r.error()));
  co_return *r;
}

Task<Result<size_t>> PipeConn::Write(ConstBytes p) {
  auto sh = sh_;
  int s = side_;
  auto fail = [](const Error& e) -> Result<size_t> { return Fail(WrapPipe("write", e)); };
  {
    std::lock_guard lk(sh->mu);
    if (sh->closed[0] || sh->closed[1]) co_return fail(ErrClosedPipe());
  }
  if (write_deadline_.Wait()->Closed()) co_return fail(errs::DeadlineExceeded());
  // Take the end's write lock.
  for (;;) {
    auto sig = write_deadline_.Wait();
    uint64_t gen = sh->changed.Generation();
    {
      std::lock_guard lk(sh->mu);
      if (sh->closed[0] || sh->closed[1]) co_return fail(ErrClosedPipe());
      if (!sh->writing[s]) {
        sh->writing[s] = true;
        break;
      }
    }
    if (sig->Closed()) co_return fail(errs::DeadlineExceeded());
    co_await WaitEither(sig, sh->changed, gen);
    if (co_await Cancelled()) co_return fail(errs::Canceled());
  }
  // Withdraws the offer and gives the write lock back.
  auto finish = [sh, s] {
    {
      std::lock_guard lk(sh->mu);
      sh->offer[s] = {};
      sh->writing[s] = false;
    }
    sh->changed.Notify();
  };
  size_t done = 0;
  do {
    {
      std::lock_guard lk(sh->mu);
      sh->offer[s] = {p.data() + done, p.size() - done, 0, true, false};
    }
    sh->changed.Notify();
    for (;;) {
      auto sig = write_deadline_.Wait();
      uint64_t gen = sh->changed.Generation();
      std::optional<Error> err;
      bool taken = false;
      {
        std::lock_guard lk(sh->mu);
        auto& o = sh->offer[s];
        if (o.done) {
          done += o.taken;
          o = {};
          taken = true;
        } else if (sh->closed[0] || sh->closed[1]) {
          err = ErrClosedPipe();
        } else if (sig->Closed()) {
          err = errs::DeadlineExceeded();
        }
      }
      if (taken) break;
      if (err) {
        finish();
        co_return fail(*err);
      }
      co_await WaitEither(sig, sh->changed, gen);
      if (co_await Cancelled()) {
        finish();
        co_return fail(errs::Canceled());
      }
    }
  } while (done < p.size());
  finish();
  co_return p.size();
}

void PipeConn::Close() {
  {
    std::lock_guard lk(sh_->mu);
    if (sh_->closed[side_]) return;
    sh_->closed[side_] = true;
  }
  sh_->changed.Notify();
}

Result<void> PipeConn::SetReadDeadline(Deadline d) {
  {
    std::lock_guard lk(sh_->mu);
    if (sh_->closed[0] || sh_->closed[1]) return Fail(ErrClosedPipe());
  }
  read_deadline_.Set(d);
  return {};
}

Result<void> PipeConn::SetWriteDeadline(Deadline d) {
  {
    std::lock_guard lk(sh_->mu);
    if (sh_->closed[0] || sh_->closed[1]) return Fail(ErrClosedPipe());
  }
  write_deadline_.Set(d);
  return {};
}

bool PipeConn::InitializeReadWaiter(size_t front_headroom, size_t rear_headroom, size_t mtu) {
  std::lock_guard lk(opt_mu_);
  front_ = front_headroom;
  rear_ = rear_headroom;
  mtu_ = mtu;
  return false;
}

Task<Result<buf::Buffer>> PipeConn::WaitReadBuffer() {
  size_t front, rear, mtu;
  {
    std::lock_guard lk(opt_mu_);
    front = front_;
    rear = rear_;
    mtu = mtu_;
  }
  constexpr size_t kDefault = 32768;
  size_t payload = mtu > 0 ? mtu : (front + rear < kDefault ? kDefault - front - rear : 0);
  buf::Buffer b = buf::Buffer::NewWithHeadroom(front, payload, rear);
  if (b.FreeLen() == 0) {
    b.Release();
    co_return Fail(buf::ErrShortBuffer());
  }
  auto n = co_await ReadInto(b.FreeBytes());
  if (!n) {
    b.Release();
    co_return Fail(WrapPipe("read", n.error()));
  }
  b.Extend(*n);
  b.OverCap(rear);
  co_return std::move(b);
}

}  // namespace zarvo::net::deadline
