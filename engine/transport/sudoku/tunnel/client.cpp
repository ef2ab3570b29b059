#include "engine/transport/sudoku/tunnel/client.h"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstring>
#include <deque>
#include <utility>

#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/async/wait.h"
#include "engine/common/net/context_guard.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/websocket.h"
#include "engine/common/netip/netip.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"
#include "engine/component/ca/ca.h"
#include "engine/component/http/roundtrip.h"
#include "engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "engine/transport/sudoku/tunnel/alpn.h"
#include "engine/transport/sudoku/tunnel/auth.h"
#include "engine/transport/vmess/websocket.h"
#include "lib/crypto/random.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::sudokutunnel {

namespace {

using Clock = std::chrono::steady_clock;
using async::Context;
using namespace std::chrono_literals;

constexpr size_t kQueueChunks = 64;
constexpr size_t kReplyBodyLimit = 4096;
constexpr size_t kPullBlock = 32768;
constexpr size_t kMaxPollLine = 65536;
constexpr auto kFlushDelay = 5ms;
constexpr uint16_t kTLS12 = 0x0303;

const Error& ErrSplitClosed() {
  static const Error e("split tunnel closed");
  return e;
}

net::ConstBytes ClientBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string JoinHost(std::string_view host, std::string_view port) { return netip::JoinHostPort(host, port); }

// The TLS settings every tunnel connection starts from, completed with the
// engine's trust store and clock.
Result<ssl::ConfigPtr> TunnelTLS(const std::string& serverName, std::vector<std::string> alpn) {
  auto cfg = std::make_shared<ssl::Config>();
  cfg->ServerName = serverName;
  cfg->MinVersion = kTLS12;
  cfg->NextProtos = std::move(alpn);
  ca::Option opt;
  opt.TLSConfig = cfg;
  return ca::GetTLSConfig(std::move(opt));
}

// What the handshake of a connection of the dialer negotiated: the dialer
// makes every TLS connection itself, with our TLS client.
std::string NegotiatedProtocol(net::Conn& c) {
  if (auto* t = dynamic_cast<ssl::TlsConn*>(&c)) return t->State().NegotiatedProtocol;
  return {};
}

// A connection of the dialer with the protocol its handshake picked.
Task<Result<ALPNDialed>> DialNegotiated(std::shared_ptr<PreconnectDialer> dialer, Context ctx) {
  auto op = dialer->Dial(std::move(ctx));
  auto c = co_await std::move(op);
  if (!c) co_return Fail(c.error());
  co_return ALPNDialed{*c, NegotiatedProtocol(**c)};
}

void ApplyTunnelHeaders(http::Header& h, std::string_view mode) {
  auto b = httpmask::RandomBrowserHeaders();
  h.emplace_back("User-Agent", std::string(b.UserAgent));
  h.emplace_back("Accept", std::string(b.Accept));
  h.emplace_back("Accept-Language", std::string(b.AcceptLanguage));
  h.emplace_back("Cache-Control", "no-cache");
  h.emplace_back("Pragma", "no-cache");
  h.emplace_back("X-Sudoku-Tunnel", std::string(mode));
}

std::string HeaderValue(const http::Header& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (text::AsciiEqualFold(k, name)) return v;
  return {};
}

// The response once its head arrived, within the header time-out; the
// body stays bound to req.ctx.
Task<Result<http::RTResponse>> RoundTripTimed(std::shared_ptr<http::RoundTripper> rt, http::RTRequest req) {
  auto [hctx, hcancel] = async::WithCancel(req.ctx);
  req.ctx = hctx;
  auto [tctx, tcancel] = async::WithTimeout(Context::Background(), kResponseHeaderTimeout);
  auto cut = hcancel;
  auto reg = tctx.OnDone([cut] { cut(errs::DeadlineExceeded()); });
  auto r = co_await rt->RoundTrip(std::move(req));
  reg.Release();
  tcancel();
  co_return r;
}

// Reads at most limit bytes of a body and closes it.
Task<Result<std::string>> ReadCapped(http::BodyReaderPtr body, size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(1024);
  while (out.size() < limit) {
    const size_t want = std::min(buf.size(), limit - out.size());
    auto n = co_await body->Read(net::Bytes(buf.data(), want));
    if (!n) {
      if (Is(n.error(), errs::EOF_())) break;
      body->Close();
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  body->Close();
  co_return out;
}

Task<void> DrainCapped(http::BodyReaderPtr body) {
  (void)co_await ReadCapped(std::move(body), kReplyBodyLimit);
}

struct SessionInfo {
  TunnelHTTPClientPtr client;
  TunnelHTTPClientPtr owner;  // closed with the tunnel when the tunnel made it
  std::string pushTarget, pullTarget, finTarget, closeTarget, headerHost;
};

// The write-end and close requests, under their own 5 s.
Task<Result<void>> SendSessionControl(TunnelHTTPClientPtr client, std::string target, std::string headerHost,
                                      std::string mode) {
  if (!client || !client->rt) co_return Fail(Error("session control client is nil"));
  if (target.empty() || headerHost.empty()) co_return Fail(Error("session control endpoint is empty"));
  auto [ctx, cancel] = async::WithTimeout(Context::Background(), kSessionControlTimeout);
  std::optional<Error> last;
  const Clock::duration waits[] = {50ms, 100ms};
  for (int attempt = 0; attempt < 3; ++attempt) {
    http::RTRequest req;
    req.ctx = ctx;
    req.method = "POST";
    req.host = headerHost;
    req.target = target;
    ApplyTunnelHeaders(req.header, mode);
    auto r = co_await RoundTripTimed(client->rt, std::move(req));
    bool retry = false;
    if (!r) {
      if (ctx.Done()) {
        cancel();
        co_return Fail(r.error());
      }
      last = r.error();
      retry = IsDialError(r.error()) || IsRetryableHTTPTransportError(r.error()) ||
              Is(r.error(), errs::ContextDeadline());
    } else {
      const int code = r->StatusCode;
      co_await DrainCapped(r->Body);
      if (code == 200 || code == 403 || code == 404 || code == 410) {
        cancel();
        co_return Result<void>{};
      }
      last = NewHTTPStatusError(code, r->Status);
      retry = code == 408 || code == 429 || code >= 500;
    }
    if (!retry || attempt == 2) break;
    if (auto w = co_await WaitRetry(ctx, nullptr, waits[attempt]); !w) {
      cancel();
      co_return w;
    }
  }
  cancel();
  co_return Fail(last ? *last : Error("session control failed"));
}

// ---------------------------------------------------------------------------
// The split connection.

struct Codec {
  std::string mode;
  std::string contentType;
  size_t maxBatch;
  size_t maxLine;  // 0: no limit
  Clock::duration idlePause;
  bool poll;
  size_t EncodedLen(size_t n) const { return poll ? text::StdEncoding.EncodedLen(n) + 1 : n; }
  void Append(std::string& batch, net::ConstBytes part) const {
    if (poll) {
      batch += text::StdEncoding.EncodeToString(part);
      batch += '\n';
    } else {
      batch.append(reinterpret_cast<const char*>(part.data()), part.size());
    }
  }
};
const Codec kStreamCodec{"stream", "application/octet-stream", 262144, 0, 25ms, false};
const Codec kPollCodec{"poll", "text/plain", 65536, 16384, Clock::duration::zero(), true};

class SplitConn final : public net::Conn, public std::enable_shared_from_this<SplitConn> {
 public:
  SplitConn(SessionInfo info, const Codec& codec, net::Executor ex)
      : info_(std::move(info)), codec_(codec), ex_(std::move(ex)) {
    auto [c, cancel] = async::WithCancel(Context::Background());
    ctx_ = c;
    cancel_ = cancel;
  }

  void Start() {
    async::Spawn(ex_, PullLoop(shared_from_this()));
    async::Spawn(ex_, PushLoop(shared_from_this()));
  }

  Task<Result<size_t>> Read(net::Bytes p) override {
    auto hold = co_await readMu_.Hold();
    if (!hold) co_return Fail(errs::Canceled());
    if (p.empty()) co_return size_t{0};
    while (pos_ >= cur_.size()) {
      const uint64_t gen = changed_.Generation();
      {
        std::lock_guard lk(mu_);
        if (!rx_.empty()) {
          cur_ = std::move(rx_.front());
          rx_.pop_front();
          pos_ = 0;
          changed_.Notify();
          continue;
        }
        if (closed_) co_return Fail(closeErr_);
        if (readEOF_) co_return Fail(errs::EOF_());
      }
      (void)co_await changed_.Wait(gen);
    }
    const size_t n = std::min(p.size(), cur_.size() - pos_);
    std::memcpy(p.data(), cur_.data() + pos_, n);
    pos_ += n;
    if (pos_ >= cur_.size()) {
      cur_ = {};
      pos_ = 0;
    }
    co_return n;
  }

  Task<Result<size_t>> Write(net::ConstBytes p) override {
    if (p.empty()) co_return size_t{0};
    std::vector<uint8_t> copy(p.begin(), p.end());
    for (;;) {
      const uint64_t gen = changed_.Generation();
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Fail(closeErr_);
        if (writeClosed_) co_return Fail(net::deadline::ErrClosedPipe());
        if (tx_.size() < kQueueChunks) {
          tx_.push_back(std::move(copy));
          changed_.Notify();
          co_return p.size();
        }
      }
      (void)co_await changed_.Wait(gen);
    }
  }

  Task<Result<void>> CloseWrite() override {
    {
      std::lock_guard lk(mu_);
      writeClosed_ = true;
    }
    changed_.Notify();
    for (;;) {
      const uint64_t gen = changed_.Generation();
      {
        std::lock_guard lk(mu_);
        if (writeDone_) {
          if (writeErr_) co_return Fail(*writeErr_);
          co_return Result<void>{};
        }
        if (closed_) co_return Fail(closeErr_);
      }
      (void)co_await changed_.Wait(gen);
    }
  }

  void Close() override { CloseWithError(net::deadline::ErrClosedPipe()); }

  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  std::string RemoteAddrString() const override { return info_.headerHost; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }
  // Reads hold their own deadlines elsewhere: the caller adds one.
  bool NeedAdditionalReadDeadline() const override { return true; }

  Task<Result<void>> WaitReady(Context ctx) {
    for (int which = 0; which < 2;) {
      const uint64_t gen = changed_.Generation();
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Fail(closeErr_);
        if ((which == 0 && pullReady_) || (which == 1 && pushReady_)) {
          ++which;
          continue;
        }
      }
      if (auto e = ctx.Err()) co_return Fail(*e);
      auto arm = async::Either(changed_.After(gen), [ctx](async::Wake w) -> async::Unregister {
        auto reg = std::make_shared<Context::Registration>(ctx.OnDone([w] { w(); }));
        return [reg] { reg->Release(); };
      });
      (void)co_await async::WaitFor(std::move(arm));
    }
    co_return Result<void>{};
  }

  void CloseWithError(Error cause) {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        closed_ = true;
        closeErr_ = std::move(cause);
        first = true;
      }
    }
    changed_.Notify();
    cancel_();
    if (!first) return;
    // The close request still goes out after the tunnel's own requests were
    // aborted; then a transport made for this tunnel alone goes.
    async::Spawn(ex_, [](SessionInfo info, std::string mode) -> Task<void> {
      (void)co_await SendSessionControl(info.client, info.closeTarget, info.headerHost, mode);
      if (info.owner) info.owner->Close();
    }(info_, codec_.mode));
  }

 private:
  enum class PullAction { kDone, kRetry, kStop };

  Error CloseCause() {
    std::lock_guard lk(mu_);
    return closed_ ? closeErr_ : net::deadline::ErrClosedPipe();
  }
  bool IsClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Waits for a change or until `until`, whichever comes first.
  Task<void> WaitChange(uint64_t gen, std::optional<Clock::time_point> until) {
    if (!until) {
      (void)co_await changed_.Wait(gen);
      co_return;
    }
    const auto left = *until - Clock::now();
    if (left <= Clock::duration::zero()) co_return;
    auto wait = [](async::Notifier n, uint64_t g) -> Task<void> { (void)co_await n.Wait(g); }(changed_, gen);
    (void)co_await async::detail::RaceTimer(left, std::move(wait));
  }

  // Sleeps d, false when the connection closed first.
  Task<bool> Pause(Clock::duration d) {
    auto s = co_await async::Sleep(ctx_, d);
    co_return s.has_value() && !IsClosed();
  }

  Task<bool> Deliver(std::vector<uint8_t> chunk) {
    for (;;) {
      const uint64_t gen = changed_.Generation();
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return false;
        if (rx_.size() < kQueueChunks) {
          rx_.push_back(std::move(chunk));
          changed_.Notify();
          co_return true;
        }
      }
      (void)co_await changed_.Wait(gen);
    }
  }

  Task<Result<bool>> ReadStreamPull(http::BodyReaderPtr body) {
    bool any = false;
    std::vector<uint8_t> block(kPullBlock);
    for (;;) {
      auto n = co_await body->Read(block);
      if (!n) {
        if (Is(n.error(), errs::EOF_())) co_return any;
        co_return Fail(n.error());
      }
      if (*n == 0) continue;
      std::vector<uint8_t> chunk;
      if (*n < kPullBlock / 2) {
        chunk.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
      } else {
        block.resize(*n);
        chunk = std::move(block);
        block = std::vector<uint8_t>(kPullBlock);
      }
      if (!co_await Deliver(std::move(chunk))) co_return Fail(ErrSplitClosed());
      any = true;
    }
  }

  Task<Result<bool>> ReadPollPull(http::BodyReaderPtr body) {
    bool any = false;
    PollLineReader lines;
    std::vector<uint8_t> buf(16384);
    std::vector<std::vector<uint8_t>> chunks;
    for (;;) {
      auto n = co_await body->Read(buf);
      if (!n && !Is(n.error(), errs::EOF_())) co_return Fail(n.error());
      chunks.clear();
      auto r =
          n ? lines.Feed({reinterpret_cast<const char*>(buf.data()), *n}, &chunks) : lines.Finish(&chunks);
      for (auto& c : chunks) {
        if (!co_await Deliver(std::move(c))) co_return Fail(ErrSplitClosed());
        any = true;
      }
      if (!r) co_return Fail(r.error());
      if (!n) co_return any;
    }
  }

  Task<std::pair<PullAction, bool>> PullOnce() {
    auto [rctx, rcancel] = async::WithCancel(ctx_);
    http::RTRequest req;
    req.ctx = rctx;
    req.method = "GET";
    req.host = info_.headerHost;
    req.target = info_.pullTarget;
    ApplyTunnelHeaders(req.header, codec_.mode);
    auto r = co_await RoundTripTimed(info_.client->rt, std::move(req));
    if (!r) {
      rcancel();
      if (IsClosed()) co_return std::pair{PullAction::kStop, false};
      if (IsDialError(r.error()) || IsRetryableHTTPTransportError(r.error())) {
        info_.client->CloseIdleConnections();
        co_return std::pair{PullAction::kRetry, false};
      }
      CloseWithError(text::Errorf("%s pull request failed: %w", codec_.mode, r.error()));
      co_return std::pair{PullAction::kStop, false};
    }
    const int code = r->StatusCode;
    if (code == 200) {
      {
        std::lock_guard lk(mu_);
        pullReady_ = true;
      }
      changed_.Notify();
      auto body = r->Body;
      Result<bool> got = false;
      if (codec_.poll) {
        got = co_await ReadPollPull(body);
      } else {
        got = co_await ReadStreamPull(body);
      }
      const std::string eof = HeaderValue(body->Trailer(), "X-Sudoku-Stream-EOF");
      body->Close();
      rcancel();
      if (!got) {
        if (Is(got.error(), ErrSplitClosed()) || IsClosed()) co_return std::pair{PullAction::kStop, false};
        if (IsRetryableHTTPTransportError(got.error())) {
          info_.client->CloseIdleConnections();
          co_return std::pair{PullAction::kRetry, true};
        }
        CloseWithError(text::Errorf("%s pull failed: %w", codec_.mode, got.error()));
        co_return std::pair{PullAction::kStop, true};
      }
      if (eof == "1") {
        {
          std::lock_guard lk(mu_);
          readEOF_ = true;
        }
        changed_.Notify();
        co_return std::pair{PullAction::kStop, *got};
      }
      co_return std::pair{PullAction::kDone, *got};
    }
    if (code == 408 || code == 429 || code >= 500) {
      co_await DrainCapped(r->Body);
      rcancel();
      info_.client->CloseIdleConnections();
      co_return std::pair{PullAction::kRetry, false};
    }
    r->Body->Close();
    rcancel();
    CloseWithError(text::Errorf("%s pull bad status: %s", codec_.mode, r->Status));
    co_return std::pair{PullAction::kStop, false};
  }

  static Task<void> PullLoop(std::shared_ptr<SplitConn> self) {
    Clock::duration delay = 10ms;
    for (;;) {
      if (self->IsClosed()) co_return;
      auto [action, any] = co_await self->PullOnce();
      if (action == PullAction::kStop) co_return;
      if (action == PullAction::kDone) {
        delay = 10ms;
        if (any || self->codec_.idlePause <= Clock::duration::zero()) continue;
        if (!co_await self->Pause(self->codec_.idlePause)) co_return;
        continue;
      }
      if (!co_await self->Pause(delay)) co_return;
      delay = std::max<Clock::duration>(delay, 10ms);
      delay = delay < 125ms ? delay * 2 : Clock::duration(250ms);
    }
  }

  Task<Result<void>> PostUpload(std::string target, std::shared_ptr<const std::string> batch) {
    auto [uctx, ucancel] = async::WithTimeout(ctx_, 20s);
    http::RTRequest req;
    req.ctx = uctx;
    req.method = "POST";
    req.host = info_.headerHost;
    req.target = std::move(target);
    ApplyTunnelHeaders(req.header, codec_.mode);
    req.header.emplace_back("Content-Type", codec_.contentType);
    req.body = http::BytesBody(*batch);
    req.contentLength = static_cast<int64_t>(batch->size());
    auto r = co_await RoundTripTimed(info_.client->rt, std::move(req));
    if (!r) {
      ucancel();
      info_.client->CloseIdleConnections();
      co_return Fail(r.error());
    }
    const int code = r->StatusCode;
    const std::string status = r->Status;
    co_await DrainCapped(r->Body);
    ucancel();
    if (code == 200) co_return Result<void>{};
    if (code == 408 || code == 429 || code >= 500) info_.client->CloseIdleConnections();
    co_return Fail(NewHTTPStatusError(code, status));
  }

  // The batch and its raw count belong to the push task.
  Task<Result<void>> Flush() {
    if (batch_.empty()) co_return Result<void>{};
    const uint64_t n = uploadSeq_.fetch_add(1) + 1;
    std::string q = info_.pushTarget;
    const size_t qm = q.find('?');
    const std::string target = q.substr(0, qm + 1) + "seq=" + std::to_string(n) + "&" + q.substr(qm + 1);
    auto body = std::make_shared<const std::string>(std::move(batch_));
    batch_.clear();
    raw_ = 0;
    auto self = shared_from_this();
    std::function<Error()> stopErr = [self] { return self->CloseCause(); };
    std::function<Task<Result<void>>()> op = [self, target, body]() {
      return self->PostUpload(target, body);
    };
    auto retry = RetryPersistent(ctx_, std::move(stopErr), 10ms, 250ms, std::move(op));
    auto r = co_await std::move(retry);
    if (!r) co_return r;
    {
      std::lock_guard lk(mu_);
      pushReady_ = true;
    }
    changed_.Notify();
    co_return Result<void>{};
  }

  Task<Result<void>> Add(std::vector<uint8_t> chunk) {
    net::ConstBytes rest(chunk);
    while (!rest.empty()) {
      const size_t take = codec_.maxLine ? std::min(rest.size(), codec_.maxLine) : rest.size();
      auto part = rest.first(take);
      rest = rest.subspan(take);
      if (raw_ + part.size() > codec_.maxBatch ||
          batch_.size() + codec_.EncodedLen(part.size()) > 2 * codec_.maxBatch) {
        if (auto f = co_await Flush(); !f) co_return f;
      }
      codec_.Append(batch_, part);
      raw_ += part.size();
    }
    co_return Result<void>{};
  }

  static Task<void> PushLoop(std::shared_ptr<SplitConn> self) {
    std::optional<Clock::time_point> timer;
    std::optional<Error> outcome;
    auto fail = [&](const Error& e) {
      Error wrapped = text::Errorf("%s push flush failed: %w", self->codec_.mode, e);
      self->CloseWithError(wrapped);
      outcome = wrapped;
    };
    for (;;) {
      const uint64_t gen = self->changed_.Generation();
      std::vector<uint8_t> chunk;
      bool closing = false, closed = false;
      {
        std::lock_guard lk(self->mu_);
        if (self->closed_) {
          closed = true;
          outcome = self->closeErr_;
        } else if (!self->tx_.empty()) {
          chunk = std::move(self->tx_.front());
          self->tx_.pop_front();
        } else if (self->writeClosed_) {
          closing = true;
        }
      }
      if (closed) break;
      if (!chunk.empty()) {
        self->changed_.Notify();
        if (auto a = co_await self->Add(std::move(chunk)); !a) {
          if (!self->IsClosed())
            fail(a.error());
          else
            outcome = self->CloseCause();
          break;
        }
        if (self->raw_ >= self->codec_.maxBatch) {
          if (auto f = co_await self->Flush(); !f) {
            if (!self->IsClosed())
              fail(f.error());
            else
              outcome = self->CloseCause();
            break;
          }
          timer.reset();
        } else if (!timer && !self->batch_.empty()) {
          timer = Clock::now() + kFlushDelay;
        }
        continue;
      }
      if (closing) {
        if (auto f = co_await self->Flush(); !f) {
          if (!self->IsClosed())
            fail(f.error());
          else
            outcome = self->CloseCause();
          break;
        }
        auto fin = co_await SendSessionControl(self->info_.client, self->info_.finTarget,
                                               self->info_.headerHost, self->codec_.mode);
        if (!fin) {
          Error e = text::Errorf("%s FIN failed: %w", self->codec_.mode, fin.error());
          self->CloseWithError(e);
          outcome = e;
        }
        break;
      }
      if (timer && Clock::now() >= *timer) {
        timer.reset();
        if (auto f = co_await self->Flush(); !f) {
          if (!self->IsClosed())
            fail(f.error());
          else
            outcome = self->CloseCause();
          break;
        }
        continue;
      }
      co_await self->WaitChange(gen, timer);
    }
    {
      std::lock_guard lk(self->mu_);
      self->writeDone_ = true;
      if (outcome && !self->writeErr_) self->writeErr_ = outcome;
    }
    self->changed_.Notify();
  }

  SessionInfo info_;
  const Codec& codec_;
  net::Executor ex_;
  Context ctx_ = Context::Background();
  async::CancelFunc cancel_;

  std::mutex mu_;
  async::Notifier changed_;
  std::deque<std::vector<uint8_t>> rx_, tx_;
  bool closed_ = false, writeClosed_ = false, writeDone_ = false, readEOF_ = false;
  bool pullReady_ = false, pushReady_ = false;
  Error closeErr_ = net::deadline::ErrClosedPipe();
  std::optional<Error> writeErr_;
  std::atomic<uint64_t> uploadSeq_{0};
  std::string batch_;
  size_t raw_ = 0;

  async::Mutex readMu_;
  std::vector<uint8_t> cur_;
  size_t pos_ = 0;
};

