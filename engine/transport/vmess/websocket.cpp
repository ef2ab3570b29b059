#include "engine/transport/vmess/websocket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>

#include "engine/common/text/unicode.h"
#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/common/buf/buf.h"
#include "engine/common/net/context_guard.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/websocket.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/text/encoding.h"
#include "engine/common/url/url.h"
#include "engine/component/tls/tls.h"
#include "engine/component/tls/uclient.h"
#include "engine/log/log.h"
#include "lib/crypto/random.h"
#include "lib/tls/ssl/conn.h"
#include "engine/transport/vmess/internal.h"

namespace zarvo::vmess {

namespace {

using internal::AsBytes;

using net::BufferedConn;
using net::ConnPtr;

constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xa;
constexpr size_t kMaxControlPayload = 125;
constexpr auto kCloseWriteBudget = std::chrono::seconds(5);
constexpr std::array<uint8_t, 2> kNormalClosure = {0x03, 0xe8};  // status 1000

std::string HeaderGet(const http::Header& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (text::AsciiEqualFold(k, name)) return v;
  return {};
}

void SetHeader(http::Header& h, std::string_view name, std::string value) {
  std::erase_if(h, [name](const auto& kv) { return text::AsciiEqualFold(kv.first, name); });
  h.emplace_back(http::CanonicalHeaderKey(name), std::move(value));
}

size_t FrameHeaderLen(uint64_t n, bool masked) {
  size_t len = n <= 125 ? 2 : n <= 0xffff ? 4 : 10;
  return masked ? len + 4 : len;
}

// The mask for bytes that start `phase` bytes into the frame's payload
// (MaskWebSocket always starts at phase 0).
uint32_t RotateMask(uint32_t key, size_t phase) {
  phase &= 3;
  if (phase == 0) return key;
  return (key >> (8 * phase)) | (key << (32 - 8 * phase));
}

// One side of a WebSocket connection over an upgraded stream.
class WebsocketConn final : public net::ConnWrapper, public std::enable_shared_from_this<WebsocketConn> {
 public:
  WebsocketConn(std::shared_ptr<BufferedConn> br, bool client)
      : ConnWrapper(br), br_(std::move(br)), client_(client) {}

  Task<Result<size_t>> Read(net::Bytes p) override {
    if (p.empty()) co_return size_t{0};
    while (remaining_ == 0) {
      if (auto r = co_await NextFrame(); !r) co_return Fail(r.error());
    }
    auto want = static_cast<size_t>(std::min<uint64_t>(p.size(), remaining_));
    auto n = co_await br_->Read(p.first(want));
    if (!n) co_return Fail(Is(n.error(), errs::EOF_()) ? errs::UnexpectedEOF() : n.error());
    Unmask(p.first(*n));
    remaining_ -= *n;
    size_t got = *n;
    // More data frames that are already buffered join this read: a peer
    // that sends many small frames costs no extra round through the caller.
    while (got < p.size() && br_->Buffered() > 0) {
      if (remaining_ == 0) {
        if (!co_await DataHeaderBuffered()) break;
        if (auto r = co_await NextFrame(); !r) break;  // not reached: the header is buffered
        continue;
      }
      const auto take =
          static_cast<size_t>(std::min<uint64_t>({p.size() - got, remaining_, br_->Buffered()}));
      auto m = co_await br_->Read(p.subspan(got, take));
      if (!m) break;
      Unmask(p.subspan(got, *m));
      remaining_ -= *m;
      got += *m;
    }
    co_return got;
  }

  Task<Result<size_t>> Write(net::ConstBytes p) override {
    auto b = buf::Buffer::NewWithHeadroom(kMaxFrameHeader + conn_->FrontHeadroom(), p.size(),
                                          conn_->RearHeadroom());
    if (!p.empty()) std::memcpy(b.Extend(p.size()).data(), p.data(), p.size());
    if (auto w = co_await SendFrame(std::move(b)); !w) co_return Fail(w.error());
    co_return p.size();
  }

  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (b.Start() < FrameHeaderLen(b.Len(), client_)) {
      // No front room: one copy into a buffer that has it.
      auto w = co_await Write(b.Bytes());
      b.Release();
      if (!w) co_return Fail(w.error());
      co_return Result<void>{};
    }
    // The hot path stays in this one coroutine: framing is synchronous and
    // the write lock is free unless the reader is answering a ping.
    PutFrame(b, kOpBinary);
    if (!wmu_.TryLock() && !co_await wmu_.Lock()) co_return Fail(errs::Canceled());
    auto w = co_await conn_->WriteBuffer(std::move(b));
    wmu_.Unlock();
    co_return w;
  }

