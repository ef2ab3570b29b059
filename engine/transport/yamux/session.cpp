/*
 * Carries many streams over one connection with a receive loop, a send loop and an optional
 * keep-alive task. The receive loop cuts what it reads into frames and passes them to the
 * addressed stream's buffers, window or flags. Streams and the session put encoded frames on one
 * queue, which the send loop writes out in order. The session's lock guards the stream table, the
 * accept list and the queue, a stream's lock its buffers, windows and flags, and the two are not
 * held together. The first error, or Close, ends the session, wakes its streams and fails the
 * queued writes.
 */
#include "engine/transport/yamux/session.h"

#include <algorithm>
#include <cstring>

#include "engine/common/async/timeout.h"
#include "engine/common/async/wait.h"

namespace zarvo::yamux {

namespace {

// The send loop stops adding frames once a batch has reached this size, so the last one may take
// it past: four full data frames of 65548 bytes make 262192.
constexpr size_t kBatchBytes = 256 * 1024;
// The largest data frame sent; the window bounds it further.
constexpr size_t kMaxFrame = 64 * 1024;

const Error& ClosedPipe() { return net::deadline::ErrClosedPipe(); }

Header Hdr(uint8_t type, uint16_t flags, uint32_t sid, uint32_t length) {
  return Header{protoVersion, type, flags, sid, length};
}

}  // namespace

Config DefaultConfig() { return Config{}; }

Result<void> VerifyConfig(const Config& c) {
  if (c.AcceptBacklog <= 0) return Fail(Error("backlog must be positive"));
  if (c.EnableKeepAlive && c.KeepAliveInterval.count() <= 0)
    return Fail(Error("keep-alive interval must be positive"));
  // The peer may fill the initial window before it hears from this end, so with a smaller maximum
  // the decoder would refuse a legal frame.
  if (c.MaxStreamWindowSize < initialStreamWindow)
    return Fail(Error("MaxStreamWindowSize must be larger than 262144"));
  return {};
}

const Error& ErrSessionShutdown() {
  static const Error e("session shutdown");
  return e;
}
const Error& ErrStreamsExhausted() {
  static const Error e("streams exhausted");
  return e;
}
const Error& ErrDuplicateStream() {
  static const Error e("duplicate stream initiated");
  return e;
}
const Error& ErrRemoteGoAway() {
  static const Error e("remote end is not accepting connections");
  return e;
}
const Error& ErrConnectionReset() {
  static const Error e("connection reset");
  return e;
}
const Error& ErrKeepAliveTimeout() {
  static const Error e("keepalive timeout");
  return e;
}
const Error& ErrProtocolGoAway() {
  static const Error e("yamux protocol error");
  return e;
}

// The ends number their streams apart, the client 1, 3, 5 and the server 2, 4, 6, so both can open
// streams at once without a clash.
Session::Session(net::ConnPtr conn, Config config, bool client)
    : conn_(std::move(conn)),
      ex_(conn_->GetExecutor()),
      config_(config),
      next_id_(client ? 1 : 2),
      ended_(async::WithCancel(async::Context::Background())) {}

Session::~Session() { ended_.second(); }

Result<std::shared_ptr<Session>> Session::Start(net::ConnPtr conn, Config config, bool client) {
  if (!conn) return Fail(Error("nil conn"));
  if (auto v = VerifyConfig(config); !v) return Fail(v.error());
  auto s = std::make_shared<Session>(std::move(conn), config, client);
  // Both loops hold the session by shared pointer, so it lives on until it is ended, even if the
  // caller drops its own pointer. The keep-alive task gets a weak one.
  async::Spawn(s->ex_, RecvLoop(s));
  async::Spawn(s->ex_, SendLoop(s));
  if (config.EnableKeepAlive) async::Spawn(s->ex_, KeepAlive(s, s->ended_.first, config));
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
  return cause_ ? *cause_ : ErrSessionShutdown();
}

size_t Session::NumStreams() const {
  std::lock_guard lk(mu_);
  return cause_ ? 0 : streams_.size();
}

bool Session::RemoteGoAway() const {
  std::lock_guard lk(mu_);
  return remote_go_away_;
}

// Takes effect once: the first cause stays and later calls return at once. Requests still queued
// are failed here; a batch the send loop has already taken is settled by that loop.
void Session::EndWith(const Error& e) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lk(mu_);
    if (cause_) return;
    cause_ = e;
    for (auto& [id, st] : streams_) streams.push_back(st);
    streams_.clear();
    accepts_.clear();
    for (auto& r : sendq_) {
      r->done = true;
      r->err = e;
    }
    sendq_.clear();
  }
  // Done outside the lock, as SessionEnded takes the stream's own. cause_ is already set, so
  // whoever is woken below finds it and stops.
  for (auto& st : streams) st->SessionEnded();
  ended_.second(e);
  accept_ready_.Notify();
  send_ready_.Notify();
  sent_.Notify();
  conn_->Close();
}