// What the caller gets: the split connection or what the early handshake
// or the upgrade made of it, with the split connection's readiness.
class ReadyConn final : public ReadyTunnelConn {
 public:
  ReadyConn(net::ConnPtr c, std::shared_ptr<SplitConn> split)
      : ReadyTunnelConn(std::move(c)), split_(std::move(split)) {}
  Task<Result<void>> WaitHTTPMaskReady(Context ctx) override { return split_->WaitReady(std::move(ctx)); }
  Task<Result<void>> CloseWrite() override { return TryCloseWrite(conn_); }
  void Close() override {
    conn_->Close();
    split_->Close();
  }
  bool NeedAdditionalReadDeadline() const override { return true; }
  std::string RemoteAddrString() const override { return conn_->RemoteAddrString(); }

 private:
  std::shared_ptr<SplitConn> split_;
};

Task<Result<net::ConnPtr>> NewSplitConn(SessionInfo info, const Codec* codec, TunnelDialOptions opts) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto split = std::make_shared<SplitConn>(std::move(info), *codec, ex);
  split->Start();
  auto c = co_await ApplyEarlyHandshakeOrUpgrade(split, opts.EarlyHandshake, opts.Upgrade);
  if (!c) {
    split->Close();
    co_return Fail(c.error());
  }
  co_return std::make_shared<ReadyConn>(*c, split);
}

