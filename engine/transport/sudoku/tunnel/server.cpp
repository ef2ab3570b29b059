#include "engine/transport/sudoku/tunnel/server.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "engine/common/async/mutex.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/websocket.h"
#include "engine/common/pool/pool.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"
#include "engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "engine/transport/vmess/websocket.h"
#include "lib/crypto/random.h"

namespace zarvo::sudokutunnel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kServerPullBlock = 32768;
constexpr std::string_view kPullHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nTrailer: "
    "X-Sudoku-Stream-EOF\r\nCache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\n"
    "X-Accel-Buffering: no\r\n\r\n";
constexpr std::string_view kStreamOneHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: "
    "chunked\r\nCache-Control: "
    "no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
constexpr std::string_view kEndPlain = "0\r\n\r\n";
constexpr std::string_view kEndPollIdle = "1\r\n\n\r\n0\r\n\r\n";
constexpr std::string_view kEndEOF = "0\r\nX-Sudoku-Stream-EOF: 1\r\n\r\n";

const Error& ErrInvalidRequestLine() {
  static const Error e("invalid request line");
  return e;
}
const Error& ErrInvalidContentLength() {
  static const Error e("invalid content-length");
  return e;
}
const Error& ErrSequenceGap() {
  static const Error e("upload sequence gap");
  return e;
}
const Error& ErrBadChunk() {
  static const Error e("invalid chunk length");
  return e;
}

std::string_view Str(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
net::ConstBytes Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string_view TrimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

const char* Reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

// The session end handed to the Sudoku server: the half pipe, shown with
// the accepted connection's addresses and living on its executor.
class PipeEnd final : public net::ConnWrapper {
 public:
  PipeEnd(net::ConnPtr pipe, const net::Conn& accepted)
      : ConnWrapper(std::move(pipe)),
        ex_(accepted.GetExecutor()),
        local_(accepted.LocalAddr()),
        remote_(accepted.RemoteAddr()),
        localText_(accepted.LocalAddrString()),
        remoteText_(accepted.RemoteAddrString()) {}
  net::Executor GetExecutor() const override { return ex_; }
  netip::AddrPort LocalAddr() const override { return local_; }
  netip::AddrPort RemoteAddr() const override { return remote_; }
  std::string LocalAddrString() const override { return localText_; }
  std::string RemoteAddrString() const override { return remoteText_; }
  // The session's uplink may end on its own: the pipe half-closes.
  Task<Result<void>> CloseWrite() override { return conn_->CloseWrite(); }

 private:
  net::Executor ex_;
  netip::AddrPort local_, remote_;
  std::string localText_, remoteText_;
};

// A request body read through the request's buffered reader: chunked,
// Content-Length, or to the end of the connection.
class Body {
 public:
  enum class Kind { kChunked, kLength, kToEnd };
  Body(httpmask::BufReader* r, Kind k, uint64_t length) : r_(r), kind_(k), left_(length) {}

  // At least one byte, errs::EOF_() at the end.
  Task<Result<size_t>> Read(net::Bytes p) {
    if (done_) co_return Fail(errs::EOF_());
    if (p.empty()) co_return size_t{0};
    if (kind_ == Kind::kLength && left_ == 0) {
      done_ = true;
      co_return Fail(errs::EOF_());
    }
    if (kind_ == Kind::kChunked && left_ == 0) {
      if (auto c = co_await NextChunk(); !c) co_return Fail(c.error());
      if (done_) co_return Fail(errs::EOF_());
    }
    size_t want = p.size();
    if (kind_ != Kind::kToEnd) want = static_cast<size_t>(std::min<uint64_t>(want, left_));
    auto n = co_await r_->Read(p.first(want));
    if (!n) {
      if (kind_ == Kind::kToEnd && Is(n.error(), errs::EOF_())) done_ = true;
      if (kind_ != Kind::kToEnd && Is(n.error(), errs::EOF_())) co_return Fail(errs::UnexpectedEOF());
      co_return Fail(n.error());
    }
    if (kind_ != Kind::kToEnd) left_ -= *n;
    if (kind_ == Kind::kChunked && left_ == 0) {
      auto crlf = co_await r_->ReadLine();
      if (crlf.err || TrimCRLF(Str(crlf.bytes)).size() != 0) co_return Fail(ErrBadChunk());
    }
    co_return *n;
  }

 private:
  Task<Result<void>> NextChunk() {
    auto line = co_await r_->ReadLine();
    if (line.err) co_return Fail(Is(*line.err, errs::EOF_()) ? errs::UnexpectedEOF() : *line.err);
    std::string_view s = TrimCRLF(Str(line.bytes));
    if (auto i = s.find(';'); i != std::string_view::npos) s = s.substr(0, i);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    uint64_t size = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), size, 16);
    if (s.empty() || s.size() > 16 || res.ec != std::errc() || res.ptr != s.data() + s.size())
      co_return Fail(ErrBadChunk());
    if (size == 0) {
      // Trailers up to the empty line, within the header bound.
      size_t total = 0;
      for (;;) {
        auto t = co_await r_->ReadLine();
        if (t.err) co_return Fail(*t.err);
        total += t.bytes.size();
        if (total > kMaxRequestHeader) co_return Fail(httpmask::ErrHeaderTooLarge());
        if (TrimCRLF(Str(t.bytes)).empty()) break;
      }
      done_ = true;
      co_return Result<void>{};
    }
    left_ = size;
    co_return Result<void>{};
  }

  httpmask::BufReader* r_;
  Kind kind_;
  uint64_t left_;
  bool done_ = false;
};

