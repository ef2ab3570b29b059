/*
 * Runs many streams over one connection with a reader task, a writer task and, unless disabled, a
 * keep-alive task. Incoming bytes go through the decoder to HandleFrame, which finds the stream by
 * id and changes its state; outgoing frames are queued under the session lock, batched by SendLoop
 * and awaited in Flush. EndWith records the first cause of the end and wakes the waiters. Where
 * both locks are held, the session's is taken before the stream's. Waiting loops read a notifier's
 * generation before they check state, so a change between check and wait is not missed.
 */
#include "engine/transport/smux/session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/async/wait.h"

namespace zarvo::smux {

namespace asio = boost::asio;

namespace {

// Frames of one stream's SYN that the accept backlog holds before reading
// stops, as the peers do.
constexpr size_t kAcceptBacklog = 1024;
// The most queued bytes the writer joins into one connection write.
constexpr size_t kBatchBytes = 256 * 1024;

const Error& ClosedPipe() { return net::deadline::ErrClosedPipe(); }

}  // namespace

const Error& ErrGoAway() {
  static const Error e("stream id overflows, should start a new connection");
  return e;
}

const Error& ErrConsumed() {
  static const Error e("peer consumed more than sent");
  return e;
}

namespace {

struct WriteProgress {
  size_t bytes = 0;
};

// err, saying that n bytes of the failed write go out all the same.
Error WithWritten(const Error& err, size_t n) {
  if (n == 0) return err;
  // The new error keeps the text of err, so a message shown to a user does not change; the count
  // is read back with BytesWritten.
  return Error::WithPayload(err.Text(), WriteProgress{n}, {err});
}

}  // namespace

size_t BytesWritten(const Error& e) {
  const auto* p = As<WriteProgress>(e);
  return p ? p->bytes : 0;
}

// OpenStream adds 2 before it uses next_id_, so a client opens 3, 5, 7 and a server 2, 4, 6, and
// the two sides never pick the same id. The bucket starts full, with one token per byte that may
// be buffered.
Session::Session(net::ConnPtr conn, Config config, bool client)
    : conn_(std::move(conn)),
      ex_(conn_->GetExecutor()),
      config_(config),
      ver_(static_cast<uint8_t>(config.Version)),
      next_id_(client ? 1 : 0),
      ended_(async::WithCancel(async::Context::Background())),
      bucket_(config.MaxReceiveBuffer) {}

// KeepAlive holds only a weak pointer, so it can still be asleep when the session goes; cancelling
// its context ends that sleep.
Session::~Session() { ended_.second(); }

// Nothing is spawned until the connection and the config pass. The two loops own the session while
// they run, whereas KeepAlive gets a weak pointer so that it does not prolong the session's life
// by itself.
Result<std::shared_ptr<Session>> Session::Start(net::ConnPtr conn, Config config, bool client) {
  if (!conn) return Fail(Error("nil conn"));
  if (auto v = VerifyConfig(config); !v) return Fail(v.error());
  auto s = std::make_shared<Session>(std::move(conn), config, client);
  async::Spawn(s->ex_, RecvLoop(s));
  async::Spawn(s->ex_, SendLoop(s));
  if (!config.KeepAliveDisabled) async::Spawn(s->ex_, KeepAlive(s, s->ended_.first, config));
  return s;
}

Result<std::shared_ptr<Session>> Session::Client(net::ConnPtr conn, Config config) {
  return Start(std::move(conn), config, true);
}

Result<std::shared_ptr<Session>> Session::Server(net::ConnPtr conn, Config config) {
  return Start(std::move(conn), config, false);
}

bool Session::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Error Session::Cause() const {
  std::lock_guard lk(mu_);
  return cause_ ? *cause_ : ClosedPipe();
}

size_t Session::NumStreams() const {
  std::lock_guard lk(mu_);
  return cause_ ? 0 : streams_.size();
}

void Session::EndWith(const Error& e) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lk(mu_);
    // cause_ doubles as the ended flag and the first caller wins: the read error that follows
    // closing the connection does not replace the cause given by Close.
    if (cause_) return;
    cause_ = e;
    for (auto& [id, st] : streams_) streams.push_back(st);
    streams_.clear();
    accepts_.clear();
    // Only frames still queued are failed here. Those the writer has taken have left sendq_, and
    // SendLoop settles them when its write returns.
    for (auto& r : sendq_) {
      r->done = true;
      r->err = e;
    }
    sendq_.clear();
  }
  // Called on the copied list after the session lock is released; cause_ is already set, so a
  // stream woken here can ask for it.
  for (auto& st : streams) st->SessionEnded();
  ended_.second(e);
  accept_ready_.Notify();
  accept_taken_.Notify();
  send_ready_.Notify();
  sent_.Notify();
  bucket_ready_.Notify();
  conn_->Close();
}