Task<Result<SessionInfo>> DialSession(Context ctx, TunnelHTTPClientPtr client, const Codec* codecp,
                                      int preconnect, TunnelDialOptions opts) {
  const Codec& codec = *codecp;
  if (!client || !client->rt) co_return Fail(Error("httpmask: HTTP client is nil"));
  const auto& t = client->target;
  const std::string root = httpmask::NormalizePathRoot(opts.PathRoot);
  std::string authTarget = httpmask::JoinPathRoot(root, "/session");
  if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty()) {
    url::Values v;
    v.Set("ed", EncodeEarlyData(opts.EarlyHandshake->RequestPayload));
    authTarget += "?" + v.Encode();
  }
  std::function<void()> stopPreconnect;
  if (client->dialer && preconnect > 0) {
    auto ex = co_await boost::asio::this_coro::executor;
    stopPreconnect = client->dialer->Preconnect(ex, ctx, preconnect);
  }
  struct StopOnExit {
    std::function<void()>* f;
    ~StopOnExit() {
      if (*f) (*f)();
    }
  } stopOnExit{&stopPreconnect};

  std::optional<http::RTResponse> resp;
  const Clock::duration waits[] = {50ms, 100ms};
  for (int attempt = 0; attempt < 3; ++attempt) {
    http::RTRequest req;
    req.ctx = ctx;
    req.method = "GET";
    req.host = t.headerHost;
    req.target = authTarget;
    ApplyTunnelHeaders(req.header, codec.mode);
    auto r = co_await RoundTripTimed(client->rt, std::move(req));
    if (r) {
      resp = std::move(*r);
      break;
    }
    if (attempt == 2 || !IsRetryableHTTPTransportError(r.error())) co_return Fail(r.error());
    client->CloseIdleConnections();
    if (auto w = co_await WaitRetry(ctx, nullptr, waits[attempt]); !w) co_return Fail(w.error());
  }
  auto body = co_await ReadCapped(resp->Body, kReplyBodyLimit);
  if (!body) co_return Fail(body.error());
  if (resp->StatusCode != 200)
    co_return Fail(text::Errorf("%s authorize bad status: %s (%s)", codec.mode, resp->Status,
                                std::string(text::TrimSpace(*body))));
  auto parsed = ParseAuthorizeResponse(*body);
  if (!parsed) co_return Fail(text::Errorf("%s authorize failed: %w", codec.mode, parsed.error()));
  if (parsed->token.empty()) co_return Fail(text::Errorf("%s authorize empty token", codec.mode));
  if (!parsed->earlyPayload.empty() && opts.EarlyHandshake && opts.EarlyHandshake->HandleResponse) {
    auto h = co_await opts.EarlyHandshake->HandleResponse(parsed->earlyPayload);
    if (!h) co_return Fail(h.error());
  }
  SessionInfo info;
  info.client = client;
  const std::string q = "?token=" + url::QueryEscape(parsed->token);
  info.pushTarget = httpmask::JoinPathRoot(root, "/api/v1/upload") + q;
  info.pullTarget = httpmask::JoinPathRoot(root, "/stream") + q;
  info.finTarget = info.pushTarget + "&fin=1";
  info.closeTarget = info.pushTarget + "&close=1";
  info.headerHost = t.headerHost;
  co_return info;
}

