// The pooled HTTP/1.1 client and the pieces both round trippers share.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/common/async/hop.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/component/http/internal.h"
#include "engine/component/http/roundtrip.h"

namespace zarvo::http {

namespace {

// A request body held in memory. Since the data stays after it is read, Rewind can offer it again
// when Run has to repeat a request on a new connection.
class H1MemoryBody final : public BodyReader {
 public:
  explicit H1MemoryBody(std::string d) : data_(std::move(d)) {}
  Task<Result<size_t>> Read(net::Bytes b) override {
    if (closed_) co_return Fail(errs::Closed());
    if (pos_ >= data_.size()) co_return Fail(errs::EOF_());
    size_t n = std::min(b.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, b.data());
    pos_ += n;
    co_return n;
  }
  void Close() override { closed_ = true; }
  bool Rewind() override {
    pos_ = 0;
    return !closed_;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

const Error& ErrMalformedResponse() {
  static const Error e("malformed HTTP response");
  return e;
}
const Error& ErrServerClosedIdle() {
  static const Error e("http: server closed idle connection");
  return e;
}

std::string H1Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // cast.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One kept-alive connection with the bytes read past the last response.
struct H1ClientConn {
  net::ConnPtr conn;
  std::string key;
  async::Executor ex;
  std::vector<uint8_t> buf = std::vector<uint8_t>(16 << 10);
  // The unread bytes are those from rpos up to rend; they carry over from one response to the next
  // on the same connection.
  size_t rpos = 0, rend = 0;
  // Set when the connection enters the pool and compared with the idle timeout in TakeIdle.
  std::chrono::steady_clock::time_point idleSince;
  std::shared_ptr<void> idleHold;  // while pooled, when the options ask for one
  // Runs once, at the first byte read while set (a request's trace).
  std::function<void()> onFirstByte;

  // Dropping the last reference is what closes a connection that the pool refuses or discards. It
  // needs conn to be set, which Run does right after creating the object.
  ~H1ClientConn() { conn->Close(); }

  // Appends one read behind the unread bytes. When the buffer is filled to its end, the unread
  // part moves to the front first: with rpos at 1000 and rend at 16384, 15384 bytes move and 1000
  // become free. With rpos at 0 there is nothing to gain, so a line longer than the whole buffer
  // counts as malformed.
  Task<Result<size_t>> Fill() {
    if (rpos == rend) rpos = rend = 0;
    if (rend == buf.size()) {
      if (rpos == 0) co_return Fail(ErrMalformedResponse());
      std::copy(buf.begin() + rpos, buf.begin() + rend, buf.begin());
      rend -= rpos;
      rpos = 0;
    }
    auto n = co_await conn->Read(net::Bytes(buf.data() + rend, buf.size() - rend));
    if (!n) co_return Fail(n.error());
    rend += *n;
    // The exchange empties the callback before running it, so it fires once per request.
    if (*n > 0 && onFirstByte) std::exchange(onFirstByte, nullptr)();
    co_return *n;
  }
  // One line without its CRLF.
  Task<Result<std::string>> ReadLine(size_t limit) {
    for (;;) {
      auto b = std::string_view(reinterpret_cast<const char*>(buf.data()) + rpos, rend - rpos);
      // A bare LF ends a line as well as CRLF does; a CR before it is cut off below.
      if (auto i = b.find('\n'); i != std::string_view::npos) {
        std::string line(b.substr(0, i));
        rpos += i + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      // Reached while no line end is buffered. Whatever the limit, Fill fails once the full 16 KiB
      // are one unfinished line.
      if (b.size() > limit) co_return Fail(ErrMalformedResponse());
      auto n = co_await Fill();
      if (!n) co_return Fail(n.error());
    }
  }
};
using H1ClientConnPtr = std::shared_ptr<H1ClientConn>;

class H1Transport;

// What a request's writer and its response's reader share.
struct H1Exchange {
  // Release moves this out, so the response body keeps a reference of its own.
  H1ClientConnPtr c;
  // Weak, so that a response still held by a caller does not keep the transport alive.
  std::weak_ptr<H1Transport> owner;
  // Closes the connection when the request's context ends; Release lets go of it before pooling,
  // or a late cancel would close a connection that serves another request.
  async::Context::Registration onCancel;
  std::mutex mu;
  bool writeDone = false, writeOK = false;
  // reusable starts as true in Once and is only lowered after that; released makes the hand-back
  // happen once.
  bool readDone = false, reusable = false, released = false;
  async::Notifier changed;
};

// Keeps idle connections by key and runs one exchange at a time on each. RoundTrip goes to Run,
// which takes an idle connection or dials one, and Once performs the exchange on that connection's
// executor. The request's pump and the response's body both end in Release, which pools the
// connection or drops it. mu_ guards closed_, idle_ and active_.
class H1Transport final : public RoundTripper, public std::enable_shared_from_this<H1Transport> {
 public:
  H1Transport(DialFunc dial, H1TransportOptions o) : dial_(std::move(dial)), opts_(o) {}

  Task<Result<RTResponse>> RoundTrip(RTRequest req) override {
    // The coroutine holds a reference, so the transport outlives its awaits even if the caller
    // drops it.
    auto self = shared_from_this();
    co_return co_await Run(self, std::move(req));
  }
  void CloseIdleConnections() override {
    // Declared before the lock guard and so destroyed after it: the connections close once mu_ is
    // free.
    std::deque<H1ClientConnPtr> idle;
    std::lock_guard lk(mu_);
    idle.swap(idle_);
  }
  Result<void> Close() override {
    std::vector<std::weak_ptr<H1ClientConn>> active;
    {
      std::lock_guard lk(mu_);
      // From here on Run refuses new attempts and Release pools nothing more.
      closed_ = true;
      idle_.clear();
      active.swap(active_);
    }
    // Connections in use are closed outside the lock, which makes their pending reads and writes
    // fail.
    for (auto& w : active)
      if (auto c = w.lock()) c->conn->Close();
    return {};
  }

  // Back into the pool once both directions ended cleanly; else closed.
  void Release(std::shared_ptr<H1Exchange> x) {
    H1ClientConnPtr c;
    {
      std::lock_guard lk(x->mu);
      // Both the pump and the response body call this, in either order. The first caller finds the
      // other half unfinished and returns; the second one gets through.
      if (x->released || !x->writeDone || !x->readDone) return;
      x->released = true;
      c = std::move(x->c);
      if (!x->writeOK || !x->reusable) {
        c->conn->Close();
        return;
      }
    }
    // Must come before the push: once pooled, the connection no longer belongs to this request's
    // context.
    x->onCancel.Release();
    c->idleSince = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    // Returning here drops c, and the connection closes with its last reference. maxIdle counts
    // the idle connections of all keys together.
    if (closed_ || idle_.size() >= opts_.maxIdle) return;
    // An idleHold that yields null vetoes the pooling.
    if (opts_.idleHold && !(c->idleHold = opts_.idleHold())) return;
    idle_.push_back(std::move(c));
  }

  size_t maxHeaderBytes() const { return opts_.maxHeaderBytes; }

 private:
  H1ClientConnPtr TakeIdle(const std::string& key) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    // Clears out what has idled too long under any key, not just the one asked for, so a stale
    // connection is never handed out.
    std::erase_if(idle_, [&](const H1ClientConnPtr& c) { return now - c->idleSince > opts_.idleTimeout; });
    // Release appends, so going backwards finds the most recently used connection, the one least
    // likely to have been closed by the server meanwhile.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key == key) {
        auto c = *it;
        // A reverse iterator's base is one element further on: for the last element base() is
        // end(), so the next iterator's base is the element itself.
        idle_.erase(std::next(it).base());
        // The hold covers time in the pool and ends when the connection is used again.
        c->idleHold.reset();
        return c;
      }
    }
    return nullptr;
  }