// Reads the body up to limit bytes; more than max is too large.
Task<Result<std::vector<uint8_t>>> ReadLimited(Body* b, size_t limit) {
  std::vector<uint8_t> out;
  out.reserve(4096);
  pool::Block chunk(16384);
  for (;;) {
    if (out.size() >= limit) break;
    const size_t want = std::min(chunk.size(), limit - out.size());
    auto n = co_await b->Read(chunk.span().first(want));
    if (!n) {
      if (Is(n.error(), errs::EOF_())) break;
      co_return Fail(n.error());
    }
    out.insert(out.end(), chunk.data(), chunk.data() + *n);
  }
  co_return out;
}

// Poll upload lines: standard base64 each, blanks and CRs trimmed, empty
// lines skipped.
Result<std::vector<uint8_t>> DecodeUploadLines(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
      line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty()) continue;
    auto d = text::StdEncoding.DecodeString(line);
    if (!d) return Fail(d.error());
    out.insert(out.end(), d->begin(), d->end());
  }
  return out;
}

std::string PullFrame(bool poll, net::ConstBytes data) {
  std::string out;
  if (poll) {
    std::string b64 = text::StdEncoding.EncodeToString(data);
    out.reserve(b64.size() + 14);
    out += fmt::format("{:x}\r\n", b64.size());
    out += b64;
    out += "\r\n1\r\n\n\r\n";
  } else {
    out.reserve(data.size() + 8);
    out += fmt::format("{:x}\r\n", data.size());
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    out += "\r\n";
  }
  return out;
}

bool IsWebSocketUpgrade(std::string_view upgrade, std::string_view connection) {
  if (!text::AsciiEqualFold(text::TrimSpace(upgrade), "websocket")) return false;
  while (!connection.empty()) {
    size_t c = connection.find(',');
    auto item = text::TrimSpace(connection.substr(0, c));
    if (text::AsciiEqualFold(item, "upgrade")) return true;
    if (c == std::string_view::npos) break;
    connection.remove_prefix(c + 1);
  }
  return false;
}

bool IsAllowedBasePath(std::string_view p) {
  return std::find(httpmask::kPaths.begin(), httpmask::kPaths.end(), p) != httpmask::kPaths.end();
}