Task<Result<net::ConnPtr>> DialSplitWithClient(Context ctx, TunnelHTTPClientPtr client, const Codec* codec,
                                               int preconnect, TunnelDialOptions opts, bool owned) {
  auto info = co_await DialSession(ctx, client, codec, preconnect, opts);
  if (!info) {
    if (owned) client->Close();
    co_return Fail(info.error());
  }
  if (owned) info->owner = client;
  co_return co_await NewSplitConn(std::move(*info), codec, std::move(opts));
}

Task<Result<net::ConnPtr>> DialSplitFresh(Context ctx, std::string server, const Codec* codec,
                                          TunnelDialOptions opts) {
  auto client = NewHTTPClient(server, opts.TLSEnabled, opts.HostOverride, opts.DialContext, kDefaultMaxIdle);
  if (!client) co_return Fail(client.error());
  co_return co_await DialSplitWithClient(std::move(ctx), *client, codec, 0, std::move(opts), true);
}

// "auto": stream within the caller's deadline or 20 s, then poll.
template <class Dial>
Task<Result<net::ConnPtr>> DialAuto(Context ctx, Dial dial) {
  Context probe = ctx;
  std::optional<async::CancelFunc> cancel;
  if (!ctx.Deadline()) {
    auto [p, c] = async::WithTimeout(ctx, kAutoProbeTimeout);
    probe = p;
    cancel = c;
  }
  auto streamDial = dial(probe, &kStreamCodec);
  auto s = co_await std::move(streamDial);
  if (cancel) (*cancel)();
  if (s) co_return s;
  auto pollDial = dial(ctx, &kPollCodec);
  auto p = co_await std::move(pollDial);
  if (p) co_return p;
  co_return Fail(text::Errorf("auto tunnel failed: stream: %v; poll: %w", s.error().Text(), p.error()));
}