  static Task<Result<RTResponse>> Run(std::shared_ptr<H1Transport> self, RTRequest req);
  static Task<Result<RTResponse>> Once(std::shared_ptr<H1Transport> self, RTRequest* req, H1ClientConnPtr c,
                                       bool* retry);

  DialFunc dial_;
  H1TransportOptions opts_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<H1ClientConnPtr> idle_;
  // Weak, so Close can reach connections in use while their exchanges decide how long they live.
  std::vector<std::weak_ptr<H1ClientConn>> active_;

  friend class H1RespBody;
  void Track(const H1ClientConnPtr& c) {
    std::lock_guard lk(mu_);
    std::erase_if(active_, [](const std::weak_ptr<H1ClientConn>& w) { return w.expired(); });
    active_.push_back(c);
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
};

// Copies the request body onto the connection (chunked when its size is not
// known), then reports how it went.
Task<void> H1PumpBody(std::shared_ptr<H1Exchange> x, BodyReaderPtr body, bool chunked, async::Context ctx) {
  auto c = x->c;
  std::vector<uint8_t> b(32 << 10);
  bool ok = false;
  std::optional<Error> failed;
  if (body) {
    for (;;) {
      // Chunked data is read 16 bytes into the buffer, leaving room for the size line in front
      // and, in both modes, two bytes behind. A chunk then goes out in one write without moving
      // its data; the largest holds 32750 bytes.
      size_t off = chunked ? 16 : 0;
      auto n = co_await body->Read(net::Bytes(b.data() + off, b.size() - off - 2));
      if (!n) {
        if (!Is(n.error(), errs::EOF_())) {
          failed = n.error();
          break;
        }
        // The zero chunk and the empty line behind it end the body; without them the server would
        // go on waiting.
        if (chunked) {
          static const std::string_view end = "0\r\n\r\n";
          auto w = co_await c->conn->Write(
              net::ConstBytes(reinterpret_cast<const uint8_t*>(end.data()), end.size()));
          if (!w) {
            failed = w.error();
            break;
          }
        }
        ok = true;
        break;
      }
      // Must not be sent as a chunk, since a size of zero would end the body early.
      if (*n == 0) continue;
      size_t start = 0, len = *n;
      if (chunked) {
        char hex[16];
        auto r = std::to_chars(hex, hex + 14, *n, 16);
        size_t hl = static_cast<size_t>(r.ptr - hex);
        hex[hl++] = '\r';
        hex[hl++] = '\n';
        // The size line is placed right against the data: 4096 bytes give "1000" and CRLF, so hl
        // is 6, start is 10 and len is 6 + 4096 + 2 = 4104.
        start = off - hl;
        std::copy_n(hex, hl, b.data() + start);
        b[off + *n] = '\r';
        b[off + *n + 1] = '\n';
        len = hl + *n + 2;
      }
      auto w = co_await c->conn->Write(net::ConstBytes(b.data() + start, len));
      if (!w) {
        failed = w.error();
        break;
      }
    }
    body->Close();
    httputils::TraceWroteRequest(ctx, failed ? &*failed : nullptr);
  } else {
    // Without a body the head was the whole request, and Once has already written it.
    ok = true;
  }
  // After half a request nothing more can be sent on this connection, and closing it also ends a
  // read that still waits for the answer.
  if (!ok) c->conn->Close();
  {
    // The outcome is stored before Release is called, and the lock is let go first because Release
    // takes the same mutex.
    std::lock_guard lk(x->mu);
    x->writeDone = true;
    x->writeOK = ok;
  }
  x->changed.Notify();
  if (auto owner = x->owner.lock()) owner->Release(x);
}

// The response body: Content-Length, chunked, or until the server closes.
class H1RespBody final : public BodyReader, public std::enable_shared_from_this<H1RespBody> {
 public:
  enum class Framing { kNone, kLength, kChunked, kClose };
  H1RespBody(std::shared_ptr<H1Exchange> x, Framing f, uint64_t length)
      : x_(std::move(x)), f_(f), left_(length) {
    // With nothing to read, the read half is over at once, and the connection can return to the
    // pool without the caller touching the body.
    if (f_ == Framing::kNone || (f_ == Framing::kLength && left_ == 0)) Finish(true);
  }
  ~H1RespBody() override { Close(); }

