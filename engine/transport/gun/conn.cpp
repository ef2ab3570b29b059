// Message framing and the gun stream.
#include <algorithm>
#include <cstring>

#include "engine/common/buf/buf.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/gun/gun.h"

namespace zarvo::gun {

namespace {
// The reader's buffer: message headers and varints are read a byte at a
// time from it; payload reads larger than it go straight to the body.
constexpr size_t kReadBuffer = 4096;
}  // namespace

std::string ServiceNameToPath(std::string_view serviceName) {
  if (serviceName.empty()) serviceName = kDefaultServiceName;
  if (serviceName.starts_with('/')) return std::string(serviceName);
  std::string path = "/";
  path += serviceName;
  path += "/Tun";
  return path;
}

http::Header RequestHeaders(const Config& cfg) {
  std::string ua = cfg.UserAgent.empty() ? std::string(kDefaultUserAgent) : cfg.UserAgent;
  // gRPC servers of the C core refuse a call without "te: trailers"
  // ("Missing :te header"); every gRPC client sends it.
  return {{"Content-Type", "application/grpc"}, {"User-Agent", std::move(ua)}, {"Te", "trailers"}};
}

const Error& ErrInvalidLength() {
  static const Error e("invalid length");
  return e;
}

size_t UvarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t EncodeHeader(std::span<uint8_t> out, uint64_t n) {
  const size_t vlen = UvarintLen(n);
  const uint64_t grpcLen = 1 + vlen + n;
  out[0] = 0;
  out[1] = uint8_t(grpcLen >> 24);
  out[2] = uint8_t(grpcLen >> 16);
  out[3] = uint8_t(grpcLen >> 8);
  out[4] = uint8_t(grpcLen);
  out[5] = 0x0A;
  size_t i = 6;
  while (n >= 0x80) {
    out[i++] = uint8_t(n) | 0x80;
    n >>= 7;
  }
  out[i++] = uint8_t(n);
  return i;
}

Task<Result<void>> BodyWriter::Flush() { co_return Result<void>{}; }

Task<Result<uint64_t>> ReadUVariant(std::function<Task<Result<uint8_t>>()> readByte) {
  uint64_t x = 0;
  unsigned s = 0;
  for (int i = 0; i < 10; ++i) {
    auto b = co_await readByte();
    if (!b) {
      if (i > 0 && Is(b.error(), errs::EOF_())) co_return Fail(errs::UnexpectedEOF());
      co_return Fail(b.error());
    }
    if (*b < 0x80) {
      if (i == 9 && *b > 1) break;  // overflows 64 bits
      co_return x | uint64_t(*b) << s;
    }
    x |= uint64_t(*b & 0x7f) << s;
    s += 7;
  }
  co_return Fail(Error("binary: varint overflows a 64-bit integer"));
}

// ---- the deadline timer ------------------------------------------------------

struct Conn::Private {
  std::mutex mu;
  async::CancelFunc cancel;
  async::Context::Registration reg;
};

std::shared_ptr<Conn> Conn::New(net::Executor ex, Options o) {
  return std::make_shared<Conn>(std::move(ex), std::move(o));
}

Conn::Conn(net::Executor ex, Options o)
    : ex_(std::move(ex)), o_(std::move(o)), timer_(std::make_unique<Private>()) {}

Conn::~Conn() {
  std::lock_guard lk(timer_->mu);
  timer_->reg.Release();
  timer_->cancel();
}

Result<void> Conn::SetTimer(net::Deadline d) {
  std::lock_guard lk(timer_->mu);
  timer_->reg.Release();
  timer_->cancel();
  timer_->cancel = {};
  if (!d) return {};
  auto [ctx, cancel] = async::WithDeadline(async::Context::Background(), *d);
  timer_->cancel = cancel;
  std::weak_ptr<Conn> w = weak_from_this();
  timer_->reg = ctx.OnDone(ex_, [w] {
    if (auto self = w.lock()) self->Close();
  });
  return {};
}

// ---- initialisation ----------------------------------------------------------

void Conn::StartInit() {
  {
    std::lock_guard lk(mu_);
    if (init_started_) return;
    init_started_ = true;
  }
  async::Spawn(ex_, RunInit(shared_from_this()));
}

Task<void> Conn::RunInit(std::shared_ptr<Conn> self) {
  auto init = self->o_.init;
  auto r = co_await init();
  BodyReaderPtr stale;
  {
    std::lock_guard lk(self->mu_);
    if (!r) {
      self->init_err_ = r.error();
    } else if (self->closed_) {
      stale = r->reader;
      self->init_err_ = errs::Closed();
    } else {
      self->reader_ = r->reader;
      self->local_ = r->local;
      self->remote_ = r->remote;
    }
    self->init_done_ = true;
  }
  if (!r && self->o_.writer->CanClose()) (void)self->o_.writer->Close();
  if (stale) stale->Close();
  self->changed_.Notify();
}

// Runs initialisation when nobody has, else waits for it. False when the
// wait was cut short (the stream closed first, or the caller cancelled).
Task<bool> Conn::EnsureInit() {
  bool run = false;
  {
    std::lock_guard lk(mu_);
    if (init_done_) co_return true;
    if (!init_started_) init_started_ = run = true;
  }
  if (run) {
    auto self = shared_from_this();
    co_await RunInit(std::move(self));
    co_return true;
  }
  for (;;) {
    const uint64_t gen = changed_.Generation();
    {
      std::lock_guard lk(mu_);
      if (init_done_) co_return true;
      if (closed_) co_return false;
    }
    const bool woken = co_await changed_.Wait(gen);
    if (!woken) co_return false;
  }
}

// ---- reading -----------------------------------------------------------------

Task<Result<size_t>> Conn::ReadSome(BodyReaderPtr r, net::Bytes b) {
  if (rpos_ < rend_) {
    const size_t n = std::min(b.size(), rend_ - rpos_);
    std::memcpy(b.data(), rbuf_.data() + rpos_, n);
    rpos_ += n;
    co_return n;
  }
  if (b.size() >= kReadBuffer) co_return co_await r->Read(b);
  if (rbuf_.empty()) rbuf_.resize(kReadBuffer);
  auto got = co_await r->Read(net::Bytes(rbuf_));
  if (!got) co_return Fail(got.error());
  rpos_ = 0;
  rend_ = *got;
  const size_t n = std::min(b.size(), rend_);
  std::memcpy(b.data(), rbuf_.data(), n);
  rpos_ = n;
  co_return n;
}

Task<Result<uint8_t>> Conn::ReadByte(BodyReaderPtr r) {
  uint8_t c = 0;
  auto n = co_await ReadSome(std::move(r), net::Bytes(&c, 1));
  if (!n) co_return Fail(n.error());
  co_return c;
}

Task<Result<size_t>> Conn::Read(net::Bytes b) {
  net::detail::CheckExecutor(*this);
  const bool ready = co_await EnsureInit();
  BodyReaderPtr r;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(errs::Closed());
    if (!ready) co_return Fail(errs::Canceled());
    if (init_err_) co_return Fail(*init_err_);
    r = reader_;
  }
  if (b.empty()) co_return 0;
  for (;;) {
    if (remain_ > 0) {
      const size_t want = size_t(std::min<uint64_t>(remain_, b.size()));
      auto n = co_await ReadSome(r, b.first(want));
      if (!n) co_return Fail(n.error());
      remain_ -= *n;
      co_return *n;
    }
    // A header that lies whole in the read buffer is parsed in place.
    if (rend_ - rpos_ > 6) {
      uint64_t x = 0;
      unsigned shift = 0;
      size_t p = rpos_ + 6;
      bool done = false, bad = false;
      for (int k = 0; k < 10 && p < rend_; ++k) {
        const uint8_t c = rbuf_[p++];
        if (c < 0x80) {
          bad = k == 9 && c > 1;
          x |= uint64_t(c) << shift;
          done = true;
          break;
        }
        x |= uint64_t(c & 0x7f) << shift;
        shift += 7;
        bad = k == 9;
      }
      if (bad) co_return Fail(ErrInvalidLength());
      if (done) {
        rpos_ = p;
        remain_ = x;
        continue;
      }
    }
    // The gRPC prefix and the field tag; their content is not examined. A
    // body that ends anywhere in them is a clean end.
    uint8_t head[6];
    size_t got = 0;
    while (got < sizeof head) {
      auto n = co_await ReadSome(r, net::Bytes(head + got, sizeof head - got));
      if (!n) {
        if (Is(n.error(), errs::EOF_())) co_return Fail(errs::EOF_());
        co_return Fail(n.error());
      }
      got += *n;
    }
    std::function<Task<Result<uint8_t>>()> next = [this, r]() { return ReadByte(r); };
    auto op = ReadUVariant(std::move(next));
    auto len = co_await std::move(op);
    if (!len) co_return Fail(ErrInvalidLength());
    remain_ = *len;
  }
}