// ---------------------------------------------------------------------------
// The WebSocket client.

std::string RandomWSKey() {
  uint8_t k[16];
  (void)crypto::RandomFill(k);
  return text::StdEncoding.EncodeToString(net::ConstBytes(k, sizeof k));
}

Task<Result<net::ConnPtr>> DialWS(Context ctx, std::string server, TunnelDialOptions opts) {
  if (!opts.DialContext) co_return Fail(Error("httpmask: DialContext is nil"));
  auto t = NormalizeWSDialTarget(server, opts.TLSEnabled, opts.HostOverride);
  if (!t) co_return Fail(t.error());
  std::string token;
  if (!text::TrimSpace(opts.AuthKey).empty()) {
    auto auth = NewTunnelAuth(opts.AuthKey, std::chrono::seconds(0));
    if (auth) token = auth->Token("ws", "GET", "/ws", std::chrono::system_clock::now());
  }
  const std::string root = httpmask::NormalizePathRoot(opts.PathRoot);
  std::string target = httpmask::JoinPathRoot(root, "/ws");
  url::Values q;
  if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty())
    q.Set("ed", EncodeEarlyData(opts.EarlyHandshake->RequestPayload));
  if (!token.empty()) q.Set("auth", token);
  if (!q.empty()) target += "?" + q.Encode();

  std::string network = "tcp";
  auto dialOp = opts.DialContext(ctx, std::move(network), t->dialAddr);
  auto raw = co_await std::move(dialOp);
  if (!raw) co_return Fail(raw.error());
  net::ConnPtr c = *raw;
  auto guard = net::SetupContextForConn(ctx, c);
  auto fail = [&](Error e) -> Result<net::ConnPtr> {
    Result<net::ConnPtr> r = Fail(std::move(e));
    guard(&r);
    c->Close();
    return r;
  };
  if (t->scheme == "wss") {
    // The engine's trust store and clock, as the split modes use; no ALPN.
    auto cfg = TunnelTLS(t->serverName, {});
    if (!cfg) co_return fail(cfg.error());
    auto tls = ssl::Client(c, *cfg);
    if (!tls) co_return fail(tls.error());
    auto hs = co_await (*tls)->Handshake();
    if (!hs) co_return fail(hs.error());
    c = *tls;
  }
  const std::string key = RandomWSKey();
  auto b = httpmask::RandomBrowserHeaders();
  std::string head =
      "GET " + target + " HTTP/1.1\r\nHost: " + t->headerHost +
      "\r\nUser-Agent: " + std::string(b.UserAgent) + "\r\nAccept: " + std::string(b.Accept) +
      "\r\nAccept-Language: " + std::string(b.AcceptLanguage) +
      "\r\nAccept-Encoding: " + std::string(b.AcceptEncoding) +
      "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nX-Sudoku-Tunnel: ws\r\nX-Sudoku-Version: 1\r\n";
  if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
  head += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
          "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto w = co_await c->Write(ClientBytes(head)); !w) co_return fail(w.error());

  httpmask::BufReader br(c, 4096);
  size_t total = 0;
  int status = 0;
  std::string upgrade, connection, accept, early;
  bool haveEarly = false;
  for (bool first = true;; first = false) {
    auto line = co_await br.ReadLine();
    if (line.err) co_return fail(*line.err);
    total += line.bytes.size();
    if (total > 32768) co_return fail(httpmask::ErrHeaderTooLarge());
    std::string_view s(reinterpret_cast<const char*>(line.bytes.data()), line.bytes.size());
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    if (first) {
      if (s.size() < 12 || !s.starts_with("HTTP/1.") || s[8] != ' ')
        co_return fail(Error("malformed HTTP response"));
      status = std::atoi(std::string(s.substr(9, 3)).c_str());
      if (status != 101)
        co_return fail(text::Errorf("websocket: bad handshake (status %s)", std::string(s.substr(9))));
      continue;
    }
    if (s.empty()) break;
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = text::TrimSpace(s.substr(0, colon));
    std::string value(text::TrimSpace(s.substr(colon + 1)));
    if (text::AsciiEqualFold(name, "Upgrade")) upgrade = value;
    if (text::AsciiEqualFold(name, "Connection")) connection = value;
    if (text::AsciiEqualFold(name, "Sec-WebSocket-Accept")) accept = value;
    if (text::AsciiEqualFold(name, "X-Sudoku-Early") && !haveEarly) {
      haveEarly = true;
      early = value;
    }
  }
  if (!text::AsciiEqualFold(upgrade, "websocket") ||
      text::AsciiToLower(connection).find("upgrade") == std::string::npos ||
      accept != net::GetWebSocketSecAccept(key))
    co_return fail(Error("websocket: bad handshake"));
  if (haveEarly && opts.EarlyHandshake && opts.EarlyHandshake->HandleResponse) {
    auto d = ParseEarlyDataQuery(early);
    if (!d) co_return fail(d.error());
    auto h = co_await opts.EarlyHandshake->HandleResponse(*d);
    if (!h) co_return fail(h.error());
  }
  {
    std::optional<Error> cut;
    guard(&cut);
    if (cut) {
      c->Close();
      co_return Fail(*cut);
    }
  }
  net::ConnPtr under = c;
  auto rest = br.TakeBuffered();
  if (!rest.empty()) under = std::make_shared<PreBufferedConn>(c, std::move(rest));
  net::ConnPtr ws = vmess::NewWebsocketConn(under, true);
  auto up = co_await ApplyEarlyHandshakeOrUpgrade(ws, opts.EarlyHandshake, opts.Upgrade);
  if (!up) {
    ws->Close();
    co_return Fail(up.error());
  }
  co_return *up;
}

}  // namespace