void Session::Close() {
  {
    std::lock_guard lk(mu_);
    // Set even when the session had already ended by an error: IsClosed then turns true while
    // Cause keeps the earlier error.
    closed_ = true;
  }
  EndWith(ClosedPipe());
}

std::shared_ptr<Session::SendReq> Session::QueueFrame(uint8_t cmd, uint32_t sid,
                                                      std::span<const uint8_t> data) {
  auto req = std::make_shared<SendReq>();
  // The data is copied into the frame here, so the caller's bytes need to last only for this call.
  req->bytes = EncodeFrame(ver_, cmd, sid, data);
  {
    std::lock_guard lk(mu_);
    if (cause_) return nullptr;
    sendq_.push_back(req);
  }
  send_ready_.Notify();
  return req;
}

Task<Session::Flushed> Session::Flush(SendReqs reqs, net::deadline::SignalPtr deadline, bool withdraw) {
  // Ends the wait early: frames not taken yet never go (with withdraw).
  auto stop = [&](const Error& why) {
    // SendLoop marks frames taken under this same lock, so a frame is either taken or withdrawn,
    // never both. With three frames of which the writer took one, the result is taken 1 with the
    // reason, and the other two are withdrawn; with all three taken there is no error, even if the
    // write is still running.
    std::lock_guard lk(mu_);
    for (auto& r : reqs) {
      if (r->err) return Flushed{0, r->err};
    }
    // The writer takes frames in queue order, so the taken ones come first.
    size_t taken = 0;
    while (taken < reqs.size() && reqs[taken]->taken) ++taken;
    if (taken == reqs.size()) return Flushed{taken, std::nullopt};
    if (withdraw) {
      for (size_t i = taken; i < reqs.size(); ++i) reqs[i]->withdrawn = true;
    } else {
      // Without withdrawal the frames stay queued and may still go, so the count says nothing
      // about them and the caller just learns why the wait ended.
      taken = 0;
    }
    return Flushed{taken, why};
  };
  for (;;) {
    uint64_t gen = sent_.Generation();
    {
      std::lock_guard lk(mu_);
      bool all = true;
      for (auto& r : reqs) {
        if (r->err) co_return Flushed{0, r->err};
        all = all && r->done;
      }
      if (all) co_return Flushed{reqs.size(), std::nullopt};
    }
    if (deadline && deadline->Closed()) co_return stop(errs::DeadlineExceeded());
    auto arm = deadline ? async::Either(sent_.After(gen), deadline->Closing()) : sent_.After(gen);
    if (!co_await async::WaitFor(std::move(arm))) co_return stop(errs::Canceled());
    // Woken, but cancelled as well: no further wait (it would throw).
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return stop(errs::Canceled());
  }
}

