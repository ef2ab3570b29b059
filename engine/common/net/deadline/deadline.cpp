#include "engine/common/net/deadline/deadline.h"

#include <cstring>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/async/timer_queue.h"
#include "engine/common/pool/pool.h"

namespace zarvo::net::deadline {

namespace asio = boost::asio;

namespace {

// What a read does next. Declared here, not inside the read coroutines: GCC
// 12 at -O1 and above with full debug information (-g, not -g1) crashes
// writing the debug entry of a local enum declared in Conn::ReadImpl's
// coroutine body once the ramp is inlined into its caller (README.md).
enum class ReadStep { kWait, kStart, kNative, kPlain };

// Waits for the deadline signal or a change announced by n after gen: one
// wait registered with both. False when the awaiting operation was
// cancelled, also when a wake-up came with the cancellation.
Task<bool> WaitEither(SignalPtr sig, Notifier n, uint64_t gen) {
  auto wait = async::WaitFor(async::Either(sig->Closing(), n.After(gen)));
  bool woke = co_await std::move(wait);
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return woke&& cs.cancelled() == asio::cancellation_type::none;
}

}  // namespace

// ---- Signal / PipeDeadline ------------------------------------------------

void Signal::Close() {
  if (!closed_.exchange(true, std::memory_order_acq_rel)) changed_.Notify();
}

// The only notification is the close: a generation read before the check
// wakes the wait however soon after it the signal closes.
async::Arm Signal::Closing() const {
  uint64_t gen = changed_.Generation();
  if (Closed()) {
    return [](async::Wake wake) -> async::Unregister {
      wake();
      return {};
    };
  }
  return changed_.After(gen);
}

Task<void> Signal::Wait() {
  auto wait = async::WaitFor(Closing());
  co_await std::move(wait);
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
    ReadStep next = ReadStep::kWait;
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
          next = ReadStep::kNative;
        } else if (deadline_) {
          slot_ = Slot::kInFlight;
          next = ReadStep::kStart;
        } else {
          in_read_.store(true);
          next = ReadStep::kPlain;
        }
      }
    }
    switch (next) {
      case ReadStep::kNative:
        co_return co_await direct();
      case ReadStep::kPlain: {
        auto r = co_await direct();
        in_read_.store(false);
        co_return r;
      }
      case ReadStep::kStart:
        async::Spawn(conn_->GetExecutor(), Background(self, want));
        continue;  // the slot is empty now: wait for the result or the deadline
      case ReadStep::kWait:
        break;
    }
    bool go_on = co_await WaitEither(sig, slot_changed_, gen);
    if (!go_on) co_return Fail(errs::Canceled());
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

size_t Conn::FrontHeadroom() const { return conn_->FrontHeadroom(); }
size_t Conn::RearHeadroom() const { return conn_->RearHeadroom(); }
size_t Conn::PayloadLimit() const { return conn_->PayloadLimit(); }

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
    : conn_(c),
      sing_(std::dynamic_pointer_cast<packet::SingPacketConn>(c)),
      enhanced_(packet::NewEnhancePacketConn(std::move(c))) {}

std::shared_ptr<NetPacketConn> NetPacketConn::New(PacketConnPtr c) {
  if (dynamic_cast<packet::SingPacketConn*>(c.get()))
    return std::shared_ptr<NetPacketConn>(new EnhanceSingPacketConn(std::move(c)));
  return std::shared_ptr<NetPacketConn>(new NetPacketConn(std::move(c)));
}

ConstBytes NetPacketConn::Pending::Payload() const {
  return kind == Kind::kWaitReadFrom ? ConstBytes(pooled.data) : ConstBytes(buffer.Bytes());
}

Task<void> NetPacketConn::Deliver(std::shared_ptr<NetPacketConn> self, Task<Pending> read) {
  Pending res = co_await std::move(read);
  {
    std::lock_guard lk(self->mu_);
    self->pending_.emplace(std::move(res));
    self->slot_ = Slot::kPending;
  }
  self->slot_changed_.Notify();
}