Result<HTTPClientTarget> NormalizeHTTPDialTarget(std::string_view serverAddress, bool tls,
                                                 std::string_view hostOverride) {
  auto hp = netip::SplitHostPort(serverAddress);
  if (!hp) return Fail(text::Errorf("invalid server address %q: %w", std::string(serverAddress), hp.error()));
  std::string host = hp->host, port = hp->port;
  if (!hostOverride.empty()) {
    auto ov = netip::SplitHostPort(hostOverride);
    if (ov && !ov->host.empty()) {
      host = ov->host;
    } else {
      host = std::string(hostOverride);
    }
    if (ov && !ov->port.empty()) port = ov->port;
  }
  HTTPClientTarget t;
  t.scheme = tls ? "https" : "http";
  t.urlHost = JoinHost(host, port);
  t.dialAddr = JoinHost(hp->host, hp->port);
  t.serverName = host;
  if (auto sp = netip::SplitHostPort(host); sp) t.serverName = sp->host;
  t.headerHost = CanonicalHeaderHost(t.urlHost, t.scheme);
  return t;
}

std::string CanonicalHeaderHost(std::string_view urlHost, std::string_view scheme) {
  auto hp = netip::SplitHostPort(urlHost);
  if (!hp) return std::string(urlHost);
  if ((scheme == "http" && hp->port == "80") || (scheme == "https" && hp->port == "443")) {
    if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]";
    return hp->host;
  }
  return std::string(urlHost);
}