  // The client tells the end of its half with a Close frame before the
  // FIN and reads on until the peer's Close frame or the end of the stream.
  // The server answers a client's Close when its own half ends, so what it
  // still sends after the client's end arrives ahead of its Close frame.
  Task<Result<void>> CloseWrite() override {
    if ((client_ || close_owed_.load(std::memory_order_acquire)) && !close_sent_.exchange(true)) {
      if (auto w = co_await SendControl(kOpClose, CloseStatus()); !w) co_return Fail(w.error());
    }
    co_return co_await conn_->CloseWrite();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    async::Spawn(GetExecutor(), SendCloseAndClose(shared_from_this()));
  }

  size_t FrontHeadroom() const override { return kMaxFrameHeader + conn_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return conn_->RearHeadroom(); }
  size_t PayloadLimit() const override {
    size_t below = conn_->PayloadLimit();
    return below > kMaxFrameHeader ? below - kMaxFrameHeader : 0;
  }

 private:
  // Frames b's payload in its front room, masking it in place on the client
  // side.
  void PutFrame(buf::Buffer& b, uint8_t opcode) {
    std::optional<uint32_t> mask;
    const size_t n = b.Len();
    if (client_) {
      mask = static_cast<uint32_t>(detail::FastRand());
      net::MaskWebSocket(*mask, b.Bytes());
    }
    auto hdr = b.ExtendHeader(FrameHeaderLen(n, client_));
    detail::PutFrameHeader(hdr, n, mask);
    hdr[0] = static_cast<uint8_t>(0x80 | opcode);
  }

  // Writes one frame made from b's payload.
  Task<Result<void>> SendFrame(buf::Buffer b, uint8_t opcode = kOpBinary) {
    PutFrame(b, opcode);
    if (!wmu_.TryLock() && !co_await wmu_.Lock()) co_return Fail(errs::Canceled());
    auto w = co_await conn_->WriteBuffer(std::move(b));
    wmu_.Unlock();
    co_return w;
  }

  Task<Result<void>> SendControl(uint8_t opcode, net::ConstBytes payload) {
    auto b = buf::Buffer::NewWithHeadroom(kMaxFrameHeader + conn_->FrontHeadroom(), payload.size(),
                                          conn_->RearHeadroom());
    if (!payload.empty()) std::memcpy(b.Extend(payload.size()).data(), payload.data(), payload.size());
    co_return co_await SendFrame(std::move(b), opcode);
  }

  static Task<void> SendCloseAndClose(std::shared_ptr<WebsocketConn> self) {
    if (!self->close_sent_.exchange(true)) {
      (void)self->conn_->SetWriteDeadline(std::chrono::steady_clock::now() + kCloseWriteBudget);
      (void)co_await self->SendControl(kOpClose, self->CloseStatus());
    }
    self->conn_->Close();
  }

  // The status our Close frame carries: the peer's when it closed first.
  net::ConstBytes CloseStatus() const {
    if (close_owed_.load(std::memory_order_acquire)) return net::ConstBytes(owed_.data(), owedLen_);
    return kNormalClosure;
  }

  void Unmask(std::span<uint8_t> b) {
    if (!masked_) return;
    net::MaskWebSocket(RotateMask(key_, phase_), b);
    phase_ = (phase_ + b.size()) & 3;
  }

  // Whether the next frame's whole header is buffered and it is a data
  // frame (one that NextFrame takes without any I/O or answer).
  Task<bool> DataHeaderBuffered() {
    const size_t have = br_->Buffered();
    if (have < 2) co_return false;
    auto h = co_await br_->Peek(have);
    if (!h) co_return false;
    const uint8_t b0 = (*h)[0], b1 = (*h)[1];
    const uint8_t opcode = b0 & 0x0f, len7 = b1 & 0x7f;
    const bool data =
        opcode == kOpText || opcode == kOpBinary || (opcode == kOpContinuation && message_ == Message::kData);
    const size_t hlen = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
    co_return data&& have >= hlen;
  }