// The stream-one connection: the request body up, a chunked answer down.
class BodyConn final : public net::ConnWrapper, public std::enable_shared_from_this<BodyConn> {
 public:
  BodyConn(net::ConnPtr c, std::unique_ptr<httpmask::BufReader> br, std::unique_ptr<Body> body)
      : ConnWrapper(std::move(c)), br_(std::move(br)), body_(std::move(body)) {}
  Task<Result<size_t>> Read(net::Bytes p) override { return body_->Read(p); }
  Task<Result<size_t>> Write(net::ConstBytes p) override {
    if (ended_) co_return Fail(net::deadline::ErrClosedPipe());
    if (p.empty()) co_return size_t{0};
    std::string frame = PullFrame(false, p);
    auto w = co_await conn_->Write(Bytes(frame));
    if (!w) co_return Fail(w.error());
    co_return p.size();
  }
  Task<Result<void>> CloseWrite() override {
    if (ended_) co_return co_await TryCloseWrite(conn_);
    ended_ = true;
    auto w = co_await conn_->Write(Bytes(kEndPlain));
    auto h = co_await TryCloseWrite(conn_);
    if (!w) co_return Fail(w.error());
    co_return h;
  }
  void Close() override {
    if (ended_) return conn_->Close();
    ended_ = true;
    auto self = shared_from_this();
    async::Spawn(conn_->GetExecutor(), [](std::shared_ptr<BodyConn> s) -> Task<void> {
      (void)s->conn_->SetWriteDeadline(Clock::now() + std::chrono::seconds(3));
      (void)co_await s->conn_->Write(Bytes(kEndPlain));
      s->conn_->Close();
    }(self));
  }

 private:
  std::unique_ptr<httpmask::BufReader> br_;
  std::unique_ptr<Body> body_;
  bool ended_ = false;
};

}  // namespace

std::string ShortAnswer(int code, std::string_view body) {
  std::string b(TrimCRLF(body));
  if (b.empty()) b = Reason(code);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", code,
      Reason(code), b.size(), b);
}

struct TunnelServer::Request {
  net::ConnPtr conn;
  std::unique_ptr<httpmask::BufReader> br;
  std::vector<uint8_t> headerBytes;
  std::string method, target, proto;
  std::string tunnel, upgrade, connection, authorization, transferEncoding, contentLength;
  std::string wsKey;
  unsigned seen = 0;

  // Every byte read so far: the header and what is buffered behind it.
  std::vector<uint8_t> Replay() {
    std::vector<uint8_t> all = headerBytes;
    auto rest = br->TakeBuffered();
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }
  Result<std::unique_ptr<Body>> MakeBody() {
    if (text::AsciiToLower(transferEncoding).find("chunked") != std::string::npos)
      return std::make_unique<Body>(br.get(), Body::Kind::kChunked, 0);
    if (contentLength.empty()) return std::make_unique<Body>(br.get(), Body::Kind::kToEnd, 0);
    int64_t n = 0;
    auto r = std::from_chars(contentLength.data(), contentLength.data() + contentLength.size(), n, 10);
    if (r.ec != std::errc() || r.ptr != contentLength.data() + contentLength.size() || n < 0)
      return Fail(ErrInvalidContentLength());
    return std::make_unique<Body>(br.get(), Body::Kind::kLength, static_cast<uint64_t>(n));
  }
};

struct Lease {
  std::pair<async::Context, async::CancelFunc> stop = async::WithCancel(async::Context::Background());
  std::pair<async::Context, async::CancelFunc> done = async::WithCancel(async::Context::Background());
  net::ConnPtr rawConn;
  void Stop() {
    stop.second();
    if (rawConn) rawConn->Close();
  }
  bool Stopped() const { return stop.first.Done(); }
};

struct TunnelServer::Session {
  std::shared_ptr<HalfPipeConn> conn;
  Clock::time_point lastActive;  // under the server's lock
  bool uplinkClosed = false, downlinkClosed = false;
  std::pair<async::Context, async::CancelFunc> reaper = async::WithCancel(async::Context::Background());
  async::Mutex uploadMu;
  uint64_t nextUploadSeq = 1;  // under uploadMu
  std::mutex pullMu;
  std::shared_ptr<Lease> pull;           // under pullMu
  std::vector<uint8_t> pendingDownlink;  // the active lease's only
};

std::shared_ptr<TunnelServer> TunnelServer::New(TunnelServerOptions opts) {
  return std::make_shared<TunnelServer>(std::move(opts));
}

TunnelServer::TunnelServer(TunnelServerOptions o)
    : mode_(httpmask::NormalizeTunnelMode(o.Mode)),
      root_(httpmask::NormalizePathRoot(o.PathRoot)),
      auth_(NewTunnelAuth(o.AuthKey, o.AuthSkew)),
      passThrough_(o.PassThroughOnReject),
      pullTimeout_(o.PullReadTimeout > std::chrono::milliseconds::zero() ? o.PullReadTimeout
                                                                         : std::chrono::seconds(10)),
      ttl_(o.SessionTTL > std::chrono::milliseconds::zero() ? o.SessionTTL : std::chrono::seconds(120)),
      early_(std::move(o.EarlyHandshake)),
      now_(o.Now ? std::move(o.Now) : [] { return std::chrono::system_clock::now(); }) {}