Task<NetPacketConn::Pending> NetPacketConn::BackgroundReadFrom(PacketConnPtr c, size_t n) {
  Pending res;
  res.kind = Kind::kReadFrom;
  res.buffer = buf::Buffer::NewSize(n);
  auto r = co_await c->ReadFrom(res.buffer.FreeBytes());
  if (!r) {
    res.err = r.error();
    co_return res;
  }
  res.buffer.Extend(r->size);
  res.from = std::move(r->from);
  co_return res;
}

Task<NetPacketConn::Pending> NetPacketConn::BackgroundWaitReadFrom(packet::EnhancePacketConnPtr c) {
  Pending res;
  res.kind = Kind::kWaitReadFrom;
  auto r = co_await c->WaitReadFrom();
  if (!r) {
    res.err = r.error();
    co_return res;
  }
  res.from = r->from;
  res.pooled = std::move(*r);
  co_return res;
}

Task<NetPacketConn::Pending> NetPacketConn::BackgroundReadPacket(std::shared_ptr<packet::SingPacketConn> c,
                                                                 size_t n) {
  Pending res;
  res.kind = Kind::kReadPacket;
  res.buffer = buf::Buffer::NewSize(n);
  auto r = co_await c->ReadPacket(&res.buffer);
  if (!r) {
    res.err = r.error();
    co_return res;
  }
  res.from = std::move(*r);
  co_return res;
}

Task<NetPacketConn::Pending> NetPacketConn::BackgroundWaitReadPacket(packet::PacketReadWaiterPtr w) {
  Pending res;
  res.kind = Kind::kWaitReadPacket;
  auto r = co_await w->WaitReadPacket();
  if (!r) {
    res.err = r.error();
    co_return res;
  }
  res.buffer = std::move(r->buffer);
  res.from = std::move(r->destination);
  co_return res;
}

// take turns a pending result into this style's answer; direct reads the
// wrapped connection in this style; background makes the read that runs
// under a deadline. None of them may be a coroutine lambda: the background
// read can outlive this call.
template <class R, class Take, class Direct>
Task<Result<R>> NetPacketConn::ReadImpl(Take take, Direct direct, std::function<Task<Pending>()> background) {
  auto self = shared_from_this();
  for (;;) {
    auto sig = pipe_deadline_.Wait();
    uint64_t gen = slot_changed_.Generation();
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    ReadStep next = ReadStep::kWait;
    {
      std::unique_lock lk(mu_);
      if (slot_ == Slot::kPending) {
        Pending res = std::move(*pending_);
        pending_.reset();
        slot_ = Slot::kIdle;
        lk.unlock();
        slot_changed_.Notify();
        if (res.err) co_return Fail(*res.err);
        co_return take(std::move(res));
      }
      if (slot_ == Slot::kIdle) {
        if (disable_pipe_.load()) {
          next = ReadStep::kNative;
        } else if (deadline_) {
          slot_ = Slot::kInFlight;
          next = ReadStep::kStart;
        } else {
          in_read_.store(true);
          next = ReadStep::kPlain;
        }
      }
    }
    switch (next) {
      case ReadStep::kNative:
        co_return co_await direct();
      case ReadStep::kPlain: {
        auto r = co_await direct();
        in_read_.store(false);
        co_return r;
      }
      case ReadStep::kStart:
        async::Spawn(conn_->GetExecutor(), Deliver(self, background()));
        continue;
      case ReadStep::kWait:
        break;
    }
    bool go_on = co_await WaitEither(sig, slot_changed_, gen);
    if (!go_on) co_return Fail(errs::Canceled());
  }
}

Task<Result<Datagram>> NetPacketConn::ReadFrom(Bytes p) {
  // The rest of a longer datagram is dropped.
  auto take = [p](Pending res) -> Result<Datagram> {
    ConstBytes src = res.Payload();
    size_t n = std::min(p.size(), src.size());
    if (n) std::memcpy(p.data(), src.data(), n);
    return Datagram{n, std::move(res.from)};
  };
  auto direct = [this, p] { return conn_->ReadFrom(p); };
  return ReadImpl<Datagram>(take, direct, [c = conn_, n = p.size()] { return BackgroundReadFrom(c, n); });
}