  // Reads run on the connection's executor; a caller elsewhere hops there.
  Task<Result<size_t>> Read(net::Bytes b) override {
    // Already on the connection's io_context thread, the read runs directly and saves the hop.
    if (auto* e = conn_->ex.target<boost::asio::io_context::executor_type>();
        e && e->running_in_this_thread())
      co_return co_await ReadHere(b);
    // The shared pointer keeps the body alive while the read runs on the other executor; b must
    // stay valid until then too.
    auto op = zarvo::async::On(conn_->ex, ReadOn(shared_from_this(), b));
    co_return co_await std::move(op);
  }
  static Task<Result<size_t>> ReadOn(std::shared_ptr<H1RespBody> self, net::Bytes b) {
    co_return co_await self->ReadHere(b);
  }
  Task<Result<size_t>> ReadHere(net::Bytes b) {
    if (closed_) co_return Fail(errs::Closed());
    if (done_) co_return Fail(errs::EOF_());
    if (b.empty()) co_return 0;
    auto& c = *conn_;
    // Zero left in chunked framing means standing between two chunks, so a size line comes next.
    if (f_ == Framing::kChunked && left_ == 0) {
      auto size = co_await NextChunk();
      if (!size) co_return Fail(size.error());
      // NextChunk met the zero chunk and has read the trailers.
      if (done_) co_return Fail(errs::EOF_());
    }
    if (c.rpos == c.rend) {
      auto n = co_await c.Fill();
      if (!n) {
        // Without a length the server ends the body by closing, so this is a regular end, but the
        // connection is used up.
        if (f_ == Framing::kClose && Is(n.error(), errs::EOF_())) {
          Finish(false);
          co_return Fail(errs::EOF_());
        }
        Fail_();
        // In the other framings the connection ended before the promised bytes came, so the caller
        // must not take it for the end of the body.
        co_return Fail(Is(n.error(), errs::EOF_()) ? errs::UnexpectedEOF() : n.error());
      }
    }
    size_t n = std::min(b.size(), c.rend - c.rpos);
    // Buffered bytes past the body or chunk are left alone: with 1000 buffered and 300 left, at
    // most 300 go out.
    if (f_ != Framing::kClose) n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    std::copy_n(c.buf.data() + c.rpos, n, b.data());
    c.rpos += n;
    if (f_ != Framing::kClose) left_ -= n;
    if (f_ == Framing::kChunked && left_ == 0) {
      // The CRLF behind the chunk.
      auto line = co_await c.ReadLine(2);
      if (!line || !line->empty()) {
        Fail_();
        co_return Fail(line ? ErrMalformedResponse() : line.error());
      }
    }
    // Finishes with the last byte and not at the next read, so the connection is free even if the
    // caller stops at the announced length.
    if (f_ == Framing::kLength && left_ == 0) Finish(true);
    co_return n;
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    // The unread rest would be taken for the next response, so an abandoned body costs its
    // connection.
    if (!done_) Fail_();
  }
  Header Trailer() const override { return trailer_; }