// ---- writing -----------------------------------------------------------------

// What a failed write reports: the call's own error when the call failed
// (the client closes the request body then), else the write's.
Task<Error> Conn::WriteError(Error e) {
  if (Is(e, net::deadline::ErrClosedPipe())) {
    (void)co_await EnsureInit();
    std::lock_guard lk(mu_);
    if (init_err_) co_return *init_err_;
  }
  co_return e;
}

// A copy of the payload behind room for the header, sent as WriteBuffer
// sends a buffer.
Task<Result<size_t>> Conn::Write(net::ConstBytes b) {
  net::detail::CheckExecutor(*this);
  auto m = buf::Buffer::NewWithHeadroom(kFrontHeadroom, b.size(), 0);
  if (!b.empty()) std::memcpy(m.Extend(b.size()).data(), b.data(), b.size());
  auto r = co_await WriteBuffer(std::move(m));
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

// The message in one write, then a flush where the writer has one. The
// writer lives as long as the stream, which the caller holds.
Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  net::detail::CheckExecutor(*this);
  const size_t n = b.Len();
  if (b.Start() < UvarintLen(n) + 6) {
    auto r = co_await Write(b.Bytes());
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }
  if (closed_flag_.load(std::memory_order_acquire)) co_return Fail(errs::Closed());
  uint8_t head[kFrontHeadroom];
  const size_t h = EncodeHeader(head, n);
  std::memcpy(b.ExtendHeader(h).data(), head, h);
  auto wr = co_await o_.writer->Write(b.Bytes());
  if (!wr) {
    auto e = co_await WriteError(wr.error());
    co_return Fail(e);
  }
  if (o_.writer->CanFlush()) {
    auto f = co_await o_.writer->Flush();
    if (!f) co_return Fail(f.error());
  }
  co_return Result<void>{};
}

// ---- closing -----------------------------------------------------------------

void Conn::Close() {
  BodyReaderPtr r;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
    r = reader_;
  }
  // Neither half's writer fails to close (a pipe end, a response), so
  // there are no errors to report.
  if (o_.writer->CanClose()) (void)o_.writer->Close();
  if (r) r->Close();
  if (o_.closer) o_.closer();
  if (o_.onClose) o_.onClose();
  changed_.Notify();
}

netip::AddrPort Conn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_;
}

netip::AddrPort Conn::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

}  // namespace zarvo::gun