  // Moves to the next data frame: control frames are handled on the way,
  // frames of other kinds are skipped.
  Task<Result<void>> NextFrame() {
    auto head = co_await br_->Peek(2);
    if (!head) co_return Fail(head.error());
    const uint8_t b0 = (*head)[0], b1 = (*head)[1];
    const bool fin = b0 & 0x80, mask = b1 & 0x80;
    const uint8_t opcode = b0 & 0x0f, len7 = b1 & 0x7f;
    const size_t hlen = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (mask ? 4 : 0);
    auto full = co_await br_->Peek(hlen);
    if (!full) co_return Fail(Is(full.error(), errs::EOF_()) ? errs::UnexpectedEOF() : full.error());
    const uint8_t* h = full->data();
    uint64_t len = len7;
    size_t off = 2;
    if (len7 == 126) {
      len = (uint64_t{h[2]} << 8) | h[3];
      off = 4;
    } else if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
      off = 10;
    }
    uint32_t key = 0;
    if (mask)
      key = uint32_t{h[off]} | uint32_t{h[off + 1]} << 8 | uint32_t{h[off + 2]} << 16 |
            uint32_t{h[off + 3]} << 24;
    if (auto d = co_await br_->Discard(hlen); !d) co_return Fail(d.error());

    if (opcode & 0x8) {
      if (!fin) co_return Fail(ErrControlNotFinal());
      if (len > kMaxControlPayload) co_return Fail(ErrControlPayloadOverflow());
      std::array<uint8_t, kMaxControlPayload> payload{};
      auto body = std::span(payload).first(static_cast<size_t>(len));
      if (!body.empty()) {
        if (auto r = co_await net::ReadFull(br_, body); !r)
          co_return Fail(Is(r.error(), errs::EOF_()) ? errs::UnexpectedEOF() : r.error());
        if (mask) net::MaskWebSocket(key, body);
      }
      co_return co_await Control(opcode, body);
    }

    bool data;
    if (opcode == kOpContinuation) {
      data = message_ == Message::kData;
    } else {
      data = opcode == kOpText || opcode == kOpBinary;
      message_ = data ? Message::kData : Message::kSkipped;
    }
    if (fin) message_ = Message::kNone;
    if (!data) {
      // Skipped in place, whatever its length: nothing is allocated for it.
      for (uint64_t left = len; left > 0;) {
        auto step = static_cast<size_t>(std::min<uint64_t>(left, 1 << 20));
        auto d = co_await br_->Discard(step);
        if (!d) co_return Fail(Is(d.error(), errs::EOF_()) ? errs::UnexpectedEOF() : d.error());
        left -= *d;
      }
      co_return Result<void>{};
    }
    remaining_ = len;
    masked_ = mask;
    key_ = key;
    phase_ = 0;
    co_return Result<void>{};
  }

  Task<Result<void>> Control(uint8_t opcode, std::span<uint8_t> body) {
    switch (opcode) {
      case kOpPing:
        co_return co_await SendControl(kOpPong, body);
      case kOpClose: {
        // The stream has ended; the answer carries the peer's status code.
        // A side that sent its own Close frame already answers nothing; the
        // server answers when its half ends (CloseWrite or Close).
        if (close_sent_.load()) co_return Fail(errs::EOF_());
        const auto status = body.first(std::min<size_t>(body.size(), 2));
        if (!client_) {
          std::copy(status.begin(), status.end(), owed_.begin());
          owedLen_ = status.size();
          close_owed_.store(true, std::memory_order_release);
        } else if (!close_sent_.exchange(true)) {
          (void)co_await SendControl(kOpClose, status);
        }
        co_return Fail(errs::EOF_());
      }
      default:  // pongs and reserved control frames
        co_return Result<void>{};
    }
  }

  enum class Message { kNone, kData, kSkipped };

  std::shared_ptr<BufferedConn> br_;
  const bool client_;
  uint64_t remaining_ = 0;  // payload left in the current data frame
  bool masked_ = false;
  uint32_t key_ = 0;
  size_t phase_ = 0;
  Message message_ = Message::kNone;  // the fragmented message in progress
  async::Mutex wmu_;                  // frames from the reader (pongs) and the writer
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_sent_{false};  // one Close frame per connection
  // The peer's Close status, answered by ours (set by the reader before
  // close_owed_ is raised).
  std::array<uint8_t, 2> owed_{};
  size_t owedLen_ = 0;
  std::atomic<bool> close_owed_{false};
};