 private:
  // Reads a size line into left_, or for a zero size the trailers too, and then finishes the body.
  // "1F4;x=1" loses its extension and gives 500.
  Task<Result<void>> NextChunk() {
    auto line = co_await conn_->ReadLine(4096);
    if (!line) {
      Fail_();
      co_return Fail(line.error());
    }
    std::string_view s = *line;
    if (auto i = s.find(';'); i != std::string_view::npos) s = s.substr(0, i);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    uint64_t size = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), size, 16);
    // Rejects an empty size, trailing text such as "5x" and a number that does not fit in 64 bits.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      Fail_();
      co_return Fail(ErrMalformedResponse());
    }
    if (size == 0) {
      // Trailers up to the empty line.
      for (int i = 0; i < 64; ++i) {
        auto t = co_await conn_->ReadLine(8192);
        if (!t) {
          Fail_();
          co_return Fail(t.error());
        }
        // Here the response is complete to its last byte, so the connection may carry another one.
        if (t->empty()) {
          Finish(true);
          co_return Result<void>{};
        }
        if (auto colon = t->find(':'); colon != std::string::npos && colon > 0) {
          std::string v = t->substr(colon + 1);
          while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
          while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
          trailer_.emplace_back(CanonicalHeaderKey(t->substr(0, colon)), std::move(v));
        }
      }
      // 64 lines went by without the empty one that ends the trailers.
      Fail_();
      co_return Fail(ErrMalformedResponse());
    }
    left_ = size;
    co_return Result<void>{};
  }
  // Ends the read half as not reusable, which keeps the connection out of the pool even when the
  // request went out whole.
  void Fail_() {
    done_ = true;
    conn_->conn->Close();
    Report(false);
  }
  void Finish(bool reusable) {
    done_ = true;
    Report(reusable);
  }
  void Report(bool reusable) {
    // Finish or Fail_ may come again, for instance from the destructor; the first report counts.
    if (reported_) return;
    reported_ = true;
    {
      // The scope frees x_->mu before Release locks it; std::mutex is not recursive, so holding it
      // would deadlock.
      std::lock_guard lk(x_->mu);
      x_->readDone = true;
      x_->reusable = x_->reusable && reusable;
    }
    if (auto owner = x_->owner.lock()) owner->Release(x_);
  }