size_t TunnelServer::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

bool TunnelServer::Accepts(std::string_view kind) const {
  if (mode_ == "auto") return kind == "stream" || kind == "poll" || kind == "ws";
  if (mode_ == "stream" || mode_ == "poll" || mode_ == "ws") return kind == mode_;
  return false;
}

namespace {

Task<Result<void>> WriteText(net::ConnPtr c, std::string_view s) {
  auto w = co_await c->Write(Bytes(s));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// The short answer, then the connection closes; its errors do not matter.
Task<Result<HandleOutcome>> Answer(net::ConnPtr c, int code, std::string_view body) {
  const std::string a = ShortAnswer(code, body);
  (void)co_await WriteText(c, a);
  c->Close();
  co_return HandleOutcome{HandleResult::Done, nullptr};
}

// Reads the head: every byte kept, the six fields of interest at their
// first occurrence (and the WebSocket key for the upgrade).
Task<Result<void>> ReadHTTPRequest(std::shared_ptr<TunnelServer::Request> rp) {
  auto& r = *rp;
  bool first = true;
  for (;;) {
    auto line = co_await r.br->ReadLine();
    if (r.headerBytes.size() + line.bytes.size() > kMaxRequestHeader) {
      r.headerBytes.insert(r.headerBytes.end(), line.bytes.begin(), line.bytes.end());
      co_return Fail(httpmask::ErrHeaderTooLarge());
    }
    r.headerBytes.insert(r.headerBytes.end(), line.bytes.begin(), line.bytes.end());
    if (line.err) co_return Fail(*line.err);
    std::string_view s = TrimCRLF(Str(line.bytes));
    if (first) {
      first = false;
      size_t a = s.find(' ');
      if (a == std::string_view::npos) co_return Fail(ErrInvalidRequestLine());
      size_t b = s.find(' ', a + 1);
      if (b == std::string_view::npos) co_return Fail(ErrInvalidRequestLine());
      r.method = std::string(s.substr(0, a));
      r.target = std::string(s.substr(a + 1, b - a - 1));
      r.proto = std::string(s.substr(b + 1));
      continue;
    }
    if (s.empty()) co_return Result<void>{};
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = text::TrimSpace(s.substr(0, colon));
    if (name.empty()) continue;
    auto value = Trimmed(s.substr(colon + 1));
    struct Kept {
      std::string_view name;
      unsigned bit;
      std::string* field;
    };
    const Kept kept[] = {{"X-Sudoku-Tunnel", 1, &r.tunnel},
                         {"Upgrade", 2, &r.upgrade},
                         {"Connection", 4, &r.connection},
                         {"Authorization", 8, &r.authorization},
                         {"Transfer-Encoding", 16, &r.transferEncoding},
                         {"Content-Length", 32, &r.contentLength},
                         {"Sec-WebSocket-Key", 64, &r.wsKey}};
    for (const auto& k : kept) {
      if (!text::AsciiEqualFold(name, k.name)) continue;
      if (!(r.seen & k.bit)) {
        r.seen |= k.bit;
        *k.field = std::move(value);
      }
      break;
    }
  }
}

}  // namespace

Task<Result<HandleOutcome>> TunnelServer::HandleConn(net::ConnPtr c) {
  if (!c) co_return Fail(Error("nil conn"));
  (void)c->SetReadDeadline(Clock::now() + kClassifyTimeout);
  std::vector<uint8_t> first(4);
  size_t got = 0;
  while (got < first.size()) {
    auto n = co_await c->Read(net::Bytes(first.data() + got, first.size() - got));
    if (!n) {
      (void)c->SetReadDeadline(std::nullopt);
      if (got == 0) co_return Fail(n.error());
      first.resize(got);
      co_return HandleOutcome{HandleResult::PassThrough,
                              std::make_shared<PreBufferedConn>(c, std::move(first))};
    }
    got += *n;
  }
  if (!httpmask::LooksLikeHTTPRequestStart(first)) {
    (void)c->SetReadDeadline(std::nullopt);
    co_return HandleOutcome{HandleResult::PassThrough,
                            std::make_shared<PreBufferedConn>(c, std::move(first))};
  }
  auto rp = std::make_shared<Request>();
  auto& r = *rp;
  r.conn = c;
  r.br = std::make_unique<httpmask::BufReader>(std::make_shared<PreBufferedConn>(c, first), 4096);
  auto head = co_await ReadHTTPRequest(rp);
  (void)c->SetReadDeadline(std::nullopt);
  if (!head) {
    std::vector<uint8_t> replay;
    if (r.headerBytes.size() < first.size() || !std::equal(first.begin(), first.end(), r.headerBytes.begin()))
      replay = first;
    auto rest = r.Replay();
    replay.insert(replay.end(), rest.begin(), rest.end());
    co_return HandleOutcome{HandleResult::PassThrough,
                            std::make_shared<PreBufferedConn>(c, std::move(replay))};
  }
  std::string kind = text::AsciiToLower(text::TrimSpace(r.tunnel));
  if (IsWebSocketUpgrade(r.upgrade, r.connection)) kind = "ws";
  if (kind.empty())
    co_return HandleOutcome{HandleResult::PassThrough, std::make_shared<PreBufferedConn>(c, r.Replay())};
  if (!Accepts(kind)) co_return co_await Reject(rp, 404, "not found");
  if (kind == "ws") co_return co_await HandleWS(rp);
  co_return co_await HandleSession(rp, kind == "poll");
}

Task<Result<HandleOutcome>> TunnelServer::Reject(RequestPtr r, int code, std::string_view text) {
  if (passThrough_)
    co_return HandleOutcome{HandleResult::PassThrough,
                            std::make_shared<PreBufferedConn>(r->conn, r->Replay(), true)};
  co_return co_await Answer(r->conn, code, text);
}

Task<Result<HandleOutcome>> TunnelServer::HandleSession(RequestPtr r, bool poll) {
  auto u = url::ParseRequestURI(r->target);
  if (!u) co_return co_await Reject(r, 400, "bad request");
  auto [path, inRoot] = httpmask::StripPathRoot(root_, u->path);
  if (!inRoot || !IsAllowedBasePath(path)) co_return co_await Reject(r, 404, "not found");
  const url::Values q = url::ParseQueryLenient(u->raw_query);
  const std::string token = q.Get("token");
  const std::string method = text::ToUpper(r->method);
  if (method == "GET" && token.empty() && path == "/session") {
    auto ed = ParseEarlyDataQuery(q.Get("ed"));
    if (!ed) co_return co_await Reject(r, 400, "bad request");
    co_return co_await Authorize(r, std::move(*ed));
  }
  if (method == "GET" && path == "/stream" && (!token.empty() || poll)) {
    if (passThrough_ && !Lookup(token, false)) co_return co_await Reject(r, 404, "not found");
    co_return co_await Pull(r, poll, token);
  }
  if (method == "POST" && path == "/api/v1/upload" && !token.empty())
    co_return co_await Upload(r, poll, token, u->raw_query);
  if (method == "POST" && !poll) co_return co_await StreamOne(r);
  if (method == "POST" && path == "/api/v1/upload") co_return co_await Reject(r, 400, "missing token");
  co_return co_await Reject(r, 400, "bad request");
}

Task<Result<HandleOutcome>> TunnelServer::Authorize(RequestPtr r, std::vector<uint8_t> early) {
  uint8_t raw[16];
  if (auto g = crypto::RandomFill(raw); !g) co_return co_await Answer(r->conn, 500, "internal error");
  const std::string token = text::RawURLEncoding.EncodeToString(net::ConstBytes(raw, sizeof raw));
  auto [a, b] = NewHalfPipe();
  net::ConnPtr end = std::make_shared<PipeEnd>(a, *r->conn);
  std::vector<uint8_t> response;
  if (!early.empty() && early_ && early_->Prepare) {
    auto prepared = co_await early_->Prepare(std::move(early));
    if (!prepared) {
      a->Close();
      b->Close();
      co_return co_await Reject(r, 404, "not found");
    }
    response = std::move(prepared->ResponsePayload);
    if (prepared->WrapConn) {
      auto w = co_await prepared->WrapConn(end);
      if (!w) {
        a->Close();
        b->Close();
        co_return co_await Answer(r->conn, 500, "internal error");
      }
      if (*w) end = *w;
    }
  }
  auto s = std::make_shared<Session>();
  s->conn = b;
  Add(token, s, r->conn->GetExecutor());
  std::string body = "token=" + token;
  if (!response.empty()) body += "\ned=" + EncodeEarlyData(response);
  body += "\ncap=upload-seq";
  const std::string answer = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\nPragma: "
      "no-cache\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  auto w = co_await WriteText(r->conn, answer);
  if (!w) {
    CloseSession(token);
    r->conn->Close();
    end->Close();
    co_return Fail(w.error());
  }
  r->conn->Close();
  co_return HandleOutcome{HandleResult::Tunnel, end};
}

void TunnelServer::Add(const std::string& token, std::shared_ptr<Session> s, const net::Executor& ex) {
  std::shared_ptr<Session> old;
  {
    std::lock_guard lk(mu_);
    s->lastActive = Clock::now();
    auto& slot = sessions_[token];
    old = std::exchange(slot, s);
  }
  if (old) Shutdown(old);
  async::Spawn(ex, Reap(shared_from_this(), token, s));
}

std::shared_ptr<TunnelServer::Session> TunnelServer::Lookup(const std::string& token, bool touch) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  if (touch) it->second->lastActive = Clock::now();
  return it->second;
}