// An integer in decimal, with an optional sign, that fits an int.
std::optional<int> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Error UnexpectedStatus(std::string_view status) {
  return Errorf("unexpected status: {}", std::string(status));
}

const Error& ErrUpgradeHeadTooLarge() {
  static const Error e("websocket: upgrade response head too large");
  return e;
}

// Reads and checks the upgrade answer.
Task<Result<void>> CheckResponse(std::shared_ptr<BufferedConn> br, bool websocket, std::string key,
                                 const log::Logger* logger) {
  auto raw = co_await detail::ReadHead(br, kMaxResponseHead, ErrUpgradeHeadTooLarge());
  if (!raw) co_return Fail(raw.error());
  auto resp = detail::ParseResponseHead(*raw);
  if (!resp) co_return Fail(resp.error());
  if (resp->StatusCode != 101 || !text::AsciiEqualFold(resp->Get("Connection"), "upgrade") ||
      !text::AsciiEqualFold(resp->Get("Upgrade"), "websocket"))
    co_return Fail(UnexpectedStatus(resp->Status));
  if (websocket && logger->Level() == log::LogLevel::Debug) {
    // Checked only while debugging: some servers in the wild answer with a
    // wrong value and work otherwise.
    std::string accept = resp->Get("Sec-Websocket-Accept");
    if (accept.size() != 28)
      co_return Fail(Errorf("unexpected Sec-Websocket-Accept length: {}", accept.size()));
    if (accept != net::GetWebSocketSecAccept(key)) co_return Fail(Error("unexpected Sec-Websocket-Accept"));
  }
  co_return Result<void>{};
}

// The transport's own TLS over c.
Task<Result<ConnPtr>> SecureOwn(async::Context ctx, ConnPtr c, const WebsocketConfig& cfg) {
  tls::ConfigPtr tc = cfg.TLSConfig;
  if (!tc) {
    tc = std::make_shared<tls::Config>();
    tc->NextProtos = {"http/1.1"};
  }
  if (tc->ServerName.empty() && !tc->InsecureSkipVerify) {
    tc = tc->Clone();
    tc->ServerName = cfg.Host;
  }
  auto [id, found] = tls::GetFingerprint(cfg.ClientFingerprint);
  if (found) {
    auto uc = tls::UConfig(*tc);
    if (auto r = co_await ech::Config::ClientHandleUTLS(cfg.ECHConfig, ctx, uc); !r)
      co_return Fail(r.error());
    auto t = tls::UClient(c, *uc, id);
    if (auto r = tls::BuildWebsocketHandshakeState(*t); !r) co_return Fail(r.error());
    if (auto r = co_await t->Handshake(); !r) co_return Fail(r.error());
    co_return ConnPtr(t);
  }
  // The settings may be shared by the outbound's connections: ECH goes into
  // a copy.
  if (cfg.ECHConfig) tc = tc->Clone();
  if (auto r = co_await ech::Config::ClientHandle(cfg.ECHConfig, ctx, tc); !r) co_return Fail(r.error());
  auto t = ssl::Client(c, tc);
  if (!t) co_return Fail(t.error());
  if (auto r = co_await (*t)->HandshakeContext(ctx); !r) co_return Fail(r.error());
  co_return ConnPtr(*t);
}