Task<void> Session::SendLoop(std::shared_ptr<Session> s) {
  std::vector<uint8_t> joined;
  for (;;) {
    uint64_t gen = s->send_ready_.Generation();
    std::vector<std::shared_ptr<SendReq>> batch;
    size_t total = 0;
    {
      std::lock_guard lk(s->mu_);
      if (s->cause_) co_return;
      // The limit is tested before each frame, so the last one may pass it. Full frames of 32768
      // bytes take 32776 with their header: seven make 229432, an eighth is added, and the batch
      // stops at 262208.
      while (!s->sendq_.empty() && total < kBatchBytes) {
        auto req = std::move(s->sendq_.front());
        s->sendq_.pop_front();
        // Withdrawn frames are skipped here instead of being searched for in the queue; the Flush
        // that withdrew them has returned already.
        if (req->withdrawn) continue;
        req->taken = true;
        total += req->bytes.size();
        batch.push_back(std::move(req));
      }
    }
    if (batch.empty()) {
      if (!co_await s->send_ready_.Wait(gen)) co_return;
      continue;
    }
    Result<size_t> r;
    // A lone frame is written from its own bytes, without the copy into joined.
    if (batch.size() == 1) {
      r = co_await s->conn_->Write(batch[0]->bytes);
    } else {
      joined.clear();
      for (auto& b : batch) joined.insert(joined.end(), b->bytes.begin(), b->bytes.end());
      r = co_await s->conn_->Write(joined);
    }
    {
      std::lock_guard lk(s->mu_);
      // A joined write fails as a whole, so each frame in the batch gets the error. The marks are
      // set before sent_ is notified, so a woken Flush finds them.
      for (auto& b : batch) {
        b->done = true;
        if (!r) b->err = r.error();
      }
    }
    s->sent_.Notify();
    if (!r) {
      s->EndWith(r.error());
      co_return;
    }
  }
}

Task<void> Session::RecvLoop(std::shared_ptr<Session> s) {
  FrameDecoder dec(s->ver_);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    // Drains the decoder before the next read, so frames that arrived together are handled in wire
    // order without waiting for more bytes.
    for (;;) {
      auto f = dec.Next();
      if (!f) {
        s->EndWith(f.error());
        co_return;
      }
      if (!*f) break;
      // Set for a whole frame of any command, not for a partial one; KeepAlive clears it at each
      // of its checks.
      s->data_ready_.store(true);
      if ((*f)->cmd == cmdSYN) {
        // A full backlog holds the reader, as the peers do.
        for (;;) {
          uint64_t gen = s->accept_taken_.Generation();
          {
            std::lock_guard lk(s->mu_);
            if (s->cause_) co_return;
            // Only this task adds to accepts_, so the room found here is still there when
            // HandleFrame queues the stream.
            if (s->accepts_.size() < kAcceptBacklog) break;
          }
          if (!co_await s->accept_taken_.Wait(gen)) co_return;
        }
      }
      s->HandleFrame(std::move(**f));
    }
    // Version 1 flow control: stop reading while the streams hold more than
    // the receive buffer.
    while (s->bucket_.load() <= 0) {
      uint64_t gen = s->bucket_ready_.Generation();
      // EndWith cancels this context before it notifies bucket_ready_, so an end is seen either
      // here or through the wait.
      if (s->IsEnded()) co_return;
      if (s->bucket_.load() > 0) break;
      if (!co_await s->bucket_ready_.Wait(gen)) co_return;
    }
    auto n = co_await s->conn_->Read(buf);
    if (!n) {
      s->EndWith(n.error());
      co_return;
    }
    dec.Feed(std::span<const uint8_t>(buf).first(*n));
  }
}