void TunnelServer::Shutdown(const std::shared_ptr<Session>& s) {
  s->reaper.second();
  std::shared_ptr<Lease> lease;
  {
    std::lock_guard lk(s->pullMu);
    lease = s->pull;
  }
  if (lease) lease->Stop();
  s->conn->Close();
}

void TunnelServer::CloseSession(const std::string& token) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  Shutdown(s);
}

void TunnelServer::HalfClose(const std::string& token, bool uplink) {
  std::shared_ptr<Session> gone;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    auto& s = it->second;
    s->lastActive = Clock::now();
    if (uplink) {
      if (!s->uplinkClosed) s->conn->CloseWriteNow();
      s->uplinkClosed = true;
    } else {
      s->downlinkClosed = true;
    }
    if (s->uplinkClosed && s->downlinkClosed) {
      gone = std::move(s);
      sessions_.erase(it);
    }
  }
  if (gone) {
    gone->reaper.second();
    gone->conn->Close();
  }
}

Task<void> TunnelServer::Reap(std::shared_ptr<TunnelServer> self, std::string token,
                              std::shared_ptr<Session> s) {
  Clock::duration delay = self->ttl_;
  for (;;) {
    auto slept = co_await async::Sleep(s->reaper.first, delay);
    if (!slept) co_return;
    Clock::duration idle;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->sessions_.find(token);
      if (it == self->sessions_.end() || it->second != s) co_return;
      idle = Clock::now() - s->lastActive;
    }
    bool pulling;
    {
      std::lock_guard lk(s->pullMu);
      pulling = s->pull != nullptr;
    }
    bool remove = false;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->sessions_.find(token);
      if (it == self->sessions_.end() || it->second != s) co_return;
      if (idle >= self->ttl_ && !pulling) {
        self->sessions_.erase(it);
        remove = true;
      }
    }
    if (remove) {
      self->Shutdown(s);
      co_return;
    }
    delay = pulling ? Clock::duration(self->ttl_) : Clock::duration(self->ttl_) - idle;
    delay = std::max<Clock::duration>(delay, std::chrono::milliseconds(50));
  }
}