Task<Result<ConnPtr>> HandshakeSteps(async::Context ctx, ConnPtr c, WebsocketConfig cfg, std::string early) {
  auto u = url::Parse(cfg.Path);
  if (!u) co_return Fail(Errorf("parse url {} error: {}", cfg.Path, u.error()));
  url::URL target;
  target.path = u->path;
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  target.raw_query = u->raw_query;

  if (cfg.TLS) {
    auto s = co_await SecureOwn(ctx, c, cfg);
    if (!s) co_return Fail(s.error());
    c = *s;
  }

  http::Header headers;
  for (const auto& [name, values] : cfg.Headers)
    for (const auto& v : values) headers.emplace_back(http::CanonicalHeaderKey(name), v);
  std::string host = cfg.Host;
  if (std::string h = HeaderGet(headers, "Host"); !h.empty()) host = h;
  std::erase_if(headers, [](const auto& kv) { return kv.first == "Host"; });
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  SetHeader(headers, "Connection", "Upgrade");
  SetHeader(headers, "Upgrade", "websocket");
  std::string key;
  if (!cfg.V2rayHttpUpgrade) {
    std::array<uint8_t, 16> nonce{};
    if (auto r = crypto::RandomFill(nonce); !r) co_return Fail(Errorf("rand read error: {}", r.error()));
    key = text::StdEncoding.EncodeToString(std::span<const uint8_t>(nonce));
    SetHeader(headers, "Sec-WebSocket-Version", "13");
    SetHeader(headers, "Sec-WebSocket-Key", key);
  }
  if (!early.empty()) {
    if (cfg.EarlyDataHeaderName.empty())
      target.path += early;
    else
      SetHeader(headers, cfg.EarlyDataHeaderName, early);
  }

  const std::string head = detail::WriteRequestHead("GET", target.RequestURI(), host, headers, std::nullopt);
  if (auto w = co_await c->Write(AsBytes(head)); !w) co_return Fail(w.error());

  auto br = BufferedConn::New(c);
  const log::Logger* logger = cfg.Logger ? cfg.Logger : &log::Default();
  if (cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen) {
    auto check = [br, logger]() { return CheckResponse(br, false, {}, logger); };
    co_return ConnPtr(net::NewEarlyConn(br, std::move(check)));
  }
  if (auto r = co_await CheckResponse(br, !cfg.V2rayHttpUpgrade, key, logger); !r) co_return Fail(r.error());
  if (cfg.V2rayHttpUpgrade) co_return ConnPtr(br);
  co_return net::deadline::NewDeadlineConn(NewWebsocketConn(br, true));
}

// The handshake under ctx: a cancellation closes c and the context's error
// is reported.
Task<Result<ConnPtr>> Handshake(async::Context ctx, ConnPtr c, WebsocketConfig cfg, std::string early) {
  net::ContextGuard guard;
  if (ctx.Cancellable()) guard = net::SetupContextForConn(ctx, c);
  auto r = co_await HandshakeSteps(ctx, c, std::move(cfg), std::move(early));
  guard(&r);
  co_return r;
}

// Sends nothing until the first write, whose first bytes ride in the
// upgrade request.
class EarlyDataConn final : public net::Conn {
 public:
  EarlyDataConn(ConnPtr under, WebsocketConfig cfg) : under_(std::move(under)), cfg_(std::move(cfg)) {
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~EarlyDataConn() override { cancel_(); }

  Task<Result<size_t>> Read(net::Bytes p) override {
    if (auto r = co_await WaitDialled(); !r) co_return Fail(r.error());
    co_return co_await conn_->Read(p);
  }
  Task<Result<size_t>> ReadBuffer(buf::Buffer* b) override {
    if (auto r = co_await WaitDialled(); !r) co_return Fail(r.error());
    co_return co_await conn_->ReadBuffer(b);
  }

  Task<Result<size_t>> Write(net::ConstBytes p) override {
    if (dialled_.load(std::memory_order_acquire)) co_return co_await conn_->Write(p);
    auto early = co_await Dial(p);
    if (!early) co_return Fail(early.error());
    if (*early < p.size()) {
      if (auto w = co_await conn_->Write(p.subspan(*early)); !w) co_return Fail(w.error());
    }
    co_return p.size();
  }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (dialled_.load(std::memory_order_acquire)) co_return co_await conn_->WriteBuffer(std::move(b));
    auto early = co_await Dial(b.Bytes());
    if (!early) co_return Fail(early.error());
    if (*early == b.Len()) co_return Result<void>{};
    b.Advance(*early);
    co_return co_await conn_->WriteBuffer(std::move(b));
  }

  Task<Result<void>> CloseWrite() override {
    if (!dialled_.load(std::memory_order_acquire)) co_return Fail(net::ErrCloseWriteUnsupported());
    co_return co_await conn_->CloseWrite();
  }

  void Close() override {
    closed_.store(true, std::memory_order_release);
    cancel_();
    if (dialled_.load(std::memory_order_acquire))
      conn_->Close();
    else
      under_->Close();
    changed_.Notify();
  }