void TunnelHTTPClient::CloseIdleConnections() {
  if (rt) rt->CloseIdleConnections();
  if (dialer) dialer->ClearIdle();
}

void TunnelHTTPClient::Close() {
  if (rt) (void)rt->Close();
  if (dialer) dialer->Close();
}

Result<TunnelHTTPClientPtr> NewHTTPClient(std::string_view serverAddress, bool tls,
                                          std::string_view hostOverride, DialFunc dial, size_t maxIdle) {
  if (!dial) return Fail(Error("httpmask: DialContext is nil"));
  auto t = NormalizeHTTPDialTarget(serverAddress, tls, hostOverride);
  if (!t) return Fail(t.error());
  ssl::ConfigPtr tlsCfg;
  if (tls) {
    auto c = TunnelTLS(t->serverName, {"h2", "http/1.1"});
    if (!c) return Fail(c.error());
    tlsCfg = *c;
  }
  auto pool = std::make_shared<PreparedConnPool>(ProcessPreconnectLimiter());
  auto dialer = std::make_shared<PreconnectDialer>(t->dialAddr, tlsCfg, std::move(dial), pool);
  http::H1TransportOptions o;
  o.idleTimeout = kIdleConnTimeout;
  o.maxIdle = maxIdle ? maxIdle : kDefaultMaxIdle;
  std::shared_ptr<http::RoundTripper> rt;
  if (tls) {
    // "https" speaks what the handshake picked: HTTP/2 or HTTP/1.1.
    ALPNTransportOptions ao;
    ao.h1 = o;
    ao.h2.idleTimeout = kIdleConnTimeout;
    ao.handOverExpiry = kPreparedExpiry;
    rt = ALPNTransport::New([dialer](Context ctx) { return DialNegotiated(dialer, std::move(ctx)); }, ao);
  } else {
    rt = http::NewH1Transport([dialer](Context ctx) { return dialer->Dial(std::move(ctx)); }, o);
  }
  auto c = std::make_shared<TunnelHTTPClient>();
  c->rt = std::move(rt);
  c->dialer = std::move(dialer);
  c->target = std::move(*t);
  return c;
}

Result<std::shared_ptr<TunnelClient>> TunnelClient::New(std::string_view serverAddress, bool tls,
                                                        std::string_view hostOverride, DialFunc dial,
                                                        size_t maxIdle) {
  auto c =
      NewHTTPClient(serverAddress, tls, hostOverride, std::move(dial), maxIdle ? maxIdle : kDefaultMaxIdle);
  if (!c) return Fail(c.error());
  return std::make_shared<TunnelClient>(std::move(*c));
}

void TunnelClient::CloseIdleConnections() {
  if (client_) client_->CloseIdleConnections();
}

