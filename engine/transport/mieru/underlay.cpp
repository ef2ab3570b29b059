#include "engine/transport/mieru/underlay.h"

#include <cstring>

#include "engine/common/async/runtime.h"
#include "lib/crypto/random.h"

namespace zarvo::mieru {

namespace {

const Error& ClosedPipe() { return ErrClosedPipe(); }

// Segments written in one go at most.
constexpr size_t kBatchBytes = 256 << 10;

}  // namespace

uint32_t RandomSessionID() {
  uint8_t b[4];
  (void)crypto::RandomFill(b);
  uint32_t v = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
               static_cast<uint32_t>(b[2]) << 8 | b[3];
  return v == 0 ? 1 : v;
}

size_t RandomPadding(int32_t max) {
  if (max <= 0) return 0;
  uint8_t b[1];
  (void)crypto::RandomFill(b);
  return b[0] % (static_cast<size_t>(max) + 1);
}

const Error& ErrClosedPipe() {
  static const Error e("io: read/write on closed pipe");
  return e;
}

const Error& ErrRetired() {
  static const Error e("mieru: underlay is retired");
  return e;
}

Underlay::Underlay(net::ConnPtr c, ConstBytes key, UnderlayOptions o)
    : conn_(std::move(c)),
      ex_(conn_->GetExecutor()),
      opt_(std::move(o)),
      ended_(async::WithCancel(async::Context::Background())) {
  std::copy_n(key.begin(), std::min(key.size(), key_.size()), key_.begin());
  if (!opt_.nowSeconds) opt_.nowSeconds = [] { return static_cast<int64_t>(std::time(nullptr)); };
}

Underlay::~Underlay() { ended_.second(errs::Canceled()); }

std::shared_ptr<Underlay> Underlay::NewClient(net::ConnPtr c, ConstBytes key, ConstBytes nonce,
                                              UnderlayOptions o) {
  o.client = true;
  auto u = std::make_shared<Underlay>(std::move(c), key, std::move(o));
  u->send_ = std::make_unique<Cipher>(key, nonce);
  u->firstNonce_.assign(nonce.begin(), nonce.end());
  // The server's replies run under the nonce it sends first.
  u->Start(nullptr);
  return u;
}

std::shared_ptr<Underlay> Underlay::NewServer(net::ConnPtr c, ConstBytes key,
                                              std::unique_ptr<SegmentReader> reader, UnderlayOptions o) {
  o.client = false;
  o.retireWhenIdle = false;
  auto u = std::make_shared<Underlay>(std::move(c), key, std::move(o));
  const auto nonce = NewNonce(u->opt_.pattern, u->opt_.user);
  u->send_ = std::make_unique<Cipher>(key, nonce);
  u->firstNonce_.assign(nonce.begin(), nonce.end());
  u->Start(std::move(reader));
  return u;
}

void Underlay::Start(std::unique_ptr<SegmentReader> reader) {
  auto self = shared_from_this();
  async::Spawn(ex_, ReadLoop(self, std::move(reader)));
  async::Spawn(ex_, WriteLoop(self));
}

Metadata Underlay::NewMetadata(ProtocolType t, uint32_t sid) const {
  Metadata md;
  md.type = t;
  md.sessionID = sid;
  md.timestamp = static_cast<uint32_t>(opt_.nowSeconds() / 60);
  return md;
}

Error Underlay::Cause() const {
  std::lock_guard lk(mu_);
  return cause_ ? *cause_ : ClosedPipe();
}

size_t Underlay::NumSessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

bool Underlay::HasRoom(size_t max) const {
  std::lock_guard lk(mu_);
  return !cause_ && !retired_ && sessions_.size() < max;
}

void Underlay::EndWith(const Error& e) {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(mu_);
    if (cause_) return;
    cause_ = e;
    for (auto& [id, s] : sessions_) all.push_back(s);
    for (auto& [s, p] : accepts_) all.push_back(s);
    sessions_.clear();
    accepts_.clear();
    for (auto& r : sendq_) {
      r->done = true;
      r->err = e;
    }
    sendq_.clear();
  }
  ended_.second(e);
  conn_->Close();
  for (auto& s : all) s->UnderlayEnded();
  acceptReady_.Notify();
  sendReady_.Notify();
  sent_.Notify();
}

void Underlay::Close() { EndWith(ClosedPipe()); }

std::shared_ptr<Underlay::SendReq> Underlay::Queue(Metadata md, std::vector<uint8_t> payload) {
  auto r = std::make_shared<SendReq>();
  r->md = md;
  r->payload = std::move(payload);
  {
    std::lock_guard lk(mu_);
    if (cause_) return nullptr;
    sendq_.push_back(r);
  }
  sendReady_.Notify();
  return r;
}