  std::shared_ptr<H1Exchange> x_;
  // Copied before the constructor's body runs, because Finish may lead to Release, which empties
  // x_->c. It must stay declared after x_, as members are initialized in that order.
  H1ClientConnPtr conn_ = x_->c;
  Framing f_;
  uint64_t left_;
  bool done_ = false, closed_ = false, reported_ = false;
  Header trailer_;
};

Task<Result<RTResponse>> H1Transport::Run(std::shared_ptr<H1Transport> self, RTRequest req) {
  std::string key = req.host;
  for (int attempt = 0;; ++attempt) {
    if (self->Closed()) co_return Fail(errs::Closed());
    // Just the first attempt tries the pool. The second dials, so reused is false and its result
    // is final: a request goes out at most twice.
    H1ClientConnPtr c = attempt == 0 ? self->TakeIdle(key) : nullptr;
    bool reused = c != nullptr;
    if (!c) {
      auto op = self->dial_(req.ctx);
      auto conn = co_await async::Bind(req.ctx, std::move(op));
      if (!conn) co_return Fail(conn.error());
      c = std::make_shared<H1ClientConn>();
      c->conn = *conn;
      c->key = key;
      c->ex = (*conn)->GetExecutor();
    }
    self->Track(c);
    bool retry = false;
    // The exchange runs where the connection lives.
    auto op = zarvo::async::On(c->ex, Once(self, &req, c, &retry));
    auto r = co_await std::move(op);
    // A failure on a fresh connection is a real one; on a pooled one it may just mean that the
    // server closed it while idle.
    if (r || !reused || !retry) co_return r;
    // The failed attempt may have read part of the body. If it cannot start over, the first error
    // is returned.
    if (req.body && !req.body->Rewind()) co_return r;
  }
}