void TunnelClient::Close() {
  if (client_) client_->Close();
}

Task<Result<net::ConnPtr>> TunnelClient::DialTunnel(Context ctx, TunnelDialOptions opts) {
  if (!client_ || !client_->rt) co_return Fail(Error("nil tunnel client"));
  const std::string mode = httpmask::NormalizeTunnelMode(opts.Mode);
  if (mode == "ws") co_return Fail(Error("ws mode does not support TunnelClient reuse"));
  if (mode == "legacy") co_return Fail(Error("legacy mode does not use http tunnel"));
  auto client = client_;
  auto dial = [client, opts](Context c, const Codec* codec) {
    return DialSplitWithClient(std::move(c), client, codec, 3, opts, false);
  };
  if (mode == "stream" || mode == "poll") {
    auto op = dial(ctx, mode == "stream" ? &kStreamCodec : &kPollCodec);
    co_return co_await std::move(op);
  }
  co_return co_await DialAuto(ctx, dial);
}

Task<Result<net::ConnPtr>> DialTunnel(Context ctx, std::string serverAddress, TunnelDialOptions opts) {
  const std::string mode = httpmask::NormalizeTunnelMode(opts.Mode);
  if (mode == "legacy") co_return Fail(Error("legacy mode does not use http tunnel"));
  if (mode == "ws") co_return co_await DialWS(std::move(ctx), std::move(serverAddress), std::move(opts));
  auto dial = [serverAddress, opts](Context c, const Codec* codec) {
    return DialSplitFresh(std::move(c), serverAddress, codec, opts);
  };
  if (mode == "stream" || mode == "poll") {
    auto op = dial(ctx, mode == "stream" ? &kStreamCodec : &kPollCodec);
    co_return co_await std::move(op);
  }
  co_return co_await DialAuto(ctx, dial);
}

namespace {

bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string FindAuthorizeField(std::string_view body, std::string_view prefix) {
  body = text::TrimSpace(body);
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    auto line = text::TrimSpace(body.substr(0, nl));
    if (line.starts_with(prefix)) return std::string(text::TrimSpace(line.substr(prefix.size())));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return {};
}

}  // namespace

Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body) {
  body = text::TrimSpace(body);
  const size_t at = body.find("token=");
  if (at == std::string_view::npos) return Fail(Error("missing token"));
  size_t end = at + 6;
  while (end < body.size() && TokenChar(body[end])) ++end;
  AuthorizeResponse r;
  r.token = std::string(body.substr(at + 6, end - at - 6));
  if (r.token.empty()) return Fail(Error("empty token"));
  if (auto ed = FindAuthorizeField(body, "ed="); !ed.empty()) {
    auto d = text::RawURLEncoding.DecodeString(ed);
    if (!d) return Fail(text::Errorf("decode early authorize payload failed: %w", d.error()));
    r.earlyPayload.assign(d->begin(), d->end());
  }
  if (FindAuthorizeField(body, "cap=") != "upload-seq")
    return Fail(Error("server does not support HTTPMask v0.5 upload sequencing"));
  return r;
}

Result<void> PollLineReader::Take(std::string_view l, std::vector<std::vector<uint8_t>>* out) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) return {};
  auto d = text::StdEncoding.DecodeString(l);
  if (!d) return Fail(text::Errorf("decode: %w", d.error()));
  out->emplace_back(d->begin(), d->end());
  return {};
}

Result<void> PollLineReader::Feed(std::string_view chunk, std::vector<std::vector<uint8_t>>* out) {
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    line_.append(chunk.substr(0, nl));
    if (line_.size() > kMaxPollLine) return Fail(Error("bufio.Scanner: token too long"));
    if (nl == std::string_view::npos) return {};
    chunk.remove_prefix(nl + 1);
    const std::string full = std::exchange(line_, {});
    if (auto t = Take(full, out); !t) return t;
  }
  return {};
}

Result<void> PollLineReader::Finish(std::vector<std::vector<uint8_t>>* out) {
  const std::string last = std::exchange(line_, {});
  return Take(last, out);
}

Result<WSDialTarget> NormalizeWSDialTarget(std::string_view serverAddress, bool tls,
                                           std::string_view hostOverride) {
  std::string_view addr = text::TrimSpace(serverAddress);
  std::string scheme = tls ? "wss" : "ws";
  std::string a(addr);
  if (addr.find("://") != std::string_view::npos) {
    if (auto u = url::Parse(addr); u) {
      const std::string s = text::AsciiToLower(text::TrimSpace(u->scheme));
      if (s == "ws" || s == "wss") {
        scheme = s;
        a = u->host;
      }
    }
  }
  std::string host, port;
  if (auto hp = netip::SplitHostPort(a); hp) {
    host = hp->host;
    port = hp->port;
  } else if (a.find(':') != std::string::npos) {
    return Fail(text::Errorf("invalid server address %q: %w", std::string(serverAddress), hp.error()));
  } else {
    host = a;
    port = scheme == "wss" ? "443" : "80";
  }
  std::string uhost = host, uport = port;
  if (!hostOverride.empty()) {
    auto ov = netip::SplitHostPort(hostOverride);
    uhost = ov && !ov->host.empty() ? ov->host : std::string(hostOverride);
    if (ov && !ov->port.empty()) uport = ov->port;
  }
  WSDialTarget t;
  t.scheme = scheme;
  t.urlHost = JoinHost(uhost, uport);
  t.dialAddr = JoinHost(host, port);
  t.serverName = uhost;
  if (auto sp = netip::SplitHostPort(uhost); sp) t.serverName = sp->host;
  t.headerHost = CanonicalHeaderHost(t.urlHost, scheme == "wss" ? "https" : "http");
  return t;
}

}  // namespace zarvo::sudokutunnel
