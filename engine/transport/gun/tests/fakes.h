// Small fakes for the gun tests: a body reader that hands out scripted
// chunks, and a round tripper whose "server" echoes the request body back.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "engine/common/async/notifier.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/tcp.h"
#include "engine/transport/gun/gun.h"
#include "tests/support/coro.h"

namespace zarvo::gun::testutil {

// A handler body that ends at once (the fallback of tests that expect none).
inline Task<void> Done() { co_return; }

// A TCP connection to 127.0.0.1:port.
inline Task<Result<net::ConnPtr>> DialPort(uint16_t port) {
  auto c = co_await net::DialTcp(netip::AddrPort(netip::Addr::V4Loopback(), port));
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(*c);
}


using Bytes = std::vector<uint8_t>;

// Hands out the given chunks one per read (cut to the read's size), then the
// end error (EOF unless given).
class ScriptReader final : public BodyReader {
 public:
  explicit ScriptReader(std::vector<Bytes> chunks, std::optional<Error> end = std::nullopt)
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}
  Task<Result<size_t>> Read(net::Bytes b) override {
    if (closed_) co_return Fail(errs::Closed());
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (chunks_.empty()) co_return Fail(end_ ? *end_ : errs::EOF_());
    auto& c = chunks_.front();
    const size_t n = std::min(b.size(), c.size());
    std::copy_n(c.begin(), n, b.begin());
    c.erase(c.begin(), c.begin() + n);
    co_return n;
  }
  void Close() override { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  std::deque<Bytes> chunks_;
  std::optional<Error> end_;
  std::atomic<bool> closed_{false};
};

// A body reader over one end of an in-memory connection.
class ConnReader final : public BodyReader {
 public:
  explicit ConnReader(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(net::Bytes b) override { return c_->Read(b); }
  void Close() override { c_->Close(); }

 private:
  net::ConnPtr c_;
};

// Each call's "server" copies the request body back as the response body
// (the framed bytes as they are), or fails the call with `fail`. Calls may
// be held until Release() so that a test controls when a call completes.
class EchoTripper final : public RoundTripper {
 public:
  std::optional<Error> fail;
  bool hold = false;
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};

  void Release() {
    released_ = true;
    changed_.Notify();
  }

  Task<Result<InitResult>> RoundTrip(CallRequest req) override {
    ++calls;
    {
      std::lock_guard lk(mu);
      last_path = req.path;
      last_header = req.header;
    }
    while (hold && !released_) {
      const uint64_t gen = changed_.Generation();
      if (released_) break;
      if (!co_await changed_.Wait(gen)) co_return Fail(errs::Canceled());
    }
    if (fail) co_return Fail(*fail);
    if (auto e = req.ctx.Err()) co_return Fail(*e);
    auto [a, b] = net::deadline::Pipe(req.body->GetExecutor());
    async::Spawn(req.body->GetExecutor(), Copy(req.body, a));
    co_return InitResult{std::make_shared<ConnReader>(b), {}, {}};
  }
  void Close() override { closed = true; }

  std::mutex mu;  // calls come from several threads in the pool tests
  std::string last_path;
  http::Header last_header;

 private:
  static Task<void> Copy(net::ConnPtr from, net::ConnPtr to) {
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = co_await from->Read(b);
      if (!n) break;
      auto w = co_await to->Write(net::ConstBytes(b.data(), *n));
      if (!w) break;
    }
    to->Close();
  }
  std::atomic<bool> released_{false};
  async::Notifier changed_;
};

// Keeps every write as it came, so a test sees how messages were cut.
class RecordWriter final : public BodyWriter {
 public:
  std::vector<Bytes> writes;
  int flushes = 0;
  bool flushable = false;
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  bool CanFlush() const override { return flushable; }
  Task<Result<void>> Flush() override {
    ++flushes;
    co_return Result<void>{};
  }
};

inline net::Executor Ex() { return zarvo::testing::TestRuntime().ExecutorAt(0); }

inline Task<Result<InitResult>> Ready(std::shared_ptr<BodyReader> r) {
  co_return InitResult{std::move(r), {}, {}};
}

// A stream whose initialisation yields r and whose messages go to w.
inline std::shared_ptr<Conn> ConnOver(std::shared_ptr<BodyReader> r, std::shared_ptr<BodyWriter> w,
                                      net::Executor ex) {
  Conn::Options o;
  o.init = [r] { return Ready(r); };
  o.writer = std::move(w);
  return Conn::New(std::move(ex), std::move(o));
}

// Reads everything a stream yields over the given body chunks, `step` bytes
// per read; the end's error text, "EOF" for a clean end.
struct ReadOut {
  Bytes data;
  std::string end;
};
inline Task<ReadOut> ReadToEnd(std::shared_ptr<Conn> c, size_t step) {
  ReadOut out;
  Bytes b(step);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) {
      out.end = n.error().Text();
      co_return out;
    }
    out.data.insert(out.data.end(), b.begin(), b.begin() + *n);
  }
}
inline ReadOut ReadAllOf(std::vector<Bytes> chunks, size_t step) {
  auto c =
      ConnOver(std::make_shared<ScriptReader>(std::move(chunks)), std::make_shared<RecordWriter>(), Ex());
  return zarvo::testing::Await(ReadToEnd(c, step));
}

inline Bytes Frame(const Bytes& payload) {
  Bytes out(kFrontHeadroom + payload.size());
  const size_t h = EncodeHeader(out, payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + h);
  out.resize(h + payload.size());
  return out;
}

}  // namespace zarvo::gun::testutil