void Session::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  EndWith(ErrSessionShutdown());
}

// Appends a frame without waiting for the write and returns null once the session has ended.
// Callers that must not wait, such as HandleFrame and Stream::Close, ignore the result.
std::shared_ptr<Session::SendReq> Session::QueueFrame(std::vector<uint8_t> bytes) {
  auto req = std::make_shared<SendReq>();
  req->bytes = std::move(bytes);
  {
    std::lock_guard lk(mu_);
    if (cause_) return nullptr;
    sendq_.push_back(req);
  }
  send_ready_.Notify();
  return req;
}

Task<Result<void>> Session::WriteFrame(std::vector<uint8_t> bytes, net::deadline::SignalPtr deadline) {
  std::vector<std::vector<uint8_t>> one;
  one.push_back(std::move(bytes));
  co_return co_await WriteFrames(std::move(one), std::move(deadline));
}

// The deadline ends only the wait: frames already queued stay in the queue and still go out.
Task<Result<void>> Session::WriteFrames(std::vector<std::vector<uint8_t>> frames,
                                        net::deadline::SignalPtr deadline) {
  // The writer takes frames in queue order: the last one done, all are.
  std::shared_ptr<SendReq> req;
  for (auto& f : frames) {
    req = QueueFrame(std::move(f));
    if (!req) co_return Fail(Cause());
  }
  if (!req) co_return Result<void>{};
  for (;;) {
    // Taken before the check, so that a Notify landing between the check and the wait is not
    // missed. The other waiting loops here do the same.
    uint64_t gen = sent_.Generation();
    {
      std::lock_guard lk(mu_);
      if (req->done) {
        if (req->err) co_return Fail(*req->err);
        co_return Result<void>{};
      }
    }
    if (deadline && deadline->Closed()) co_return Fail(errs::DeadlineExceeded());
    auto arm = deadline ? async::Either(sent_.After(gen), deadline->Closing()) : sent_.After(gen);
    if (!co_await async::WaitFor(std::move(arm))) co_return Fail(errs::Canceled());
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
      while (!s->sendq_.empty() && total < kBatchBytes) {
        total += s->sendq_.front()->bytes.size();
        batch.push_back(std::move(s->sendq_.front()));
        s->sendq_.pop_front();
      }
    }
    if (batch.empty()) {
      if (!co_await s->send_ready_.Wait(gen)) co_return;
      continue;
    }
    Result<size_t> r;
    if (batch.size() == 1) {
      r = co_await s->conn_->Write(batch[0]->bytes);
    } else {
      // Several frames go out as one write; joined keeps its capacity from round to round.
      joined.clear();
      for (auto& b : batch) joined.insert(joined.end(), b->bytes.begin(), b->bytes.end());
      r = co_await s->conn_->Write(joined);
    }
    {
      // The results are stored before sent_ is notified, so that woken writers see them. One
      // failed write fails the whole batch, and EndWith then fails what is still queued.
      std::lock_guard lk(s->mu_);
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

// The go-away has to be written before EndWith, which empties the queue and closes the connection.
// A peer that no longer reads can hold this up for one second at most.
Task<void> Session::ProtocolError(std::shared_ptr<Session> s, Error e) {
  auto bye = EncodeFrame(Hdr(typeGoAway, 0, 0, goAwayProtoErr));
  auto w = s->WriteFrame(std::move(bye));
  (void)co_await async::Timeout(std::chrono::seconds(1), std::move(w));
  s->EndWith(e);
}

Task<void> Session::RecvLoop(std::shared_ptr<Session> s) {
  // This limit is the largest window of any stream; what a stream has left of its own window is
  // checked in Push.
  FrameDecoder dec(s->config_.MaxStreamWindowSize);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    // One read may bring several frames, or only part of one, so all whole frames are handled
    // before reading on.
    for (;;) {
      auto f = dec.Next();
      if (!f) {
        co_await ProtocolError(s, f.error());
        co_return;
      }
      if (!*f) break;
      if (auto err = s->HandleFrame(std::move(**f))) {
        // The peer has reported the error itself, so no go-away is sent back.
        if (Is(*err, ErrProtocolGoAway())) {
          s->EndWith(*err);
        } else {
          co_await ProtocolError(s, *err);
        }
        co_return;
      }
    }
    auto n = co_await s->conn_->Read(buf);
    if (!n) {
      s->EndWith(n.error());
      co_return;
    }
    dec.Feed(std::span<const uint8_t>(buf).first(*n));
  }
}

// Returns an error when the session must end. Answers are queued and not awaited: if the receive
// loop waited for a blocked write, it could not take in the window updates that let streams go on.
std::optional<Error> Session::HandleFrame(Frame f) {
  const Header& h = f.hdr;
  switch (h.type) {
    case typePing: {
      if (h.flags & flagSYN) {
        (void)QueueFrame(EncodeFrame(Hdr(typePing, flagACK, 0, h.length)));
      } else if (h.flags & flagACK) {
        std::lock_guard lk(mu_);
        // The value must match: an answer to ping 6 leaves a wait for ping 7 in place.
        if (ping_wait_ && *ping_wait_ == h.length) ping_wait_.reset();
      }
      return std::nullopt;
    }
    case typeGoAway: {
      if (h.length == goAwayNormal) {
        std::lock_guard lk(mu_);
        // Only OpenStream fails from here on; streams already open continue, and the peer may
        // still open new ones.
        remote_go_away_ = true;
        return std::nullopt;
      }
      return ErrProtocolGoAway();
    }
    default:
      break;
  }
  // Data and window updates: the stream's flags first.
  std::shared_ptr<Stream> st;
  bool queued = false, refused = false;
  {
    std::lock_guard lk(mu_);
    // EndWith has already emptied the table, so a stream added now would not be told that the
    // session is over.
    if (cause_) return std::nullopt;
    auto it = streams_.find(h.streamID);
    if (h.flags & flagSYN) {
      if (it != streams_.end()) return ErrDuplicateStream();
      // Counts the streams waiting for AcceptStream, not all open ones.
      if (accepts_.size() >= static_cast<size_t>(config_.AcceptBacklog)) {
        refused = true;
      } else {
        st = std::make_shared<Stream>(shared_from_this(), h.streamID, true);
        streams_[h.streamID] = st;
        accepts_.push_back(st);
        queued = true;
      }
    } else if (it != streams_.end()) {
      st = it->second;
    }
  }
  if (refused) {
    // Backlog exceeded: the stream is reset at once.
    (void)QueueFrame(EncodeFrame(Hdr(typeWindowUpdate, flagRST, h.streamID, 0)));
    return std::nullopt;
  }
  if (queued) accept_ready_.Notify();
  // A frame for a stream this end has forgotten: its data is dropped.
  if (!st) return std::nullopt;
  if (h.type == typeWindowUpdate) {
    st->Grow(h.length);
  } else if (!f.data.empty()) {
    if (auto err = st->Push(std::move(f.data))) return err;
  }
  // Flags come after the data: a frame may carry both, and a reader that saw the FIN first would
  // report the end of the stream with its last bytes still to come.
  if (h.flags & (flagACK | flagFIN | flagRST)) st->Flags(h.flags);
  return std::nullopt;
}

// An id that is already gone is no error, since Close, Flags and EndWith can each have removed it.
void Session::StreamClosed(uint32_t sid) {
  std::lock_guard lk(mu_);
  streams_.erase(sid);
}

Task<void> Session::KeepAlive(std::weak_ptr<Session> w, async::Context ctx, Config cfg) {
  // A ping every interval; one not answered within the write time-out ends
  // the session.
  const auto answer = std::min<async::Clock::duration>(cfg.ConnectionWriteTimeout, cfg.KeepAliveInterval);
  for (;;) {
    // With an interval of 30 s and a write time-out of 10 s this sleeps 20 s, pings, then sleeps
    // 10 s, so pings stay 30 s apart. A time-out above the interval is cut down to it, and this
    // sleep is then zero.
    if (!co_await async::Sleep(ctx, cfg.KeepAliveInterval - answer)) co_return;
    {
      // Released at the end of this block, so that the sleeping task does not keep the session
      // alive.
      auto s = w.lock();
      if (!s) co_return;
      uint32_t id;
      {
        std::lock_guard lk(s->mu_);
        id = s->ping_id_++;
        s->ping_wait_ = id;
      }
      (void)s->QueueFrame(EncodeFrame(Hdr(typePing, flagSYN, 0, id)));
    }
    if (!co_await async::Sleep(ctx, answer)) co_return;
    auto s = w.lock();
    if (!s) co_return;
    bool answered;
    {
      std::lock_guard lk(s->mu_);
      answered = !s->ping_wait_;
    }
    if (!answered) {
      s->EndWith(ErrKeepAliveTimeout());
      co_return;
    }
  }
}

// Returns once the SYN is written, without waiting for the peer's ACK; a refusal shows up later as
// a reset stream.
Task<Result<std::shared_ptr<Stream>>> Session::OpenStream() {
  std::shared_ptr<Stream> st;
  uint32_t sid;
  {
    std::lock_guard lk(mu_);
    if (cause_) co_return Fail(*cause_);
    if (remote_go_away_) co_return Fail(ErrRemoteGoAway());
    sid = next_id_;
    // Stops before the addition can wrap: the client's last id is 4294967293, the server's
    // 4294967292.
    if (sid >= UINT32_MAX - 1) co_return Fail(ErrStreamsExhausted());
    next_id_ += 2;
    st = std::make_shared<Stream>(shared_from_this(), sid, false);
    // Entered before the SYN leaves, so that the peer's answer finds the stream.
    streams_[sid] = st;
  }
  std::vector<uint8_t> syn;
  {
    std::lock_guard lk(st->mu_);
    syn = EncodeFrame(Hdr(typeWindowUpdate, st->TakeFlags(), sid, 0));
  }
  auto w = WriteFrame(std::move(syn));
  auto r = co_await std::move(w);
  if (!r) {
    StreamClosed(sid);
    co_return Fail(r.error());
  }
  co_return st;
}

Task<Result<std::shared_ptr<Stream>>> Session::AcceptStream() {
  for (;;) {
    uint64_t gen = accept_ready_.Generation();
    std::shared_ptr<Stream> st;
    {
      std::lock_guard lk(mu_);
      if (cause_) co_return Fail(*cause_);
      if (!accepts_.empty()) {
        st = std::move(accepts_.front());
        accepts_.pop_front();
      }
    }
    if (st) {
      // The ACK, with whatever window the stream may grant by now.
      std::optional<std::vector<uint8_t>> ack;
      {
        std::lock_guard lk(st->mu_);
        // Forced, so the ACK goes out even when there is no window to grant; the increment is then
        // 0.
        ack = st->WindowUpdateLocked(true);
      }
      if (ack) {
        auto w = WriteFrame(std::move(*ack));
        if (auto r = co_await std::move(w); !r) co_return Fail(r.error());
      }
      co_return st;
    }
    if (!co_await accept_ready_.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

Stream::Stream(std::shared_ptr<Session> s, uint32_t id, bool incoming)
    : session_(std::move(s)), id_(id), pending_flags_(incoming ? flagACK : flagSYN) {}

// Hands out the pending SYN or ACK once: the first frame to ask carries it, later ones get 0. The
// caller holds mu_.
uint16_t Stream::TakeFlags() {
  uint16_t f = pending_flags_;
  pending_flags_ = 0;
  return f;
}

// Grants the peer what it may send beyond its present window, keeping window plus buffered bytes
// within the maximum. The caller holds mu_ and must send the returned frame, as the window has
// already been raised.
std::optional<std::vector<uint8_t>> Stream::WindowUpdateLocked(bool force) {
  const uint32_t max = session_->config_.MaxStreamWindowSize;
  const uint32_t room = max - static_cast<uint32_t>(std::min<size_t>(buffered_, max));
  const uint32_t delta = room > recv_window_ ? room - recv_window_ : 0;
  // Small grants are held back to save frames. With a maximum of 256 KiB and 100 KiB received and
  // read, delta is 100 KiB, below half, and nothing is sent; at 128 KiB the update goes out.
  if (delta < max / 2 && !(force && pending_flags_)) return std::nullopt;
  recv_window_ += delta;
  return EncodeFrame(Hdr(typeWindowUpdate, TakeFlags(), id_, delta));
}

std::optional<Error> Stream::Push(std::vector<uint8_t> data) {
  {
    std::lock_guard lk(mu_);
    // Checked before closed_, so overrunning the window is a protocol error even on a closed
    // stream.
    if (data.size() > recv_window_) return ErrRecvWindowExceeded();
    recv_window_ -= static_cast<uint32_t>(data.size());
    // A stream nobody reads any more drops what comes.
    if (closed_) return std::nullopt;
    buffered_ += data.size();
    buffers_.push_back(std::move(data));
  }
  changed_.Notify();
  return std::nullopt;
}

void Stream::Flags(uint16_t flags) {
  bool forget = false;
  {
    std::lock_guard lk(mu_);
    if (flags & flagFIN) fin_ = true;
    if (flags & flagRST) reset_ = true;
    // A reset forgets the stream at once, while a FIN needs both directions finished and the
    // stream closed here. Whoever holds the stream can still read what was buffered.
    forget = reset_ || (fin_ && fin_sent_ && closed_);
  }
  changed_.Notify();
  if (forget) session_->StreamClosed(id_);
}

void Stream::Grow(uint32_t delta) {
  {
    std::lock_guard lk(mu_);
    // Added in 64 bits and capped, because a wrapped sum would turn a huge window into a tiny one
    // and stall the writer.
    send_window_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(send_window_) + delta, UINT32_MAX));
  }
  changed_.Notify();
}

void Stream::SessionEnded() {
  {
    std::lock_guard lk(mu_);
    session_ended_ = true;
  }
  changed_.Notify();
}

// Gives out bytes from the front buffer only, so a read may return less than is waiting in all.
Task<Result<size_t>> Stream::Read(net::Bytes p) {
  if (p.empty()) co_return 0;
  for (;;) {
    uint64_t gen = changed_.Generation();
    auto sig = read_deadline_.Wait();
    size_t n = 0;
    std::optional<std::vector<uint8_t>> update;
    std::optional<Error> fail;
    bool sessionEnded = false;
    {
      std::lock_guard lk(mu_);
      // Buffered data comes before any end state or expired deadline, so bytes that arrived ahead
      // of a FIN, a reset or the session's end are still delivered.
      if (!buffers_.empty()) {
        auto& b = buffers_.front();
        // A 100-byte buffer read with room for 60 gives 60 and leaves head_off_ at 60; the next
        // read gives the other 40 and drops the buffer.
        n = std::min(p.size(), b.size() - head_off_);
        std::memcpy(p.data(), b.data() + head_off_, n);
        head_off_ += n;
        buffered_ -= n;
        if (head_off_ == b.size()) {
          buffers_.pop_front();
          head_off_ = 0;
        }
        // After a FIN or reset the peer sends no more data, so a larger window would be of no use
        // to it.
        if (!fin_ && !reset_) update = WindowUpdateLocked(false);
      } else if (closed_) {
        fail = ClosedPipe();
      } else if (reset_) {
        fail = ErrConnectionReset();
      } else if (fin_) {
        fail = errs::EOF_();
      } else if (session_ended_) {
        sessionEnded = true;
      }
    }
    // Cause takes the session's lock, so it is called only after the stream's lock is released.
    if (sessionEnded) fail = session_->Cause();
    if (fail) co_return Fail(*fail);
    if (n > 0) {
      if (update) (void)session_->QueueFrame(std::move(*update));
      co_return n;
    }
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    auto arm = async::Either(changed_.After(gen), sig->Closing());
    if (!co_await async::WaitFor(std::move(arm))) co_return Fail(errs::Canceled());
  }
}

Task<Result<size_t>> Stream::Write(net::ConstBytes p) {
  if (p.empty()) co_return 0;
  // Held for the whole call, so that the pieces of two concurrent writes do not mix while one of
  // them waits for window.
  auto hold = co_await write_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  size_t sent = 0;
  while (sent < p.size()) {
    uint64_t gen = changed_.Generation();
    auto sig = write_deadline_.Wait();
    size_t allow = 0;
    uint16_t flags = 0;
    std::optional<Error> fail;
    bool sessionEnded = false;
    {
      std::lock_guard lk(mu_);
      if (closed_ || fin_sent_) {
        fail = ClosedPipe();
      } else if (reset_) {
        fail = ErrConnectionReset();
      } else if (session_ended_) {
        sessionEnded = true;
      } else if (send_window_ > 0) {
        allow = std::min(static_cast<size_t>(send_window_), p.size() - sent);
        // Reserved under the lock before sending, so the same window is not spent twice.
        send_window_ -= static_cast<uint32_t>(allow);
        flags = TakeFlags();
      }
    }
    if (sessionEnded) fail = session_->Cause();
    if (fail) co_return Fail(*fail);
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    if (allow == 0) {
      auto arm = async::Either(changed_.After(gen), sig->Closing());
      if (!co_await async::WaitFor(std::move(arm))) co_return Fail(errs::Canceled());
      continue;
    }
    // Every frame the window allows is queued at once and awaited once:
    // the writer joins them into one carrier write.
    std::vector<std::vector<uint8_t>> frames;
    // An allowance of 150 KiB becomes frames of 64, 64 and 22 KiB, and only the first carries the
    // flags. EncodeFrame copies the payload, so frames still queued after a deadline do not point
    // into the caller's buffer.
    for (size_t at = sent; at < sent + allow; at += kMaxFrame) {
      const size_t n = std::min(kMaxFrame, sent + allow - at);
      frames.push_back(EncodeFrame(Hdr(typeData, at == sent ? flags : 0, id_, 0), p.subspan(at, n)));
    }
    auto r = co_await session_->WriteFrames(std::move(frames), sig);
    if (!r) co_return Fail(r.error());
    sent += allow;
  }
  co_return sent;
}

// Waits for write_mu_, so the FIN is queued behind a Write already under way. Calling it again, or
// after a reset, succeeds and sends nothing.
Task<Result<void>> Stream::CloseWrite() {
  auto hold = co_await write_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  std::vector<uint8_t> fin;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(ClosedPipe());
    if (fin_sent_ || reset_) co_return Result<void>{};
    fin_sent_ = true;
    fin = EncodeFrame(Hdr(typeWindowUpdate, static_cast<uint16_t>(TakeFlags() | flagFIN), id_, 0));
  }
  auto w = session_->WriteFrame(std::move(fin));
  co_return co_await std::move(w);
}

// Does not wait: the FIN is queued and the stream leaves the table at once, so frames that still
// arrive for it are dropped. A second call does nothing.
void Stream::Close() {
  std::optional<std::vector<uint8_t>> fin;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (!fin_sent_ && !reset_) {
      fin_sent_ = true;
      fin = EncodeFrame(Hdr(typeWindowUpdate, static_cast<uint16_t>(TakeFlags() | flagFIN), id_, 0));
    }
    buffers_.clear();
    head_off_ = 0;
    buffered_ = 0;
  }
  // Wakes a blocked Read or Write, which then finds closed_ and fails.
  changed_.Notify();
  if (fin) (void)session_->QueueFrame(std::move(*fin));
  session_->StreamClosed(id_);
}

netip::AddrPort Stream::LocalAddr() const { return session_->conn_->LocalAddr(); }
netip::AddrPort Stream::RemoteAddr() const { return session_->conn_->RemoteAddr(); }
std::string Stream::LocalAddrString() const { return session_->conn_->LocalAddrString(); }
std::string Stream::RemoteAddrString() const { return session_->conn_->RemoteAddrString(); }

Result<void> Stream::SetReadDeadline(net::Deadline d) {
  read_deadline_.Set(d);
  // A waiting Read still holds the old deadline's signal; waking it makes it go round and fetch
  // the new one.
  changed_.Notify();
  return {};
}

Result<void> Stream::SetWriteDeadline(net::Deadline d) {
  write_deadline_.Set(d);
  // Likewise for a Write that is waiting for window.
  changed_.Notify();
  return {};
}

net::Executor Stream::GetExecutor() const { return session_->ex_; }

}  // namespace zarvo::yamux