Task<Result<packet::PooledDatagram>> NetPacketConn::WaitReadFrom() {
  // Handed over as it is: a pooled datagram, or the engine buffer of
  // another style (no copy either way).
  auto take = [](Pending res) -> Result<packet::PooledDatagram> {
    if (res.kind == Kind::kWaitReadFrom) return std::move(res.pooled);
    packet::PooledDatagram out;
    out.from = std::move(res.from);
    if (!res.buffer.IsEmpty()) {
      out.data = res.buffer.Bytes();
      out.release = packet::Release(std::move(res.buffer));
    }
    return out;
  };
  auto direct = [this] { return enhanced_->WaitReadFrom(); };
  return ReadImpl<packet::PooledDatagram>(take, direct,
                                          [c = enhanced_] { return BackgroundWaitReadFrom(c); });
}

Task<Result<netip::Destination>> NetPacketConn::ReadPacketImpl(buf::Buffer* b) {
  if (b->FreeLen() == 0) return sing_->ReadPacket(b);  // the wrapped conn reports it
  // Copied into b's free space; the rest of a longer datagram is dropped.
  auto take = [b](Pending res) -> Result<netip::Destination> {
    ConstBytes src = res.Payload();
    size_t n = std::min(b->FreeLen(), src.size());
    if (n) std::memcpy(b->Extend(n).data(), src.data(), n);
    return std::move(res.from);
  };
  auto direct = [this, b] { return sing_->ReadPacket(b); };
  return ReadImpl<netip::Destination>(take, direct,
                                      [c = sing_, n = b->FreeLen()] { return BackgroundReadPacket(c, n); });
}