// Writes the head, leaves the body to a spawned pump and reads the answer's head; the body of the
// answer is read later through resp.Body. *retry tells Run that the failure allows another attempt
// on a new connection. req and retry live in Run's frame, which waits for this to end.
Task<Result<RTResponse>> H1Transport::Once(std::shared_ptr<H1Transport> self, RTRequest* req,
                                           H1ClientConnPtr c, bool* retry) {
  httputils::TraceGotConn(req->ctx, *c->conn);
  auto x = std::make_shared<H1Exchange>();
  x->c = c;
  x->owner = self;
  x->reusable = true;
  auto conn = c->conn;
  // The handler captures the bare connection: x owns the registration, and a handler holding x
  // could keep both alive.
  x->onCancel = req->ctx.OnDone(c->ex, [conn] { conn->Close(); });

  // A negative contentLength means that the size is not known in advance.
  bool chunked = req->body && req->contentLength < 0;
  std::string head;
  head.reserve(512);
  head += req->method + " " + req->target + " HTTP/1.1\r\nHost: " + req->host + "\r\n";
  for (auto& [k, v] : req->header) {
    auto lk = H1Lower(k);
    // Host and the framing lines are written here from req's own fields, and a second copy from
    // the caller could contradict them. The caller's Connection is left out too.
    if (lk == "host" || lk == "content-length" || lk == "transfer-encoding" || lk == "connection") continue;
    std::string val = v;
    // A line break inside a value would start a new header line. CR and LF each become a space, so
    // "a", CRLF, "B: c" goes out as one value with two spaces in it.
    std::replace(val.begin(), val.end(), '\r', ' ');
    std::replace(val.begin(), val.end(), '\n', ' ');
    head += k + ": " + val + "\r\n";
  }
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (req->body) {
    head += "Content-Length: " + std::to_string(req->contentLength) + "\r\n";
  } else if (req->method == "POST" || req->method == "PUT" || req->method == "PATCH") {
    // These methods normally carry a body, so its absence is stated.
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";
  const auto* trace = req->ctx.Value(httputils::ClientTraceContextKey);
  // Set before the request goes out, so that it is in place for the first Fill that brings bytes.
  c->onFirstByte = trace ? trace->GotFirstResponseByte : nullptr;
  auto w = co_await conn->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  if (!w) {
    *retry = true;
    conn->Close();
    c->onFirstByte = nullptr;
    httputils::TraceWroteRequest(req->ctx, &w.error());
    co_return Fail(w.error());
  }
  // Without a body the request is out with its head; a body's pump tells
  // when it has gone too.
  if (!req->body) httputils::TraceWroteRequest(req->ctx, nullptr);
  // Runs beside the reading below, so an answer that comes before the whole body is sent is still
  // read. The pump shares x and may outlive this call.
  async::Spawn(c->ex, H1PumpBody(x, req->body, chunked, req->ctx));

  // The head of the final answer (interim 1xx skipped).
  RTResponse resp;
  bool any = false;
  for (;;) {
    auto status = co_await c->ReadLine(self->maxHeaderBytes());
    if (!status) {
      conn->Close();
      // A cancelled context closes the connection, which shows up as a read error; the context's
      // own error says what really happened.
      if (auto e = req->ctx.Err()) co_return Fail(*e);
      *retry = !any && c->rend == 0;
      // No byte of an answer arrived, so Run may repeat the request if the connection came from
      // the pool.
      if (*retry) co_return Fail(ErrServerClosedIdle());
      co_return Fail(status.error());
    }
    any = true;
    std::string_view s = *status;
    // The fixed layout is "HTTP/1.1 200": the minor version at index 7, a space at 8 and the code
    // at 9 to 11, 12 characters at least.
    if (s.size() < 12 || !s.starts_with("HTTP/1.") || s[8] != ' ') {
      conn->Close();
      co_return Fail(ErrMalformedResponse());
    }
    int code = 0;
    auto r = std::from_chars(s.data() + 9, s.data() + 12, code);
    // Catches short numbers too: "20x" parses as 20 and falls below 100.
    if (r.ec != std::errc() || code < 100 || code > 999) {
      conn->Close();
      co_return Fail(ErrMalformedResponse());
    }
    resp.StatusCode = code;
    // Keeps the code with the reason, as in "200 OK".
    resp.Status = std::string(s.substr(9));
    bool http10 = s[7] == '0';
    Header h;
    // Adds up the status line and the header lines without their line ends, so many short lines
    // meet the limit just as one long line does.
    size_t total = s.size();
    for (;;) {
      auto line = co_await c->ReadLine(self->maxHeaderBytes());
      if (!line) {
        conn->Close();
        co_return Fail(line.error());
      }
      if (line->empty()) break;
      total += line->size();
      auto colon = line->find(':');
      if (total > self->maxHeaderBytes() || colon == std::string::npos || colon == 0) {
        conn->Close();
        co_return Fail(ErrMalformedResponse());
      }
      std::string v = line->substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      h.emplace_back(CanonicalHeaderKey(line->substr(0, colon)), std::move(v));
    }
    // An interim answer is dropped with its headers and the next status line is read. 101 is
    // final, since the protocol changes after it.
    if (code >= 100 && code < 200 && code != 101) continue;
    resp.Headers = std::move(h);
    // Lowers the stored name but not k, so callers pass lower-case names. The first match wins and
    // a missing header gives an empty string.
    auto get = [&](std::string_view k) {
      for (auto& [hk, hv] : resp.Headers)
        if (H1Lower(hk) == k) return hv;
      return std::string();
    };
    // HTTP/1.1 connections persist unless told otherwise, HTTP/1.0 ones just when the server says
    // keep-alive.
    if (HasToken(get("connection"), "close") || (http10 && !HasToken(get("connection"), "keep-alive")))
      x->reusable = false;
    H1RespBody::Framing f = H1RespBody::Framing::kClose;
    uint64_t length = 0;
    auto te = get("transfer-encoding");
    auto cl = get("content-length");
    // These answers have no body whatever their headers say: a HEAD answer may give the length
    // that a GET would have.
    if (req->method == "HEAD" || code == 204 || code == 304) {
      f = H1RespBody::Framing::kNone;
    } else if (!te.empty()) {
      // Tested ahead of Content-Length, so Transfer-Encoding decides when both are present.
      if (!HasToken(te, "chunked")) {
        conn->Close();
        co_return Fail(ErrMalformedResponse());
      }
      f = H1RespBody::Framing::kChunked;
    } else if (!cl.empty()) {
      auto rr = std::from_chars(cl.data(), cl.data() + cl.size(), length);
      // The whole value must be one number: "12, 12" is refused, as is one that overflows.
      if (rr.ec != std::errc() || rr.ptr != cl.data() + cl.size()) {
        conn->Close();
        co_return Fail(ErrMalformedResponse());
      }
      f = H1RespBody::Framing::kLength;
    } else {
      // The body runs to the end of the connection, which leaves nothing to reuse.
      x->reusable = false;
    }
    // After 101 the connection speaks another protocol and must not return to the pool.
    if (code == 101) x->reusable = false;
    // Comes after the last change to x->reusable: the constructor may already report the read as
    // done, and from then on Release may act on that flag.
    resp.Body = std::make_shared<H1RespBody>(x, f, length);
    co_return resp;
  }
}

}  // namespace

