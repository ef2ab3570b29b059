#include "engine/transport/sudoku/multiplex/session.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"

namespace zarvo::sudokumux {

namespace {

void PutHeader(uint8_t* h, uint8_t type, uint32_t id, uint32_t n) {
  h[0] = type;
  h[1] = static_cast<uint8_t>(id >> 24);
  h[2] = static_cast<uint8_t>(id >> 16);
  h[3] = static_cast<uint8_t>(id >> 8);
  h[4] = static_cast<uint8_t>(id);
  h[5] = static_cast<uint8_t>(n >> 24);
  h[6] = static_cast<uint8_t>(n >> 16);
  h[7] = static_cast<uint8_t>(n >> 8);
  h[8] = static_cast<uint8_t>(n);
}

uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string TrimASCII(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

const Error& ClosedPipe() { return net::deadline::ErrClosedPipe(); }

}  // namespace

const Error& ErrReceiveQueueFull() {
  static const Error e("mux receive queue full");
  return e;
}

Session::Session(net::ConnPtr c, bool server)
    : conn_(std::move(c)),
      ex_(conn_->GetExecutor()),
      server_(server),
      closed_(async::WithCancel(async::Context::Background())) {}

Session::~Session() { closed_.second(); }

Result<std::shared_ptr<Session>> Session::NewClientSession(net::ConnPtr c,
                                                           std::chrono::milliseconds keepalive,
                                                           std::chrono::milliseconds receive_wait) {
  if (!c) return Fail(Error("nil conn"));
  auto s = std::make_shared<Session>(std::move(c), false);
  s->receive_wait_ = receive_wait;
  async::Spawn(s->ex_, ReadLoop(s));
  if (keepalive.count() > 0) async::Spawn(s->ex_, KeepaliveLoop(s, keepalive));
  return s;
}

Result<std::shared_ptr<Session>> Session::NewServerSession(net::ConnPtr c,
                                                           std::chrono::milliseconds keepalive,
                                                           std::chrono::milliseconds receive_wait) {
  if (!c) return Fail(Error("nil conn"));
  auto s = std::make_shared<Session>(std::move(c), true);
  s->receive_wait_ = receive_wait;
  async::Spawn(s->ex_, ReadLoop(s));
  if (keepalive.count() > 0) async::Spawn(s->ex_, KeepaliveLoop(s, keepalive));
  return s;
}

Error Session::ClosedErr() const {
  std::lock_guard lk(streams_mu_);
  return close_err_ ? *close_err_ : ClosedPipe();
}

void Session::CloseWithError(std::optional<Error> e) {
  std::call_once(close_once_, [&] {
    std::vector<std::shared_ptr<Stream>> snapshot;
    Error err = e ? *e : ClosedPipe();
    {
      std::lock_guard lk(streams_mu_);
      if (!close_err_) close_err_ = err;
      err = *close_err_;
      for (auto& [id, st] : streams_) snapshot.push_back(st);
      streams_.clear();
    }
    for (auto& st : snapshot) st->CloseNoSend(err);
    closed_.second(err);
    accept_ready_.Notify();
    conn_->Close();
    std::lock_guard lk(pend_mu_);
    pending_ = {};
    has_pending_ = false;
  });
}

void Session::Close() { CloseWithError(std::nullopt); }

Task<Result<void>> Session::SendFrame(uint8_t type, uint32_t id, net::ConstBytes payload) {
  if (IsClosed()) co_return Fail(ClosedErr());
  if (payload.size() > kMaxPayload) co_return Fail(Errorf("mux payload too large: {}", payload.size()));
  Result<void> r;
  if (payload.size() > kDirectThreshold) {
    r = co_await SendDirect(type, id, payload);
  } else {
    r = co_await SendQueued(type, id, payload);
  }
  if (!r) co_return r;
  if (!wrote_since_tick_.load(std::memory_order_relaxed)) wrote_since_tick_.store(true);
  co_return Result<void>{};
}

Task<Result<void>> Session::SendQueued(uint8_t type, uint32_t id, net::ConstBytes payload) {
  uint8_t h[kHeaderSize];
  PutHeader(h, type, id, static_cast<uint32_t>(payload.size()));
  size_t pending_bytes;
  {
    std::lock_guard lk(pend_mu_);
    pending_.insert(pending_.end(), h, h + kHeaderSize);
    pending_.insert(pending_.end(), payload.begin(), payload.end());
    has_pending_ = true;
    pending_bytes = pending_.size();
  }
  co_return co_await FlushPending(pending_bytes >= kForceFlush);
}

Task<Result<void>> Session::FlushPending(bool force) {
  for (;;) {
    if (force) {
      auto hold = co_await write_mu_.Lock();
      if (!hold) co_return Fail(errs::Canceled());
    } else if (!write_mu_.TryLock()) {
      // The holder writes what is queued once its own write is done.
      co_return Result<void>{};
    }
    auto r = co_await WriteBatch({});
    write_mu_.Unlock();
    if (!r) co_return r;
    {
      std::lock_guard lk(pend_mu_);
      if (!has_pending_) co_return Result<void>{};
    }
    force = false;
  }
}

// With the write lock held. extra follows the pending frames in the same
// write; alone it is written as it is.
Task<Result<void>> Session::WriteBatch(net::ConstBytes extra) {
  std::vector<uint8_t> batch;
  {
    std::lock_guard lk(pend_mu_);
    if (has_pending_) {
      batch.swap(pending_);
      has_pending_ = false;
    }
  }
  if (batch.empty() && extra.empty()) co_return Result<void>{};
  net::ConstBytes out = extra;
  if (!batch.empty()) {
    batch.insert(batch.end(), extra.begin(), extra.end());
    out = batch;
  }
  auto w = co_await conn_->Write(out);
  if (!w) {
    CloseWithError(w.error());
    co_return Fail(w.error());
  }
  co_return Result<void>{};
}

Task<Result<void>> Session::SendDirect(uint8_t type, uint32_t id, net::ConstBytes payload) {
  uint8_t h[kHeaderSize];
  PutHeader(h, type, id, static_cast<uint32_t>(payload.size()));
  if (!co_await write_mu_.Lock()) co_return Fail(errs::Canceled());
  auto r = co_await WriteBatch(h);
  if (r) {
    auto w = co_await conn_->Write(payload);
    if (!w) {
      CloseWithError(w.error());
      r = Fail(w.error());
    }
  }
  write_mu_.Unlock();
  if (!r) co_return r;
  bool pending;
  {
    std::lock_guard lk(pend_mu_);
    pending = has_pending_;
  }
  if (pending) (void)co_await FlushPending(false);
  co_return Result<void>{};
}

Task<void> Session::SendReset(uint32_t id, std::string reason) {
  if (reason.empty()) reason = "reset";
  net::ConstBytes rb{reinterpret_cast<const uint8_t*>(reason.data()), reason.size()};
  (void)co_await SendFrame(frameReset, id, rb);
  (void)co_await SendFrame(frameClose, id, {});
}

Task<void> Session::ResetTask(std::shared_ptr<Session> s, uint32_t id, std::string reason) {
  co_await s->SendReset(id, std::move(reason));
}

void Session::RequestPong() {
  if (pong_pending_.exchange(true)) return;
  async::Spawn(ex_, PongTask(shared_from_this()));
}

Task<void> Session::PongTask(std::shared_ptr<Session> s) {
  s->pong_pending_.store(false);
  (void)co_await s->SendFrame(framePong, 0, {});
}

Task<void> Session::KeepaliveLoop(std::shared_ptr<Session> s, std::chrono::milliseconds interval) {
  std::weak_ptr<Session> weak = s;
  auto ctx = s->closed_.first;
  s.reset();
  for (;;) {
    auto slept = co_await async::Sleep(ctx, interval);
    if (!slept) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    if (self->wrote_since_tick_.exchange(false)) continue;
    auto r = co_await self->SendFrame(frameData, 0, {});
    self->wrote_since_tick_.store(false);
    if (!r) co_return;
  }
}

uint32_t Session::NextStreamID() {
  std::lock_guard lk(streams_mu_);
  // After the counter wraps, ids of streams still open are skipped, so an
  // open never lands on a live stream.
  for (;;) {
    next_id_ = next_id_ == 0xFFFFFFFFu ? 1 : next_id_ + 1;
    if (!streams_.contains(next_id_)) return next_id_;
  }
}

std::shared_ptr<Stream> Session::GetStream(uint32_t id) {
  std::lock_guard lk(streams_mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::RemoveStream(uint32_t id) {
  std::lock_guard lk(streams_mu_);
  streams_.erase(id);
}

Task<Result<std::shared_ptr<Stream>>> Session::OpenStream(std::vector<uint8_t> payload) {
  if (IsClosed()) co_return Fail(ClosedErr());
  uint32_t id = NextStreamID();
  auto st = std::make_shared<Stream>(shared_from_this(), id);
  {
    std::lock_guard lk(streams_mu_);
    streams_[id] = st;
  }
  auto r = co_await SendFrame(frameOpen, id, payload);
  if (!r) {
    st->CloseNoSend(r.error());
    RemoveStream(id);
    co_return Fail(Errorf("mux open failed: {}", r.error()));
  }
  co_return st;
}

Task<Result<AcceptedStream>> Session::AcceptStream() {
  if (!server_) co_return Fail(Error("accept is not supported on client sessions"));
  for (;;) {
    uint64_t gen = accept_ready_.Generation();
    {
      std::lock_guard lk(accept_mu_);
      if (!accept_q_.empty()) {
        auto a = std::move(accept_q_.front());
        accept_q_.pop_front();
        co_return a;
      }
    }
    if (IsClosed()) co_return Fail(ClosedErr());
    if (!co_await accept_ready_.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

Task<void> Session::ReadLoop(std::shared_ptr<Session> s) {
  uint8_t h[kHeaderSize];
  for (;;) {
    auto r = co_await net::ReadFull(s->conn_, h);
    if (!r) {
      s->CloseWithError(r.error());
      co_return;
    }
    uint8_t type = h[0];
    uint32_t id = GetU32(h + 1);
    uint32_t n = GetU32(h + 5);
    if (n > kMaxPayload) {
      s->CloseWithError(Errorf("invalid mux frame length: {}", n));
      co_return;
    }
    pool::Block payload(n);
    if (n > 0) {
      auto pr = co_await net::ReadFull(s->conn_, payload);
      if (!pr) {
        s->CloseWithError(pr.error());
        co_return;
      }
    }
    // A data frame for a stream with room goes into its queue here, without
    // the frame handler's coroutines; everything else takes the handler.
    if (type == frameData && n > 0) {
      auto st = s->GetStream(id);
      if (!st) continue;
      uint64_t gen = 0;
      if (st->TryEnqueue(payload, gen)) continue;
    }
    auto go = co_await s->HandleFrame(type, id, std::move(payload));
    if (!go) {
      s->CloseWithError(go.error());
      co_return;
    }
  }
}

Task<Result<bool>> Session::HandleFrame(uint8_t type, uint32_t id, pool::Block payload) {
  switch (type) {
    case frameOpen: {
      if (!server_) {
        async::Spawn(ex_, ResetTask(shared_from_this(), id, "unexpected open"));
        co_return true;
      }
      if (id == 0) {
        async::Spawn(ex_, ResetTask(shared_from_this(), 0, "invalid stream id"));
        co_return true;
      }
      std::shared_ptr<Stream> st;
      {
        std::lock_guard lk(streams_mu_);
        if (streams_.contains(id)) {
          st = nullptr;
        } else {
          st = std::make_shared<Stream>(shared_from_this(), id);
          streams_[id] = st;
        }
      }
      if (!st) {
        async::Spawn(ex_, ResetTask(shared_from_this(), id, "stream already exists"));
        co_return true;
      }
      {
        std::lock_guard lk(accept_mu_);
        accept_q_.push_back(
            AcceptedStream{st, std::vector<uint8_t>(payload.data(), payload.data() + payload.size())});
      }
      accept_ready_.Notify();
      co_return true;
    }
    case frameData: {
      if (payload.empty()) co_return true;
      auto st = GetStream(id);
      if (!st) co_return true;
      // A full stream holds this loop (backpressure through TCP) until its
      // reader makes room; only when it does not is the stream reset.
      auto queued = st->Enqueue(std::move(payload), receive_wait_);
      if (auto r = co_await std::move(queued); !r) {
        st->CloseNoSend(r.error());
        RemoveStream(id);
        async::Spawn(ex_, ResetTask(shared_from_this(), id, r.error().Text()));
      }
      co_return true;
    }
    case frameClose: {
      auto st = GetStream(id);
      if (st && st->CloseRemoteWrite()) RemoveStream(id);
      co_return true;
    }
    case frameReset: {
      auto st = GetStream(id);
      if (!st) co_return true;
      std::string reason = TrimASCII({reinterpret_cast<const char*>(payload.data()), payload.size()});
      if (reason.empty()) reason = "reset";
      st->CloseNoSend(Error(reason));
      RemoveStream(id);
      co_return true;
    }
    case framePing:
      if (id != 0 || !payload.empty()) co_return Fail(Error("invalid mux ping frame"));
      RequestPong();
      co_return true;
    case framePong:
      if (id != 0 || !payload.empty()) co_return Fail(Error("invalid mux pong frame"));
      co_return true;
    default:
      co_return Fail(Errorf("unknown mux frame type: {}", type));
  }
}

Stream::Stream(std::shared_ptr<Session> s, uint32_t id) : session_(std::move(s)), id_(id) {}

net::Executor Stream::GetExecutor() const { return session_->ex_; }

Error Stream::ClosedErr() const { return close_err_ ? *close_err_ : ClosedPipe(); }

void Stream::CloseNoSend(std::optional<Error> e) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (!close_err_) close_err_ = e ? *e : errs::EOF_();
  }
  changed_.Notify();
  drained_.Notify();
}

bool Stream::CloseRemoteWrite() {
  bool remove;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    remote_write_closed_ = true;
    remove = local_write_closed_;
  }
  changed_.Notify();
  return remove;
}

bool Stream::TryEnqueue(pool::Block& payload, uint64_t& drained_gen) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || local_read_closed_ || remote_write_closed_) return true;
    if (queued_bytes_ + payload.size() > kMaxQueued) {
      drained_gen = drained_.Generation();
      drain_wanted_ = true;
      return false;
    }
    queued_bytes_ += payload.size();
    if (read_off_ >= read_buf_.size() && queue_.empty()) {
      read_buf_ = std::move(payload);
      read_off_ = 0;
    } else {
      queue_.push_back(std::move(payload));
    }
  }
  changed_.Notify();
  return true;
}

namespace {

Task<Result<void>> AwaitDrained(async::Notifier n, uint64_t gen) {
  auto wait = n.Wait(gen);
  const bool woken = co_await std::move(wait);
  if (!woken) co_return Fail(errs::Canceled());
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> Stream::Enqueue(pool::Block payload, std::chrono::milliseconds wait) {
  const auto deadline = async::Clock::now() + wait;
  for (;;) {
    uint64_t gen = 0;
    if (TryEnqueue(payload, gen)) {
      session_->receive_held_.store(false);
      co_return Result<void>{};
    }
    session_->receive_held_.store(true);
    const auto left = deadline - async::Clock::now();
    if (left <= async::Clock::duration::zero()) break;
    // Read, CloseRead, Close and the session's close all signal drained_.
    auto drained = AwaitDrained(drained_, gen);
    auto r = co_await async::Timeout(left, std::move(drained));
    if (!r && !Is(r.error(), errs::DeadlineExceeded())) break;
  }
  {
    std::lock_guard lk(mu_);
    drain_wanted_ = false;
  }
  session_->receive_held_.store(false);
  co_return Fail(ErrReceiveQueueFull());
}

Task<Result<size_t>> Stream::Read(net::Bytes p) {
  if (p.empty()) co_return 0;
  for (;;) {
    uint64_t gen = changed_.Generation();
    size_t n = 0;
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (read_off_ >= read_buf_.size() && !queue_.empty()) {
        read_buf_ = std::move(queue_.front());
        read_off_ = 0;
        queue_.pop_front();
      }
      if (read_off_ < read_buf_.size()) {
        n = std::min(p.size(), read_buf_.size() - read_off_);
        std::memcpy(p.data(), read_buf_.data() + read_off_, n);
        read_off_ += n;
        queued_bytes_ = queued_bytes_ >= n ? queued_bytes_ - n : 0;
        if (read_off_ >= read_buf_.size()) {
          read_buf_ = {};
          read_off_ = 0;
        }
        wake = std::exchange(drain_wanted_, false);
      } else if (closed_) {
        co_return Fail(ClosedErr());
      } else if (local_read_closed_) {
        co_return Fail(ClosedPipe());
      } else if (remote_write_closed_) {
        co_return Fail(errs::EOF_());
      }
    }
    if (wake) drained_.Notify();
    if (n > 0) co_return n;
    if (!co_await changed_.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

Task<Result<size_t>> Stream::Write(net::ConstBytes p) {
  if (p.empty()) co_return 0;
  auto hold = co_await write_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  if (session_->IsClosed()) co_return Fail(session_->ClosedErr());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(ClosedErr());
    if (local_write_closed_) co_return Fail(ClosedPipe());
  }
  size_t done = 0;
  while (done < p.size()) {
    size_t n = std::min(kMaxDataFrame, p.size() - done);
    auto r = co_await session_->SendFrame(frameData, id_, p.subspan(done, n));
    if (!r) co_return Fail(r.error());
    done += n;
  }
  co_return done;
}

Task<Result<void>> Stream::CloseWrite() {
  auto hold = co_await write_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  bool read_done;
  {
    std::lock_guard lk(mu_);
    if (closed_ || local_write_closed_) co_return Result<void>{};
    local_write_closed_ = true;
    read_done = remote_write_closed_ || local_read_closed_;
  }
  auto r = co_await session_->SendFrame(frameClose, id_, {});
  if (read_done) session_->RemoveStream(id_);
  co_return r;
}

Result<void> Stream::CloseRead() {
  bool remove;
  {
    std::lock_guard lk(mu_);
    if (closed_ || local_read_closed_) return {};
    local_read_closed_ = true;
    read_buf_ = {};
    read_off_ = 0;
    queue_.clear();
    queued_bytes_ = 0;
    remove = local_write_closed_;
  }
  changed_.Notify();
  drained_.Notify();
  if (remove) session_->RemoveStream(id_);
  return {};
}

std::optional<bool> Stream::MarkClosed() {
  bool write_open;
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    write_open = !local_write_closed_;
    closed_ = true;
    local_read_closed_ = true;
    local_write_closed_ = true;
    if (!close_err_) close_err_ = ClosedPipe();
    read_buf_ = {};
    read_off_ = 0;
    queue_.clear();
    queued_bytes_ = 0;
  }
  changed_.Notify();
  drained_.Notify();
  return write_open;
}

Task<void> Stream::FinishClose(std::shared_ptr<Stream> st, bool write_open) {
  // After a write in progress: the close frame follows its data.
  auto hold = co_await st->write_mu_.Hold();
  if (write_open) (void)co_await st->session_->SendFrame(frameClose, st->id_, {});
  st->session_->RemoveStream(st->id_);
}

// The state changes at once; the close frame needs the write locks, so a
// task sends it.
void Stream::Close() {
  auto write_open = MarkClosed();
  if (!write_open) return;
  async::Spawn(session_->ex_, FinishClose(shared_from_this(), *write_open));
}

Task<void> Stream::CloseAsync() {
  auto write_open = MarkClosed();
  if (!write_open) co_return;
  auto self = shared_from_this();
  co_await FinishClose(std::move(self), *write_open);
}

}  // namespace zarvo::sudokumux