  netip::AddrPort LocalAddr() const override { return Current()->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return Current()->RemoteAddr(); }
  // Deadlines before the dial have nothing to apply to; the deadline wrapper
  // around this connection keeps them.
  Result<void> SetReadDeadline(net::Deadline d) override {
    if (!dialled_.load(std::memory_order_acquire)) return {};
    return conn_->SetReadDeadline(d);
  }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    if (!dialled_.load(std::memory_order_acquire)) return {};
    return conn_->SetWriteDeadline(d);
  }
  net::Executor GetExecutor() const override { return under_->GetExecutor(); }
  net::Conn* Upstream() const override { return Current(); }
  bool NeedHandshake() const override { return !dialled_.load(std::memory_order_acquire); }
  bool NeedAdditionalReadDeadline() const override { return false; }
  size_t FrontHeadroom() const override {
    if (dialled_.load(std::memory_order_acquire)) return conn_->FrontHeadroom();
    return kMaxFrameHeader + under_->FrontHeadroom();
  }
  size_t RearHeadroom() const override { return Current()->RearHeadroom(); }

 private:
  net::Conn* Current() const { return dialled_.load(std::memory_order_acquire) ? conn_.get() : under_.get(); }

  // Runs the upgrade with the first bytes of p; how many of them it carried.
  Task<Result<size_t>> Dial(net::ConstBytes p) {
    if (closed_.load(std::memory_order_acquire)) co_return Fail(net::deadline::ErrClosedPipe());
    const size_t n = std::min(p.size(), static_cast<size_t>(cfg_.MaxEarlyData));
    std::string text = text::RawURLEncoding.EncodeToString(p.first(n));
    auto r = co_await Handshake(ctx_, under_, cfg_, std::move(text));
    if (!r) {
      Close();
      co_return Fail(Errorf("failed to dial WebSocket: {}", r.error()));
    }
    conn_ = *r;
    dialled_.store(true, std::memory_order_release);
    changed_.Notify();
    // A close that came while the upgrade finished closed the stream below;
    // the dialled connection goes with it.
    if (closed_.load(std::memory_order_acquire)) conn_->Close();
    co_return n;
  }

  Task<Result<void>> WaitDialled() {
    for (;;) {
      const uint64_t gen = changed_.Generation();
      if (closed_.load(std::memory_order_acquire)) co_return Fail(net::deadline::ErrClosedPipe());
      if (dialled_.load(std::memory_order_acquire)) co_return Result<void>{};
      if (!co_await changed_.Wait(gen)) co_return Fail(errs::Canceled());
    }
  }

  ConnPtr under_;
  WebsocketConfig cfg_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  ConnPtr conn_;  // written once, before dialled_ is raised
  std::atomic<bool> dialled_{false};
  std::atomic<bool> closed_{false};
  async::Notifier changed_;
};

}  // namespace

const Error& ErrControlPayloadOverflow() {
  static const Error e("protocol error: control frame payload limit exceeded");
  return e;
}

const Error& ErrControlNotFinal() {
  static const Error e("protocol error: control frame is not final");
  return e;
}

net::ConnPtr NewWebsocketConn(net::ConnPtr conn, bool client) {
  return std::make_shared<WebsocketConn>(BufferedConn::New(std::move(conn)), client);
}

Task<Result<net::ConnPtr>> StreamWebsocketConn(async::Context ctx, net::ConnPtr conn, WebsocketConfig& cfg) {
  if (auto u = url::Parse(cfg.Path)) {
    auto q = u->Query();
    if (auto ed = ParseDecimal(q.Get("ed"))) {
      cfg.MaxEarlyData = *ed;
      cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
      q.Del("ed");
      u->raw_query = q.Encode();
      cfg.Path = u->String();
    }
  }
  if (cfg.MaxEarlyData <= 0) return Handshake(std::move(ctx), std::move(conn), cfg, {});
  auto early = std::make_shared<EarlyDataConn>(std::move(conn), cfg);
  return [](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
    co_return net::deadline::NewDeadlineConn(std::move(c));
  }(std::move(early));
}

bool IsV2rayHttpUpdate(const http::ServerRequest& req) {
  return HeaderGet(req.Headers, "Upgrade") == "websocket" &&
         HeaderGet(req.Headers, "Sec-WebSocket-Key").empty();
}