Task<Result<void>> TunnelServer::WriteUpload(std::shared_ptr<Session> s, std::string token, uint64_t seq,
                                             std::vector<uint8_t> batch) {
  auto hold = co_await s->uploadMu.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  if (!Lookup(token, true)) co_return Fail(errs::Closed());
  if (seq < s->nextUploadSeq) co_return Result<void>{};
  if (seq > s->nextUploadSeq) co_return Fail(ErrSequenceGap());
  if (!batch.empty()) {
    (void)s->conn->SetWriteDeadline(Clock::now() + kUploadWriteTimeout);
    auto w = co_await s->conn->Write(batch);
    (void)s->conn->SetWriteDeadline(std::nullopt);
    if (!w) co_return Fail(w.error());
  }
  s->nextUploadSeq++;
  co_return Result<void>{};
}

Task<Result<HandleOutcome>> TunnelServer::Upload(RequestPtr r, bool poll, std::string token,
                                                 std::string rawQuery) {
  const url::Values q = url::ParseQueryLenient(rawQuery);
  if (q.Get("close") == "1") {
    CloseSession(token);
    co_return co_await Answer(r->conn, 200, "");
  }
  if (q.Get("fin") == "1") {
    HalfClose(token, true);
    co_return co_await Answer(r->conn, 200, "");
  }
  if (passThrough_ && !Lookup(token, false)) co_return co_await Reject(r, 404, "not found");
  auto body = r->MakeBody();
  if (!body) {
    if (poll) co_return co_await Reject(r, 400, "bad request");
    co_return co_await Answer(r->conn, 400, "bad request");
  }
  const std::string seqText = Trimmed(q.Get("seq"));
  uint64_t seq = 0;
  auto pr = std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq, 10);
  if (seqText.empty() || pr.ec != std::errc() || pr.ptr != seqText.data() + seqText.size() || seq == 0)
    co_return co_await Reject(r, 400, "bad request");
  auto s = Lookup(token, true);
  if (!s) co_return co_await Answer(r->conn, 403, "forbidden");
  // Both codecs refuse a body past the bound: the poll codec too, so a
  // batch is never cut short and then answered as taken.
  auto raw = co_await ReadLimited(body->get(), kMaxUploadBody + 1);
  if (!raw) co_return co_await Answer(r->conn, 400, "bad request");
  if (raw->size() > kMaxUploadBody) co_return co_await Answer(r->conn, 413, "too large");
  std::vector<uint8_t> batch;
  if (poll) {
    auto d = DecodeUploadLines(Str(*raw));
    if (!d) co_return co_await Answer(r->conn, 400, "bad request");
    batch = std::move(*d);
  } else {
    batch = std::move(*raw);
  }
  auto w = co_await WriteUpload(s, token, seq, std::move(batch));
  if (!w) {
    if (Is(w.error(), ErrSequenceGap())) co_return co_await Answer(r->conn, 409, "sequence gap");
    CloseSession(token);
    co_return co_await Answer(r->conn, 410, "gone");
  }
  co_return co_await Answer(r->conn, 200, "");
}