void Session::HandleFrame(Frame f) {
  switch (f.cmd) {
    case cmdSYN: {
      bool queued = false;
      {
        std::lock_guard lk(mu_);
        // A SYN for an id already in use is ignored and leaves the existing stream as it is.
        if (cause_ || streams_.contains(f.sid)) break;
        auto st = std::make_shared<Stream>(shared_from_this(), f.sid);
        // Registered here and not on accept, so data that follows the SYN is buffered before
        // anyone has called AcceptStream.
        streams_[f.sid] = st;
        accepts_.push_back(std::move(st));
        queued = true;
      }
      if (queued) accept_ready_.Notify();
      break;
    }
    case cmdFIN: {
      std::lock_guard lk(mu_);
      // Frames for an unknown id are dropped without an error, here and for data and updates: the
      // peer may still be sending to a stream that was closed on this side.
      if (auto it = streams_.find(f.sid); it != streams_.end()) it->second->Fin();
      break;
    }
    case cmdPSH: {
      // Keeps empty chunks out of the stream's buffers; Read relies on getting at least one byte
      // whenever a chunk is there.
      if (f.data.empty()) break;
      std::lock_guard lk(mu_);
      // Under the session lock, so a stream closing meanwhile returns
      // these tokens with the rest of its buffer.
      if (auto it = streams_.find(f.sid); it != streams_.end()) {
        bucket_.fetch_sub(static_cast<int64_t>(f.data.size()));
        it->second->Push(std::move(f.data));
      }
      break;
    }
    case cmdUPD: {
      std::lock_guard lk(mu_);
      if (auto it = streams_.find(f.sid); it != streams_.end()) it->second->Update(f.Consumed(), f.Window());
      break;
    }
    default:
      break;
  }
}

void Session::ReturnTokens(int64_t n) {
  // fetch_add gives the old level, so n is added again to get the new one. Returning 4096 tokens
  // at -31768 leaves -27672, and the reader is not woken.
  if (bucket_.fetch_add(n) + n > 0) bucket_ready_.Notify();
}

void Session::StreamClosed(uint32_t sid) {
  int64_t n = 0;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    // Emptying the buffers and removing the stream happen under one hold of the session lock, so
    // no data frame can slip in between and keep its tokens. A second call finds no entry and
    // returns nothing twice.
    n = it->second->Recycle();
    streams_.erase(it);
  }
  if (n > 0) ReturnTokens(n);
}

// With the defaults it pings at 10, 20 and 30 seconds and checks at 30 and 60. A frame received at
// 5 seconds passes the first check, which clears the flag; if nothing more comes, the second one
// closes the session.
Task<void> Session::KeepAlive(std::weak_ptr<Session> w, async::Context ctx, Config cfg) {
  using Clock = std::chrono::steady_clock;
  auto next_ping = Clock::now() + cfg.KeepAliveInterval;
  auto next_check = Clock::now() + cfg.KeepAliveTimeout;
  for (;;) {
    auto wake = std::min(next_ping, next_check);
    auto wait = std::max(Clock::duration::zero(), wake - Clock::now());
    auto slept = co_await async::Sleep(ctx, wait);
    if (!slept) co_return;
    // Held for one pass only and released before the next sleep, so a sleeping task does not keep
    // the session alive.
    auto s = w.lock();
    if (!s) co_return;
    auto now = Clock::now();
    if (now >= next_ping) {
      (void)s->QueueFrame(cmdNOP, 0, {});
      // A late wake does not make up missed pings one by one: woken at 45 seconds for a ping due
      // at 10, the next is due at 45, not at 20.
      next_ping = std::max(next_ping + cfg.KeepAliveInterval, now);
    }
    if (now >= next_check) {
      // Nothing came for a whole time-out while there was room to read.
      if (!s->data_ready_.exchange(false) && s->bucket_.load() > 0) {
        s->Close();
        co_return;
      }
      next_check = std::max(next_check + cfg.KeepAliveTimeout, now);
    }
  }
}