namespace {

// A request the server half does not upgrade, with the status to answer.
struct UpgradeRefusal {
  int status;
};

Error Refuse(int status, std::string text) {
  return Error::WithPayload(std::move(text), UpgradeRefusal{status});
}

// Why req is no upgrade request, if it is none. HTTP/2 has no Connection
// or Upgrade header (a WebSocket there is told by its own headers), and
// the HTTP-upgrade mode has no key or version.
std::optional<Error> NotAnUpgrade(const http::ServerRequest& req, bool raw, http::ResponseWriter& w) {
  if (req.Method != "GET") return Refuse(400, "websocket: the upgrade request method is not GET");
  if (req.ProtoMajor < 2) {
    if (!http::HasToken(HeaderGet(req.Headers, "Connection"), "upgrade"))
      return Refuse(400, "websocket: 'upgrade' token not found in 'Connection' header");
    if (!http::HasToken(HeaderGet(req.Headers, "Upgrade"), "websocket"))
      return Refuse(400, "websocket: 'websocket' token not found in 'Upgrade' header");
  }
  if (raw) return std::nullopt;
  auto key = text::StdEncoding.DecodeString(HeaderGet(req.Headers, "Sec-WebSocket-Key"));
  if (!key || key->size() != 16)
    return Refuse(400, "websocket: 'Sec-WebSocket-Key' header is not 16 bytes in Base64");
  if (HeaderGet(req.Headers, "Sec-WebSocket-Version") != "13") {
    // The version this side speaks goes with the refusal.
    SetHeader(w.Headers(), "Sec-WebSocket-Version", "13");
    return Refuse(426, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  return std::nullopt;
}

}  // namespace

int UpgradeFailureStatus(const Error& e) {
  const auto* r = As<UpgradeRefusal>(e);
  return r ? r->status : 500;
}

// coroutine-ok: awaited by the handler, whose request and writer the server keeps until it ends
Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(http::ServerRequest& req, http::ResponseWriter& w) {
  const bool raw = IsV2rayHttpUpdate(req);
  if (auto refused = NotAnUpgrade(req, raw, w)) co_return Fail(*refused);
  // Checked before anything is answered: a stream that cannot be taken over
  // (HTTP/2) gets the handler's 500, never a 101 it cannot keep.
  if (!w.CanHijack()) co_return Fail(Error("invalid connection, maybe HTTP/2"));
  auto& h = w.Headers();
  SetHeader(h, "Connection", "upgrade");
  SetHeader(h, "Upgrade", "websocket");
  if (!raw)
    SetHeader(h, "Sec-Websocket-Accept",
              net::GetWebSocketSecAccept(HeaderGet(req.Headers, "Sec-WebSocket-Key")));
  w.WriteHeader(101);
  if (auto f = co_await w.Flush(); !f) co_return Fail(Errorf("flush response: {}", f.error()));
  auto taken = co_await w.Hijack();
  if (!taken) co_return Fail(Errorf("hijack failed: {}", taken.error()));
  // Bytes the server read past the request come first.
  ConnPtr conn = BufferedConn::WithUnread(std::move(taken->conn), std::move(taken->buffered));
  if (!raw) conn = net::deadline::NewDeadlineConn(NewWebsocketConn(conn, false));
  // Early data is taken, never echoed in the answer.
  if (std::string proto = HeaderGet(req.Headers, "Sec-WebSocket-Protocol"); !proto.empty()) {
    if (auto data = detail::DecodeEarlyData(proto); data && !data->empty()) {
      if (auto bc = std::dynamic_pointer_cast<BufferedConn>(conn))
        bc->PrependData(*data);
      else
        conn = net::NewCachedConn(conn, std::move(*data));
    }
  }
  co_return conn;
}

namespace detail {

size_t PutFrameHeader(std::span<uint8_t> out, uint64_t n, std::optional<uint32_t> mask) {
  const uint8_t mbit = mask ? 0x80 : 0;
  out[0] = 0x82;
  size_t off;
  if (n <= 125) {
    out[1] = static_cast<uint8_t>(mbit | n);
    off = 2;
  } else if (n <= 0xffff) {
    out[1] = mbit | 126;
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    off = 4;
  } else {
    out[1] = mbit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    off = 10;
  }
  if (mask) {
    for (int i = 0; i < 4; ++i) out[off + i] = static_cast<uint8_t>(*mask >> (8 * i));
    off += 4;
  }
  return off;
}

std::optional<std::vector<uint8_t>> DecodeEarlyData(std::string_view header) {
  std::string s;
  s.reserve(header.size());
  for (char ch : header) {
    if (ch == '=') continue;
    s.push_back(ch == '+' ? '-' : ch == '/' ? '_' : ch);
  }
  auto d = text::RawURLEncoding.DecodeString(s);
  if (!d) return std::nullopt;
  return std::vector<uint8_t>(d->begin(), d->end());
}

}  // namespace detail

}  // namespace zarvo::vmess