Task<Result<HandleOutcome>> TunnelServer::Pull(RequestPtr r, bool poll, std::string token) {
  auto s = Lookup(token, true);
  if (!s) co_return co_await Answer(r->conn, 403, "forbidden");
  auto lease = std::make_shared<Lease>();
  lease->rawConn = r->conn;
  for (;;) {
    std::shared_ptr<Lease> old;
    {
      std::lock_guard lk(s->pullMu);
      if (!Lookup(token, true)) {
        old = nullptr;
        s = nullptr;
      } else if (!s->pull) {
        s->pull = lease;
      } else {
        old = s->pull;
      }
    }
    if (!s) co_return co_await Answer(r->conn, 403, "forbidden");
    if (!old) break;
    // The newest pull takes over: the old one wakes and ends.
    old->Stop();
    (void)s->conn->SetReadDeadline(Clock::now());
    co_await old->done.first.Wait();
  }
  auto endLease = [s, lease] {
    {
      std::lock_guard lk(s->pullMu);
      if (s->pull == lease) s->pull = nullptr;
    }
    lease->done.second();
  };
  if (auto w = co_await WriteText(r->conn, kPullHead); !w) {
    r->conn->Close();
    endLease();
    co_return Fail(w.error());
  }
  std::string_view ending;
  pool::Block block(kServerPullBlock);
  for (;;) {
    if (lease->Stopped()) {
      ending = kEndPlain;
      break;
    }
    std::vector<uint8_t> data;
    std::optional<Error> readErr;
    if (!s->pendingDownlink.empty()) {
      data = std::move(s->pendingDownlink);
      s->pendingDownlink.clear();
    } else {
      (void)s->conn->SetReadDeadline(Clock::now() + pullTimeout_);
      // Taken over between the check and the deadline: the new pull's
      // deadline of now may have been overwritten.
      if (lease->Stopped()) {
        ending = kEndPlain;
        break;
      }
      auto ready = co_await s->conn->Read(net::Bytes(block.data(), 0));
      if (ready) {
        auto n = co_await s->conn->Read(block.span());
        if (n) {
          data.assign(block.data(), block.data() + *n);
        } else {
          readErr = n.error();
        }
      } else {
        readErr = ready.error();
      }
    }
    if (readErr) {
      if (Is(*readErr, errs::DeadlineExceeded())) {
        if (poll && !lease->Stopped()) {
          ending = kEndPollIdle;
          (void)Lookup(token, true);
        } else {
          ending = kEndPlain;
        }
      } else if (Is(*readErr, errs::EOF_())) {
        ending = kEndEOF;
        HalfClose(token, false);
      } else {
        CloseSession(token);
        ending = kEndPlain;
      }
      break;
    }
    if (!Lookup(token, true)) {
      ending = kEndPlain;
      break;
    }
    const std::string frame = PullFrame(poll, data);
    (void)r->conn->SetWriteDeadline(Clock::now() + pullTimeout_);
    if (auto w = co_await WriteText(r->conn, frame); !w) {
      s->pendingDownlink = std::move(data);
      ending = {};
      break;
    }
    (void)r->conn->SetWriteDeadline(std::nullopt);
  }
  if (!ending.empty()) (void)co_await WriteText(r->conn, ending);
  r->conn->Close();
  endLease();
  co_return HandleOutcome{HandleResult::Done, nullptr};
}