Task<Result<std::shared_ptr<Stream>>> Session::OpenStream() {
  std::shared_ptr<Stream> st;
  uint32_t sid;
  {
    std::lock_guard lk(mu_);
    if (cause_) co_return Fail(*cause_);
    if (go_away_) co_return Fail(ErrGoAway());
    next_id_ += 2;
    sid = next_id_;
    // True only for 0 and 1, which is where adding 2 lands after the 32-bit id wraps: 4294967295
    // becomes 1 and 4294967294 becomes 0. go_away_ then refuses later opens, while the streams
    // already open carry on.
    if (sid == sid % 2) {
      go_away_ = true;
      co_return Fail(ErrGoAway());
    }
    // Known before the SYN leaves, so an answer that comes at once finds it.
    st = std::make_shared<Stream>(shared_from_this(), sid);
    streams_[sid] = st;
  }
  // QueueFrame takes the session lock itself, so it must run after the block above has released
  // it.
  auto syn = QueueFrame(cmdSYN, sid, {});
  if (!syn) {
    StreamClosed(sid);
    co_return Fail(Cause());
  }
  // A caller that gives up (a time limit) withdraws the SYN if it is still
  // queued; one that went is followed by a FIN, so the peer does not keep a
  // stream that nobody will use.
  auto flush = Flush({syn}, nullptr, true);
  auto sent = co_await std::move(flush);
  // The SYN was withdrawn or the session ended, so the stream is just forgotten and no FIN is
  // queued.
  if (sent.err) {
    StreamClosed(sid);
    co_return Fail(*sent.err);
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  // Flush reports success for a SYN already taken even when the caller was cancelled, so
  // cancellation is tested separately.
  if (cs.cancelled() != asio::cancellation_type::none) {
    st->Close();
    co_return Fail(errs::Canceled());
  }
  co_return st;
}

Task<Result<std::shared_ptr<Stream>>> Session::AcceptStream() {
  for (;;) {
    uint64_t gen = accept_ready_.Generation();
    std::shared_ptr<Stream> st;
    {
      std::lock_guard lk(mu_);
      // Checked before the backlog: once the session has ended, streams not yet accepted are no
      // longer handed out.
      if (cause_) co_return Fail(*cause_);
      if (!accepts_.empty()) {
        st = std::move(accepts_.front());
        accepts_.pop_front();
      }
    }
    if (st) {
      // RecvLoop may be held at a full backlog, and this lets it go on.
      accept_taken_.Notify();
      co_return st;
    }
    if (!co_await accept_ready_.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

// frame_size_ is read through session_, so session_ must stay declared before it. The stream owns
// the session and the session's map owns the stream; StreamClosed or EndWith breaks that cycle by
// removing the map entry.
Stream::Stream(std::shared_ptr<Session> s, uint32_t id)
    : session_(std::move(s)), id_(id), frame_size_(static_cast<size_t>(session_->config_.MaxFrameSize)) {}

void Stream::Push(std::vector<uint8_t> data) {
  {
    std::lock_guard lk(mu_);
    buffers_.push_back(std::move(data));
  }
  changed_.Notify();
}

void Stream::Fin() {
  {
    std::lock_guard lk(mu_);
    // Read looks at the buffers before this flag, so data that came ahead of the FIN is still
    // delivered.
    fin_ = true;
  }
  changed_.Notify();
}

void Stream::Update(uint32_t consumed, uint32_t window) {
  {
    std::lock_guard lk(mu_);
    // consumed is a running total and not an increment, so it replaces the old value.
    peer_consumed_ = consumed;
    peer_window_ = window;
  }
  changed_.Notify();
}

int64_t Stream::Recycle() {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (auto& b : buffers_) n += static_cast<int64_t>(b.size());
  // The part of the first chunk already read is left out, because Read returns those tokens
  // itself. Chunks of 1000 and 500 bytes with 300 read give 1200.
  n -= static_cast<int64_t>(head_off_);
  buffers_.clear();
  head_off_ = 0;
  return n;
}

void Stream::SessionEnded() {
  {
    std::lock_guard lk(mu_);
    session_ended_ = true;
  }
  changed_.Notify();
}

Task<Result<size_t>> Stream::Read(net::Bytes p) {
  if (p.empty()) co_return 0;
  const bool v2 = session_->config_.Version == 2;
  for (;;) {
    uint64_t gen = changed_.Generation();
    auto sig = read_deadline_.Wait();
    size_t n = 0;
    uint32_t notify = 0;
    std::optional<Error> fail;
    bool sessionEnded = false;
    {
      std::lock_guard lk(mu_);
      if (!buffers_.empty()) {
        auto& b = buffers_.front();
        // Copies from one chunk per call, even if p has room for more. A 1000-byte chunk read into
        // 600 bytes gives 600, then 400, and is removed after the second read.
        n = std::min(p.size(), b.size() - head_off_);
        std::memcpy(p.data(), b.data() + head_off_, n);
        head_off_ += n;
        if (head_off_ == b.size()) {
          buffers_.pop_front();
          head_off_ = 0;
        }
        if (v2) {
          num_read_ += static_cast<uint32_t>(n);
          incr_ += static_cast<uint32_t>(n);
          // An update goes out after the first read and then each time half the window has been
          // read. With a window of 65536 and reads of 10000, the first read reports 10000 and the
          // fifth, when incr_ reaches 40000, reports 50000.
          if (incr_ >= static_cast<uint32_t>(session_->config_.MaxStreamBuffer / 2) ||
              num_read_ == static_cast<uint32_t>(n)) {
            notify = num_read_;
            incr_ = 0;
          }
        }
      } else if (closed_) {
        fail = ClosedPipe();
      } else if (fin_) {
        fail = errs::EOF_();
      } else if (session_ended_) {
        sessionEnded = true;
      }
    }
    // The session's cause is read without this stream's lock: the session
    // takes its own lock before a stream's when it pushes data.
    if (sessionEnded) fail = session_->Cause();
    if (fail) co_return Fail(*fail);
    if (n > 0) {
      session_->ReturnTokens(static_cast<int64_t>(n));
      // The update is queued, not waited for: the bytes are the caller's
      // now, whatever the read deadline does.
      if (notify > 0) {
        auto body = EncodeUpdate(notify, static_cast<uint32_t>(session_->config_.MaxStreamBuffer));
        (void)session_->QueueFrame(cmdUPD, id_, body);
      }
      co_return n;
    }
    // Tested after the buffers, so data already here is delivered even when the deadline has
    // passed.
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    auto arm = async::Either(changed_.After(gen), sig->Closing());
    if (!co_await async::WaitFor(std::move(arm))) co_return Fail(errs::Canceled());
  }
}

Task<Result<size_t>> Stream::Write(net::ConstBytes p) {
  if (p.empty()) co_return 0;
  // Held for the whole write, so the frames of two writers do not mix and CloseWrite cannot put
  // its FIN between them.
  auto hold = co_await write_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  const bool v2 = session_->config_.Version == 2;
  size_t sent = 0;  // bytes taken for sending; they reach the peer
  auto fail = [&sent](const Error& e) { return Fail(WithWritten(e, sent)); };
  for (;;) {
    uint64_t gen = changed_.Generation();
    auto sig = write_deadline_.Wait();
    size_t allow = 0;
    std::optional<Error> err;
    bool sessionEnded = false;
    {
      std::lock_guard lk(mu_);
      if (closed_ || fin_sent_) {
        err = ClosedPipe();
      } else if (session_ended_) {
        sessionEnded = true;
      } else if (!v2) {
        allow = p.size() - sent;
      } else {
        // Unsigned subtraction stays right when the 32-bit counters wrap: 5 written and 4294967290
        // consumed give 11 in flight. A negative result means the peer claims more than was
        // written.
        auto inflight = static_cast<int32_t>(num_written_ - peer_consumed_);
        if (inflight < 0) {
          err = ErrConsumed();
        } else {
          // With a window of 262144 and 200000 in flight, 62144 bytes may go; a write of 100000
          // sends those and waits for an update before the rest.
          int64_t win = static_cast<int64_t>(static_cast<int32_t>(peer_window_)) - inflight;
          if (win > 0) allow = std::min(static_cast<size_t>(win), p.size() - sent);
        }
      }
    }
    if (sessionEnded) err = session_->Cause();
    if (err) co_return fail(*err);
    if (sig->Closed()) co_return fail(errs::DeadlineExceeded());
    if (allow == 0) {
      // Version 2: wait for the peer's window update.
      auto arm = async::Either(changed_.After(gen), sig->Closing());
      if (!co_await async::WaitFor(std::move(arm))) co_return fail(errs::Canceled());
      continue;
    }
    const size_t end = sent + allow;
    Session::SendReqs reqs;
    std::vector<size_t> sizes;
    for (size_t at = sent; at < end;) {
      // Cuts the allowed bytes into frames: 62144 bytes at a frame size of 32768 make frames of
      // 32768 and 29376.
      const size_t sz = std::min(frame_size_, end - at);
      auto req = session_->QueueFrame(cmdPSH, id_, p.subspan(at, sz));
      if (!req) co_return fail(session_->Cause());
      {
        std::lock_guard lk(mu_);
        num_written_ += static_cast<uint32_t>(sz);
      }
      reqs.push_back(std::move(req));
      sizes.push_back(sz);
      at += sz;
    }
    auto flush = session_->Flush(std::move(reqs), sig, true);
    auto flushed = co_await std::move(flush);
    // sizes runs parallel to the queued frames, and the taken ones come first. If only the first
    // of 32768 and 29376 was taken, sent grows by 32768 and the other 29376 leave num_written_
    // below.
    for (size_t i = 0; i < flushed.taken; ++i) sent += sizes[i];
    if (flushed.err) {
      // Withdrawn bytes never reach the peer: the window does not count them.
      std::lock_guard lk(mu_);
      num_written_ -= static_cast<uint32_t>(end - sent);
    }
    if (flushed.err) co_return fail(*flushed.err);
    if (sent == p.size()) co_return sent;
  }
}

Task<Result<void>> Stream::CloseWrite() {
  // Waits for a Write in progress, so the FIN is queued behind its data.
  auto hold = co_await write_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(ClosedPipe());
    // A repeated call succeeds without a second FIN, even if the first call gave up waiting for
    // its own.
    if (fin_sent_) co_return Result<void>{};
    fin_sent_ = true;
  }
  // The FIN stays queued whatever happens to this call: fin_sent_ is set.
  auto fin = session_->QueueFrame(cmdFIN, id_, {});
  if (!fin) co_return Fail(session_->Cause());
  auto flush = session_->Flush({fin}, nullptr, false);
  auto flushed = co_await std::move(flush);
  if (flushed.err) co_return Fail(*flushed.err);
  co_return Result<void>{};
}

void Stream::Close() {
  bool send_fin;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    send_fin = !fin_sent_;
    fin_sent_ = true;
  }
  // Wakes a Read or Write waiting on this stream, which then finds closed_ set.
  changed_.Notify();
  // Queued without waiting, behind the data frames queued earlier. fin_sent_ was read and set
  // under the lock, so Close and CloseWrite together queue a single FIN.
  if (send_fin) (void)session_->QueueFrame(cmdFIN, id_, {});
  session_->StreamClosed(id_);
}

netip::AddrPort Stream::LocalAddr() const { return session_->conn_->LocalAddr(); }
netip::AddrPort Stream::RemoteAddr() const { return session_->conn_->RemoteAddr(); }
std::string Stream::LocalAddrString() const { return session_->conn_->LocalAddrString(); }
std::string Stream::RemoteAddrString() const { return session_->conn_->RemoteAddrString(); }

Result<void> Stream::SetReadDeadline(net::Deadline d) {
  read_deadline_.Set(d);
  // Makes a waiting Read go round its loop and fetch the signal for the new deadline.
  changed_.Notify();
  return {};
}

Result<void> Stream::SetWriteDeadline(net::Deadline d) {
  write_deadline_.Set(d);
  // Does the same for a Write that is waiting for window.
  changed_.Notify();
  return {};
}

net::Executor Stream::GetExecutor() const { return session_->ex_; }

}  // namespace zarvo::smux