Task<Result<void>> Underlay::Send(Metadata md, std::vector<uint8_t> payload,
                                  net::deadline::SignalPtr deadline) {
  auto req = Queue(md, std::move(payload));
  if (!req) co_return Fail(Cause());
  for (;;) {
    const uint64_t gen = sent_.Generation();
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

Result<SessionPtr> Underlay::OpenSession(std::vector<uint8_t> payload) {
  SessionPtr s;
  {
    std::lock_guard lk(mu_);
    if (cause_) return Fail(*cause_);
    if (retired_) return Fail(ErrRetired());
    uint32_t id = RandomSessionID();
    while (sessions_.contains(id)) id = RandomSessionID();
    s = std::make_shared<Session>(shared_from_this(), id);
    sessions_[id] = s;
    everOpened_ = true;
  }
  if (!Queue(NewMetadata(ProtocolType::kOpenSessionRequest, s->ID()), std::move(payload)))
    return Fail(Cause());
  return s;
}

Task<Result<std::pair<SessionPtr, std::vector<uint8_t>>>> Underlay::AcceptSession() {
  for (;;) {
    const uint64_t gen = acceptReady_.Generation();
    {
      std::lock_guard lk(mu_);
      if (!accepts_.empty()) {
        auto out = std::move(accepts_.front());
        accepts_.pop_front();
        co_return out;
      }
      if (cause_) co_return Fail(*cause_);
    }
    if (!co_await acceptReady_.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

void Underlay::Forget(uint32_t id) {
  bool retire = false;
  {
    std::lock_guard lk(mu_);
    sessions_.erase(id);
    if (opt_.client && opt_.retireWhenIdle && everOpened_ && sessions_.empty() && !retired_ && !cause_) {
      retired_ = true;
      retire = true;
    }
  }
  if (opt_.idle.count() > 0 && NumSessions() == 0)
    (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + opt_.idle);
  // The write loop ends the connection once this is out.
  if (retire) Queue(NewMetadata(ProtocolType::kCloseConnRequest, 0), {});
}

Result<void> Underlay::HandleSegment(Segment seg, SessionPtr* backpressure) {
  const Metadata& md = seg.md;
  const bool fromClient = !opt_.client;
  SessionPtr s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(md.sessionID);
    if (it != sessions_.end()) s = it->second;
  }
  switch (md.type) {
    case ProtocolType::kCloseConnRequest:
      // Answered, then the connection ends.
      Queue(NewMetadata(ProtocolType::kCloseConnResponse, 0), {});
      return {};
    case ProtocolType::kCloseConnResponse:
      return Fail(errs::EOF_());
    case ProtocolType::kOpenSessionRequest: {
      if (!fromClient) return Fail(Error("mieru: open request from the server"));
      if (s) return {};  // a repeated request changes nothing
      s = std::make_shared<Session>(shared_from_this(), md.sessionID);
      s->SetEstablished();
      {
        std::lock_guard lk(mu_);
        if (cause_) return Fail(*cause_);
        sessions_[md.sessionID] = s;
        accepts_.emplace_back(s, std::move(seg.payload));
      }
      acceptReady_.Notify();
      Queue(NewMetadata(ProtocolType::kOpenSessionResponse, md.sessionID), {});
      return {};
    }
    case ProtocolType::kOpenSessionResponse:
      if (s) s->SetEstablished();
      return {};
    case ProtocolType::kCloseSessionRequest:
    case ProtocolType::kCloseSessionResponse:
      if (s) {
        s->PeerClosed();
        if (s->Finished()) Forget(s->ID());
      }
      return {};
    case ProtocolType::kDataClientToServer:
    case ProtocolType::kDataServerToClient: {
      const bool right = (md.type == ProtocolType::kDataClientToServer) == fromClient;
      if (!right) return Fail(Error("mieru: data in the wrong direction"));
      if (s && !seg.payload.empty()) {
        s->Push(std::move(seg.payload), md.seq);
        if (s->Buffered() >= kSessionBuffer) *backpressure = s;
      }
      return {};
    }
    default:
      // Acknowledgements matter only where the carriage is unreliable.
      return {};
  }
}

Task<void> Underlay::ReadLoop(std::shared_ptr<Underlay> u, std::unique_ptr<SegmentReader> reader) {
  std::vector<uint8_t> buf(64 << 10);
  if (!reader) {
    // The peer's nonce comes in front of its first segment.
    size_t got = 0;
    while (got < kNonceSize) {
      const net::Bytes rest(buf.data() + got, kNonceSize - got);
      auto n = co_await u->conn_->Read(rest);
      if (!n) {
        u->EndWith(n.error());
        co_return;
      }
      got += *n;
    }
    reader = std::make_unique<SegmentReader>(
        std::make_unique<Cipher>(u->key_, ConstBytes(buf.data(), kNonceSize)));
  }
  for (;;) {
    for (;;) {
      auto seg = reader->Next();
      if (!seg) {
        u->EndWith(seg.error());
        co_return;
      }
      if (!*seg) break;
      SessionPtr slow;
      if (auto r = u->HandleSegment(std::move(**seg), &slow); !r) {
        u->EndWith(r.error());
        co_return;
      }
      while (slow) {
        const uint64_t gen = slow->changed_.Generation();
        if (slow->Buffered() < kSessionBuffer || slow->Finished() || u->IsEnded()) break;
        if (!co_await slow->changed_.Wait(gen)) co_return;
      }
    }
    if (u->opt_.idle.count() > 0) {
      const bool empty = u->NumSessions() == 0;
      (void)u->conn_->SetReadDeadline(empty ? net::Deadline(std::chrono::steady_clock::now() + u->opt_.idle)
                                            : std::nullopt);
    }
    auto n = co_await u->conn_->Read(buf);
    if (!n) {
      // The peer is done sending: what is queued still goes out, then the
      // connection ends.
      if (Is(n.error(), errs::EOF_()) && u->Queue(u->NewMetadata(ProtocolType::kCloseConnResponse, 0), {}))
        co_return;
      u->EndWith(n.error());
      co_return;
    }
    reader->Feed(ConstBytes(buf.data(), *n));
  }
}

Task<void> Underlay::WriteLoop(std::shared_ptr<Underlay> u) {
  std::vector<uint8_t> out;
  for (;;) {
    const uint64_t gen = u->sendReady_.Generation();
    std::vector<std::shared_ptr<SendReq>> batch;
    size_t total = 0;
    {
      std::lock_guard lk(u->mu_);
      if (u->cause_) co_return;
      while (!u->sendq_.empty() && total < kBatchBytes) {
        total += u->sendq_.front()->payload.size();
        batch.push_back(std::move(u->sendq_.front()));
        u->sendq_.pop_front();
      }
    }
    if (batch.empty()) {
      if (!co_await u->sendReady_.Wait(gen)) co_return;
      continue;
    }
    out.clear();
    if (!u->firstNonce_.empty()) {
      out = std::move(u->firstNonce_);
      u->firstNonce_.clear();
    }
    bool closing = false;
    for (auto& r : batch) {
      const bool data = IsDataType(r->md.type);
      const size_t prefix = data ? RandomPadding(u->opt_.pattern.padding.maxMiddle) : 0;
      const size_t suffix = RandomPadding(u->opt_.pattern.padding.maxEnd);
      auto seg = SealSegment(*u->send_, r->md, r->payload, prefix, suffix);
      out.insert(out.end(), seg.begin(), seg.end());
      closing |=
          r->md.type == ProtocolType::kCloseConnRequest || r->md.type == ProtocolType::kCloseConnResponse;
    }
    auto w = co_await u->conn_->Write(out);
    {
      std::lock_guard lk(u->mu_);
      for (auto& r : batch) {
        r->done = true;
        if (!w) r->err = w.error();
      }
    }
    u->sent_.Notify();
    if (!w || closing) {
      u->EndWith(w ? ClosedPipe() : w.error());
      co_return;
    }
  }
}

size_t ReadQueue::Take(std::span<uint8_t> p) {
  if (bufs_.empty()) return 0;
  auto& b = bufs_.front();
  const size_t n = std::min(p.size(), b.size() - head_);
  std::memcpy(p.data(), b.data() + head_, n);
  head_ += n;
  size_ -= n;
  if (head_ == b.size()) {
    bufs_.pop_front();
    head_ = 0;
  }
  return n;
}

// ---- Session ----

Session::Session(std::shared_ptr<Underlay> u, uint32_t id) : u_(std::move(u)), id_(id) {}

void Session::Push(std::vector<uint8_t> data, uint32_t seq) {
  {
    std::lock_guard lk(mu_);
    recvSeq_ = seq + 1;
    if (closed_) return;
    bufs_.Push(std::move(data));
  }
  changed_.Notify();
}

void Session::PeerClosed() {
  {
    std::lock_guard lk(mu_);
    peerFin_ = true;
  }
  changed_.Notify();
}

void Session::SetEstablished() {
  {
    std::lock_guard lk(mu_);
    established_ = true;
  }
  changed_.Notify();
}

void Session::UnderlayEnded() {
  {
    std::lock_guard lk(mu_);
    underlayEnded_ = true;
  }
  changed_.Notify();
}

bool Session::Established() const {
  std::lock_guard lk(mu_);
  return established_;
}

size_t Session::Buffered() const {
  std::lock_guard lk(mu_);
  return closed_ ? 0 : bufs_.Size();
}

bool Session::Finished() const {
  std::lock_guard lk(mu_);
  return peerFin_ && (finSent_ || closed_);
}

Task<Result<size_t>> Session::Read(net::Bytes p) {
  if (p.empty()) co_return 0;
  for (;;) {
    const uint64_t gen = changed_.Generation();
    auto sig = readDeadline_.Wait();
    size_t n = 0;
    std::optional<Error> fail;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        fail = errs::Closed();
      } else if (!bufs_.Empty()) {
        n = bufs_.Take(p);
      } else if (peerFin_) {
        fail = errs::EOF_();
      } else if (underlayEnded_) {
        fail = u_->Cause();
        if (Is(*fail, errs::EOF_())) fail = errs::UnexpectedEOF();
      }
    }
    if (fail) co_return Fail(*fail);
    if (n > 0) {
      changed_.Notify();  // the reader task may wait for room
      co_return n;
    }
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    auto arm = async::Either(changed_.After(gen), sig->Closing());
    if (!co_await async::WaitFor(std::move(arm))) co_return Fail(errs::Canceled());
  }
}

Task<Result<size_t>> Session::Write(net::ConstBytes p) {
  if (p.empty()) co_return 0;
  size_t done = 0;
  while (done < p.size()) {
    Metadata md;
    {
      std::lock_guard lk(mu_);
      if (closed_ || finSent_) co_return Fail(errs::Closed());
      if (underlayEnded_) co_return Fail(u_->Cause());
      md = u_->NewMetadata(
          u_->opt_.client ? ProtocolType::kDataClientToServer : ProtocolType::kDataServerToClient, id_);
      md.seq = sendSeq_++;
      md.unAckSeq = recvSeq_;
      md.window = static_cast<uint16_t>(
          std::min<size_t>((kSessionBuffer - std::min(bufs_.Size(), kSessionBuffer)) / 1024, 0xffff));
    }
    const size_t n = std::min(p.size() - done, kMaxDataPayload);
    std::vector<uint8_t> chunk(p.begin() + static_cast<std::ptrdiff_t>(done),
                               p.begin() + static_cast<std::ptrdiff_t>(done + n));
    auto send = u_->Send(md, std::move(chunk), writeDeadline_.Wait());
    auto r = co_await std::move(send);
    if (!r) co_return Fail(r.error());
    done += n;
  }
  co_return done;
}

Task<Result<void>> Session::SendClose() {
  ProtocolType t;
  {
    std::lock_guard lk(mu_);
    if (finSent_) co_return Result<void>{};
    finSent_ = true;
    t = peerFin_ ? ProtocolType::kCloseSessionResponse : ProtocolType::kCloseSessionRequest;
  }
  auto q = u_->Queue(u_->NewMetadata(t, id_), {});
  if (Finished()) u_->Forget(id_);
  if (!q) co_return Fail(u_->Cause());
  co_return Result<void>{};
}

Task<Result<void>> Session::CloseWrite() { return SendClose(); }

void Session::Close() {
  bool sendFin = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    bufs_.Clear();
    sendFin = !finSent_;
    finSent_ = true;
  }
  changed_.Notify();
  if (sendFin) {
    const bool peerDone = [&] {
      std::lock_guard lk(mu_);
      return peerFin_;
    }();
    u_->Queue(u_->NewMetadata(
                  peerDone ? ProtocolType::kCloseSessionResponse : ProtocolType::kCloseSessionRequest, id_),
              {});
  }
  if (Finished()) u_->Forget(id_);
}

netip::AddrPort Session::LocalAddr() const { return u_->conn()->LocalAddr(); }
netip::AddrPort Session::RemoteAddr() const { return u_->conn()->RemoteAddr(); }
std::string Session::LocalAddrString() const { return u_->conn()->LocalAddrString(); }
std::string Session::RemoteAddrString() const { return u_->conn()->RemoteAddrString(); }
Result<void> Session::SetReadDeadline(net::Deadline d) {
  readDeadline_.Set(d);
  return {};
}
Result<void> Session::SetWriteDeadline(net::Deadline d) {
  writeDeadline_.Set(d);
  return {};
}
net::Executor Session::GetExecutor() const { return u_->conn()->GetExecutor(); }

}  // namespace zarvo::mieru
