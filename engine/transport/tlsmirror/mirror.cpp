#include "engine/transport/tlsmirror/mirror.h"

#include <cstring>

#include "engine/common/async/timeout.h"

namespace zarvo::tlsmirror {

namespace {

constexpr size_t kCaptureBuffer = 65536;

bool HasZeroExplicitNonce(const Record& r) {
  if (r.fragment.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    if (r.fragment[i] != 0) return false;
  }
  return true;
}

}  // namespace

struct MirrorConn::Capture {
  Record record;
  std::vector<uint8_t> raw;  // the part of the record not forwarded yet
  std::shared_ptr<ByteReader> reader;
};

MirrorConn::MirrorConn(Context ctx, async::CancelFunc cancel, net::ConnPtr c, net::ConnPtr s,
                       const Config& cfg)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      clientConn_(std::move(c)),
      serverConn_(std::move(s)),
      explicitSuites_(cfg.ExplicitNonceCipherSuites.begin(), cfg.ExplicitNonceCipherSuites.end()) {}

MirrorConn::~MirrorConn() { cancel_(); }

std::shared_ptr<MirrorConn> MirrorConn::New(Context parent, net::ConnPtr clientConn, net::ConnPtr serverConn,
                                            const Config& cfg) {
  auto [ctx, cancel] = async::WithCancel(parent);
  return std::shared_ptr<MirrorConn>(
      new MirrorConn(std::move(ctx), std::move(cancel), std::move(clientConn), std::move(serverConn), cfg));
}

void MirrorConn::Start() {
  if (started_.exchange(true)) return;
  auto ex = clientConn_->GetExecutor();
  auto self = shared_from_this();
  async::Spawn(ex, Closer(self));
  async::Spawn(ex, Worker(self, true));
  async::Spawn(ex, Worker(self, false));
}

Result<std::pair<Random32, Random32>> MirrorConn::HandshakeRandom() const {
  static const Error notReady("tlsmirror: handshake random is not ready");
  std::shared_lock lk(randomMu_);
  if (!clientRandomReady_ || !serverRandomReady_) return Fail(notReady);
  return std::make_pair(clientRandom_, serverRandom_);
}

Task<size_t> MirrorConn::ExplicitNonceOverhead() {
  auto w = co_await WaitEvent(&explicitReady_, RelayStops());
  if (!w) co_return size_t{0};
  std::shared_lock lk(randomMu_);
  co_return tls12Explicit_ ? size_t{8} : size_t{0};
}

Task<Result<void>> MirrorConn::Insert(bool c2s, Record rec, Stops stops) {
  stops.Ctx(ctx_);
  WriteTask t;
  t.rec = std::move(rec);
  co_return co_await Push(c2s ? &c2sInsert_ : &s2cInsert_, std::move(t), std::move(stops));
}

void MirrorConn::FillExplicitNonce(Record& r, bool c2s) {
  if (!r.inserted || r.fragment.size() < 8) return;
  if (r.recordType != kTypeAlert && r.recordType != kTypeApplicationData) return;
  if (!explicitReady_.Fired()) return;
  {
    std::shared_lock lk(randomMu_);
    if (!tls12Explicit_) return;
  }
  auto& n = c2s ? c2sExplicitNonce_ : s2cExplicitNonce_;
  for (size_t i = 8; i-- > 0;) {
    if (++n[i] != 0) break;
  }
  std::memcpy(r.fragment.data(), n.data(), 8);
}

void MirrorConn::CloseAfterQueued(bool c2s) {
  WriteTask t;
  t.end = true;
  auto* q = c2s ? &c2sInsert_ : &s2cInsert_;
  if (ctx_.Done() || !q->TryPush(t)) {
    cancel_();
    return;
  }
  // A peer that stops reading does not keep the carrier for long.
  async::Spawn(clientConn_->GetExecutor(), CloseLater(shared_from_this()));
}

void MirrorConn::WriteFailed() {
  // A failed write says the connection behind it is gone, not that what its
  // peer sent before is: that may still wait unread, and closing now would
  // throw it away. The other direction reads from this connection, so it
  // meets the end right after those bytes and ends the relay then; this
  // direction only stops, within kCloseFlushLimit.
  async::Spawn(clientConn_->GetExecutor(), CloseLater(shared_from_this()));
}

Task<void> MirrorConn::CloseLater(std::shared_ptr<MirrorConn> self) {
  co_await async::Sleep(self->ctx_, kCloseFlushLimit);
  self->cancel_();
}

Task<void> MirrorConn::Closer(std::shared_ptr<MirrorConn> self) {
  co_await self->ctx_.Wait();
  if (self->onClose) self->onClose();
  self->clientConn_->Close();
  self->serverConn_->Close();
  self->owner.reset();
}

Task<std::optional<MirrorConn::Capture>> MirrorConn::CaptureFirst(std::shared_ptr<MirrorConn> self,
                                                                  net::ConnPtr src, net::ConnPtr dst) {
  std::vector<uint8_t> buf(kCaptureBuffer);
  size_t held = 0, forwarded = 0;
  while (!self->ctx_.Done()) {
    auto n = co_await src->Read(net::Bytes(buf.data() + held, buf.size() - held));
    if (!n) {
      self->cancel_();
      co_return std::nullopt;
    }
    held += *n;
    auto peek = PeekFirstHandshakeRecord(net::ConstBytes(buf.data(), held));
    if (auto* p = std::get_if<Peeked>(&peek)) {
      Capture c;
      c.record = std::move(p->record);
      c.raw.assign(buf.begin() + forwarded, buf.begin() + p->total);
      c.reader =
          std::make_shared<ByteReader>(std::vector<uint8_t>(buf.begin() + p->total, buf.begin() + held), src);
      co_return c;
    }
    std::vector<uint8_t> pending(buf.begin() + forwarded, buf.begin() + held);
    if (std::holds_alternative<Error>(peek)) {
      auto w = co_await WriteRaw(dst, std::move(pending));
      if (w) {
        auto rest = std::make_shared<ByteReader>(std::vector<uint8_t>{}, src);
        co_await CopyFlush(dst, std::move(rest));
      }
      self->cancel_();
      co_return std::nullopt;
    }
    auto w = co_await WriteRaw(dst, std::move(pending));
    if (!w) {
      self->cancel_();
      co_return std::nullopt;
    }
    forwarded = held;
  }
  co_return std::nullopt;
}

Task<void> MirrorConn::FallbackDirect(std::shared_ptr<MirrorConn> self, net::ConnPtr dst,
                                      std::vector<uint8_t> raw, std::shared_ptr<ByteReader> rest) {
  auto w = co_await WriteRaw(dst, std::move(raw));
  if (w) co_await CopyFlush(dst, std::move(rest));
  self->cancel_();
}

Task<void> MirrorConn::FallbackQueued(std::shared_ptr<MirrorConn> self, bool c2s, std::optional<Record> rec,
                                      std::vector<uint8_t> raw, std::shared_ptr<ByteReader> rest) {
  WriteTask t;
  t.rec = std::move(rec);
  t.raw = std::move(raw);
  t.fallback = std::move(rest);
  auto* q = c2s ? &self->c2sInsert_ : &self->s2cInsert_;
  co_await Push(q, std::move(t), self->RelayStops());
}

Task<void> MirrorConn::Worker(std::shared_ptr<MirrorConn> self, bool c2s) {
  net::ConnPtr src = c2s ? self->clientConn_ : self->serverConn_;
  net::ConnPtr dst = c2s ? self->serverConn_ : self->clientConn_;
  auto cap = co_await CaptureFirst(self, src, dst);
  if (!cap) co_return;

  if (c2s) {
    auto random = ParseClientRandom(cap->record);
    if (!random) {
      co_await FallbackDirect(self, dst, std::move(cap->raw), cap->reader);
      co_return;
    }
    std::unique_lock lk(self->randomMu_);
    self->clientRandom_ = *random;
    self->clientRandomReady_ = true;
  } else {
    auto hello = ParseServerHello(cap->record);
    if (!hello) {
      co_await FallbackDirect(self, dst, std::move(cap->raw), cap->reader);
      co_return;
    }
    {
      std::unique_lock lk(self->randomMu_);
      self->serverRandom_ = hello->random;
      self->serverRandomReady_ = true;
      self->tls12Explicit_ = self->explicitSuites_.count(hello->cipherSuite) > 0;
    }
    self->explicitReady_.Fire();
    if (self->onS2CMessage) {
      auto r = co_await self->onS2CMessage(&cap->record);
      if (!r) {
        co_await FallbackDirect(self, dst, std::move(cap->raw), cap->reader);
        co_return;
      }
    }
  }
  auto w = co_await WriteRaw(dst, std::move(cap->raw));
  if (!w) {
    self->cancel_();
    co_return;
  }
  async::Spawn(src == self->clientConn_ ? self->clientConn_->GetExecutor() : self->clientConn_->GetExecutor(),
               RecordWriter(self, c2s));

  const MessageHook& hook = c2s ? self->onC2SMessage : self->onS2CMessage;
  Event& ready = c2s ? self->c2sReady_ : self->s2cReady_;
  auto* queue = c2s ? &self->c2sInsert_ : &self->s2cInsert_;
  bool expectZeroNonce = false;
  const std::vector<uint8_t> noRaw;
  for (;;) {
    if (self->ctx_.Done()) co_return;
    ReadResult rr = co_await ReadRecord(cap->reader);
    if (rr.error) {
      co_await FallbackQueued(self, c2s, std::nullopt, std::move(rr.raw), cap->reader);
      co_return;
    }
    Record rec = std::move(*rr.record);
    if (expectZeroNonce && rec.recordType == kTypeHandshake && !HasZeroExplicitNonce(rec)) {
      co_await FallbackQueued(self, c2s, std::move(rec), noRaw, cap->reader);
      co_return;
    }
    if (c2s && rec.recordType == kTypeChangeCipherSpec && !self->explicitReady_.Fired()) {
      co_await FallbackQueued(self, c2s, std::move(rec), noRaw, cap->reader);
      co_return;
    }
    if (hook) {
      auto consumed = co_await hook(&rec);
      if (!consumed) {
        co_await FallbackQueued(self, c2s, std::move(rec), noRaw, cap->reader);
        co_return;
      }
      if (*consumed) continue;
    }
    const uint8_t type = rec.recordType;
    WriteTask t;
    t.rec = std::move(rec);
    auto q = co_await Push(queue, std::move(t), self->RelayStops());
    if (!q) {
      self->cancel_();
      co_return;
    }
    bool explicitSuite = false;
    {
      std::shared_lock lk(self->randomMu_);
      explicitSuite = self->tls12Explicit_;
    }
    if (type == kTypeChangeCipherSpec && explicitSuite) {
      expectZeroNonce = true;
      continue;
    }
    if (type == kTypeApplicationData || (type == kTypeHandshake && expectZeroNonce)) ready.Fire();
    expectZeroNonce = false;
  }
}

Task<void> MirrorConn::RecordWriter(std::shared_ptr<MirrorConn> self, bool c2s) {
  net::ConnPtr dst = c2s ? self->serverConn_ : self->clientConn_;
  const TxHook& hook = c2s ? self->onC2SMessageTx : self->onS2CMessageTx;
  auto* queue = c2s ? &self->c2sInsert_ : &self->s2cInsert_;
  for (;;) {
    auto t = co_await Pop(queue, self->RelayStops());
    if (!t) co_return;
    if (t->rec) {
      Record& r = *t->rec;
      self->FillExplicitNonce(r, c2s);
      bool drop = false;
      if (hook) {
        auto h = hook(r);
        if (!h) {
          self->cancel_();
          co_return;
        }
        drop = *h;
      }
      if (!drop) {
        const bool alert = r.recordType == kTypeAlert;
        auto w = co_await WriteRecord(dst, std::move(r));
        if (!w) {
          self->WriteFailed();
          co_return;
        }
        if (alert) {
          self->cancel_();
          co_return;
        }
      }
    }
    if (!t->raw.empty()) {
      auto w = co_await WriteRaw(dst, std::move(t->raw));
      if (!w) {
        self->WriteFailed();
        co_return;
      }
    }
    if (t->end) {
      // The peer may still be sending (cover traffic) when our side ends.
      // Closing outright would answer that with a reset, which drops what
      // is still unsent here and fails the peer's writes before it has read
      // the records above. So only the write side ends (a FIN after them);
      // the relay ends with the peer's direction, or at the close limit
      // CloseAfterQueued set. A connection that cannot half-close ends now.
      auto half = co_await dst->CloseWrite();
      if (!half) self->cancel_();
      co_return;
    }
    if (t->fallback) {
      co_await CopyFlush(dst, t->fallback);
      self->cancel_();
      co_return;
    }
  }
}

}  // namespace zarvo::tlsmirror