Task<Result<HandleOutcome>> TunnelServer::StreamOne(RequestPtr r) {
  if (auto w = co_await WriteText(r->conn, kStreamOneHead); !w) {
    r->conn->Close();
    co_return Fail(w.error());
  }
  auto body = r->MakeBody();
  if (!body) {
    r->conn->Close();
    co_return Fail(body.error());
  }
  auto c = std::make_shared<BodyConn>(r->conn, std::move(r->br), std::move(*body));
  co_return HandleOutcome{HandleResult::Tunnel, c};
}

Task<Result<HandleOutcome>> TunnelServer::HandleWS(RequestPtr r) {
  auto u = url::ParseRequestURI(r->target);
  if (!u) co_return co_await Reject(r, 400, "bad request");
  auto [path, inRoot] = httpmask::StripPathRoot(root_, u->path);
  if (!inRoot || path != "/ws") co_return co_await Reject(r, 404, "not found");
  const std::string method = text::ToUpper(text::TrimSpace(r->method));
  if (method != "GET" || !IsWebSocketUpgrade(r->upgrade, r->connection) || r->wsKey.empty())
    co_return co_await Reject(r, 400, "bad request");
  const url::Values q = url::ParseQueryLenient(u->raw_query);
  std::string token = r->authorization;
  if (token.empty()) token = q.Get("auth");
  if (auth_ && !auth_->VerifyValue(token, "ws", r->method, path, now_()))
    co_return co_await Reject(r, 404, "not found");
  auto ed = ParseEarlyDataQuery(q.Get("ed"));
  if (!ed) co_return co_await Reject(r, 400, "bad request");
  std::optional<PreparedServerEarlyHandshake> prepared;
  if (!ed->empty() && early_ && early_->Prepare) {
    auto p = co_await early_->Prepare(std::move(*ed));
    if (!p) co_return co_await Reject(r, 404, "not found");
    prepared = std::move(*p);
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      net::GetWebSocketSecAccept(r->wsKey) + "\r\n";
  if (prepared && !prepared->ResponsePayload.empty())
    answer += "X-Sudoku-Early: " + EncodeEarlyData(prepared->ResponsePayload) + "\r\n";
  answer += "\r\n";
  if (auto w = co_await WriteText(r->conn, answer); !w) {
    r->conn->Close();
    co_return HandleOutcome{HandleResult::Done, nullptr};
  }
  auto rest = r->br->TakeBuffered();
  net::ConnPtr ws =
      vmess::NewWebsocketConn(std::make_shared<PreBufferedConn>(r->conn, std::move(rest)), false);
  if (prepared && prepared->WrapConn) {
    auto w = co_await prepared->WrapConn(ws);
    if (!w) {
      ws->Close();
      co_return HandleOutcome{HandleResult::Done, nullptr};
    }
    if (*w) ws = *w;
  }
  co_return HandleOutcome{HandleResult::Tunnel, ws};
}

}  // namespace zarvo::sudokutunnel