BodyReaderPtr BytesBody(std::string data) { return std::make_shared<H1MemoryBody>(std::move(data)); }

// Reads until the first failure, the regular end included. An HTTP/1.1 response read to its end
// can give its connection back to the pool, where closing it early would lose it.
Task<void> DrainAndClose(BodyReaderPtr body) {
  std::vector<uint8_t> b(8 << 10);
  for (;;) {
    auto n = co_await body->Read(b);
    if (!n) break;
  }
  body->Close();
}

RoundTripperPtr NewH1Transport(DialFunc dial, H1TransportOptions opts) {
  return std::make_shared<H1Transport>(std::move(dial), opts);
}

// Gives the code with its text, as in "404 Not Found"; a code outside the table gives the bare
// number, so 418 becomes "418".
std::string StatusLine(int code) {
  static const std::pair<int, const char*> texts[] = {{200, "OK"},
                                                      {201, "Created"},
                                                      {202, "Accepted"},
                                                      {203, "Non-Authoritative Information"},
                                                      {204, "No Content"},
                                                      {206, "Partial Content"},
                                                      {301, "Moved Permanently"},
                                                      {302, "Found"},
                                                      {304, "Not Modified"},
                                                      {400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {405, "Method Not Allowed"},
                                                      {409, "Conflict"},
                                                      {413, "Request Entity Too Large"},
                                                      {429, "Too Many Requests"},
                                                      {500, "Internal Server Error"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"},
                                                      {504, "Gateway Timeout"}};
  for (auto& [c, t] : texts)
    if (c == code) return std::to_string(code) + " " + t;
  return std::to_string(code);
}

}  // namespace zarvo::http