Task<Result<packet::PacketBuffer>> NetPacketConn::WaitReadPacketImpl(packet::PacketReadWaiterPtr w,
                                                                     packet::ReadWaitOptions opts) {
  // The waiter's own buffer is handed over; a datagram another style read
  // is copied into a buffer of the waiter's shape.
  auto take = [opts](Pending res) -> Result<packet::PacketBuffer> {
    if (res.kind == Kind::kWaitReadPacket)
      return packet::PacketBuffer{std::move(res.buffer), std::move(res.from)};
    ConstBytes src = res.Payload();
    buf::Buffer b = opts.NewBuffer(src.size() + opts.front_headroom + opts.rear_headroom);
    size_t n = std::min(b.FreeLen(), src.size());
    if (n) std::memcpy(b.Extend(n).data(), src.data(), n);
    b.OverCap(opts.rear_headroom);
    return packet::PacketBuffer{std::move(b), std::move(res.from)};
  };
  auto direct = [w] { return w->WaitReadPacket(); };
  return ReadImpl<packet::PacketBuffer>(take, direct, [w] { return BackgroundWaitReadPacket(w); });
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

// A waiter whose reads go through the deadline emulation of its
// connection; the wrapped connection's own waiter does the reading.
class singPacketReadWaiter final : public packet::PacketReadWaiter {
 public:
  singPacketReadWaiter(std::shared_ptr<EnhanceSingPacketConn> conn, packet::PacketReadWaiterPtr waiter)
      : conn_(std::move(conn)), waiter_(std::move(waiter)) {}
  bool InitializeReadWaiter(const packet::ReadWaitOptions& options) override {
    options_ = options;
    return waiter_->InitializeReadWaiter(options);
  }
  Task<Result<packet::PacketBuffer>> WaitReadPacket() override {
    return conn_->WaitReadPacketImpl(waiter_, options_);
  }
  packet::PacketReadWaiter* Upstream() const override { return waiter_.get(); }

 private:
  std::shared_ptr<EnhanceSingPacketConn> conn_;
  packet::PacketReadWaiterPtr waiter_;
  packet::ReadWaitOptions options_;
};

packet::PacketReadWaiterPtr EnhanceSingPacketConn::CreateReadWaiter() {
  auto w = sing_->CreateReadWaiter();
  if (!w) return nullptr;
  auto self = std::static_pointer_cast<EnhanceSingPacketConn>(shared_from_this());
  return std::make_shared<singPacketReadWaiter>(std::move(self), std::move(w));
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
  std::optional<Error> reason[2];    // what end i was closed with, for the other end
  bool writing[2] = {false, false};  // one writer per end at a time
  Offer offer[2];                    // what end i is writing
};

PipePair Pipe(const Executor& ex) {
  auto sh = std::make_shared<PipeConn::Shared>();
  return {std::make_shared<PipeConn>(sh, 0, ex), std::make_shared<PipeConn>(sh, 1, ex)};
}

PipeConn::~PipeConn() { Close(); }

namespace {
// The pipe's own time-outs and cancellations name the operation; the end of
// stream, the closed pipe and a reason the other end closed with go as
// they are.
Error WrapPipe(const char* op, const Error& e) {
  if (!Is(e, errs::DeadlineExceeded()) && !Is(e, errs::Canceled())) return e;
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
      if (sh->closed[peer]) co_return Fail(sh->reason[peer].value_or(errs::EOF_()));
    }
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    bool go_on = co_await WaitEither(sig, sh->changed, gen);
    if (!go_on) co_return Fail(errs::Canceled());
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
    if (sh->closed[0] || sh->closed[1]) co_return fail(ClosedLocked());
  }
  if (write_deadline_.Wait()->Closed()) co_return fail(errs::DeadlineExceeded());
  // Take the end's write lock.
  for (;;) {
    auto sig = write_deadline_.Wait();
    uint64_t gen = sh->changed.Generation();
    {
      std::lock_guard lk(sh->mu);
      if (sh->closed[0] || sh->closed[1]) co_return fail(ClosedLocked());
      if (!sh->writing[s]) {
        sh->writing[s] = true;
        break;
      }
    }
    if (sig->Closed()) co_return fail(errs::DeadlineExceeded());
    bool go_on = co_await WaitEither(sig, sh->changed, gen);
    if (!go_on) co_return fail(errs::Canceled());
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
          err = ClosedLocked();
        } else if (sig->Closed()) {
          err = errs::DeadlineExceeded();
        }
      }
      if (taken) break;
      if (err) {
        finish();
        co_return fail(*err);
      }
      bool go_on = co_await WaitEither(sig, sh->changed, gen);
      if (!go_on) {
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

bool PipeConn::CloseWithError(const Error& err) {
  {
    std::lock_guard lk(sh_->mu);
    if (sh_->closed[side_]) return false;
    sh_->closed[side_] = true;
    sh_->reason[side_] = err;
  }
  sh_->changed.Notify();
  return true;
}

Error PipeConn::ClosedLocked() const {
  const int peer = 1 - side_;
  if (!sh_->closed[side_] && sh_->closed[peer] && sh_->reason[peer]) return *sh_->reason[peer];
  return ErrClosedPipe();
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

bool PipeConn::InitializeReadWaiter(const packet::ReadWaitOptions& options) {
  std::lock_guard lk(opt_mu_);
  options_ = options;
  return false;
}

Task<Result<buf::Buffer>> PipeConn::WaitReadBuffer() {
  packet::ReadWaitOptions opts;
  {
    std::lock_guard lk(opt_mu_);
    opts = options_;
  }
  buf::Buffer b = opts.NewBuffer(32768);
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
  b.OverCap(opts.rear_headroom);
  co_return std::move(b);
}

// ---- CloseTimer ----

namespace {
Task<void> FireAt(Clock::time_point at, async::Context ctx, std::function<void()> fire) {
  auto slept = co_await async::Sleep(ctx, at - Clock::now());
  if (slept) fire();
}
}  // namespace

void CloseTimer::Set(const Executor& ex, Deadline t, std::function<void()> fire) {
  async::CancelFunc previous;
  std::optional<async::Context> ctx;
  {
    std::lock_guard lk(mu_);
    previous = std::move(cancel_);
    cancel_ = {};
    if (t && *t > Clock::now()) {
      auto [c, cancel] = async::WithCancel(async::Context::Background());
      ctx = c;
      cancel_ = cancel;
    }
  }
  previous();
  if (!t) return;
  if (!ctx) {
    fire();
    return;
  }
  async::Spawn(ex, FireAt(*t, *ctx, std::move(fire)));
}

void CloseTimer::Stop() {
  async::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = std::move(cancel_);
    cancel_ = {};
  }
  cancel();
}

}  // namespace zarvo::net::deadline
