// Test support for the WebSocket tests: a small HTTP/1.1 front that parses
// one request head and hands it to a handler through the engine's server
// interface (ServerRequest, ResponseWriter with Flush and Hijack), so the
// server half runs as it does inside the real server; and helpers for raw
// loopback peers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/wrappers.h"
#include "engine/component/http/server.h"
#include "engine/transport/vmess/http.h"
#include "engine/transport/vmess/websocket.h"

namespace zarvo::vmess::testutil {

namespace asio = boost::asio;
using net::ConnPtr;

inline net::ConstBytes Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Text(net::ConstBytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

struct TcpPair {
  ConnPtr a, b;  // a dialled, b accepted
};

inline Task<TcpPair> MakeTcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  auto accept = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
  auto a = co_await net::DialTcp((*l)->Addr());
  auto b = co_await std::move(accept);
  co_return TcpPair{*a, *b};
}

// Reads until the peer ends the stream (or at most `max` bytes).
inline Task<std::string> ReadAll(ConnPtr c, size_t max = SIZE_MAX) {
  std::string out;
  std::vector<uint8_t> buf(64 << 10);
  while (out.size() < max) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return out;
}

// Reads in chunks of `chunk` bytes until the stream fails: what was read
// and the text of the error that ended it.
struct ReadOutcome {
  std::string data, err;
};
inline Task<ReadOutcome> ReadUntilError(ConnPtr c, size_t chunk) {
  ReadOutcome out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      out.err = n.error().Text();
      co_return out;
    }
    out.data.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// Reads exactly n bytes (fewer when the stream ends).
inline Task<std::string> ReadN(ConnPtr c, size_t n) {
  std::string out(n, '\0');
  auto r = co_await net::ReadFull(c, net::Bytes(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!r) out.clear();
  co_return out;
}

class TestRequest final : public http::ServerRequest {
 public:
  async::Context Context() const override { return async::Context::Background(); }
  Task<Result<size_t>> ReadBody(net::Bytes) override { co_return Fail(errs::EOF_()); }
};

// An HTTP/1.1 response writer over the accepted connection; hijack hands
// over what the front read past the head.
class TestWriter final : public http::ResponseWriter {
 public:
  explicit TestWriter(std::shared_ptr<net::BufferedConn> c, bool hijackable = true)
      : c_(std::move(c)), hijackable_(hijackable) {}
  http::Header& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (auto f = co_await Flush(); !f) co_return Fail(f.error());
    co_return co_await c_->Write(b);
  }
  Task<Result<void>> Flush() override {
    if (head_sent_) co_return Result<void>{};
    head_sent_ = true;
    const int status = status_ ? status_ : 200;
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + (status == 101 ? " Switching Protocols" : " X") + "\r\n";
    for (const auto& [k, v] : headers_) head += k + ": " + v + "\r\n";
    head += "\r\n";
    auto w = co_await c_->Write(Bytes(head));
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  bool CanHijack() const override { return hijackable_; }
  Task<Result<http::Hijacked>> Hijack() override {
    auto cached = c_->ReadCached();
    http::Hijacked h{c_->conn(), std::vector<uint8_t>(cached.begin(), cached.end())};
    co_return h;
  }
  int status() const { return status_; }

 private:
  std::shared_ptr<net::BufferedConn> c_;
  bool hijackable_;
  http::Header headers_;
  int status_ = 0;
  bool head_sent_ = false;
};

// What the front saw of one request.
struct SeenRequest {
  std::string head;  // the raw request head (test front only)
  std::string target;
  http::Header headers;
  std::string error;  // the server half's error, when it failed
};
// Written by the server's loop, read by the test thread.
class Seen {
 public:
  SeenRequest Get() const {
    std::lock_guard lk(mu_);
    return r_;
  }
  void Update(const std::function<void(SeenRequest&)>& f) {
    std::lock_guard lk(mu_);
    f(r_);
  }

 private:
  mutable std::mutex mu_;
  SeenRequest r_;
};

// Serves one upgrade request on c: parses the head, runs the server half,
// answers 500 when it fails, else hands the stream to `then`.
inline Task<void> ServeOne(ConnPtr raw, std::shared_ptr<Seen> seen, std::function<Task<void>(ConnPtr)> then,
                           bool hijackable = true) {
  auto c = net::BufferedConn::New(raw);
  auto head = co_await detail::ReadHead(c, 1 << 20, Error("too large"));
  if (!head) {
    raw->Close();
    co_return;
  }
  seen->Update([&](SeenRequest& r) { r.head = *head; });
  TestRequest req;
  std::string_view h = *head;
  size_t eol = h.find("\r\n");
  std::string_view line = h.substr(0, eol);
  req.Method = std::string(line.substr(0, line.find(' ')));
  req.RequestURI = std::string(line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1));
  seen->Update([&](SeenRequest& r) { r.target = req.RequestURI; });
  h.remove_prefix(eol + 2);
  while (!h.empty() && !h.starts_with("\r\n")) {
    size_t e = h.find("\r\n");
    std::string_view l = h.substr(0, e);
    size_t colon = l.find(':');
    std::string k = http::CanonicalHeaderKey(l.substr(0, colon));
    std::string v(l.substr(colon + 1));
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    if (k == "Host")
      req.Host = v;
    else
      req.Headers.emplace_back(k, v);
    h.remove_prefix(e + 2);
  }
  seen->Update([&](SeenRequest& r) { r.headers = req.Headers; });
  TestWriter w(c, hijackable);
  auto up = co_await StreamUpgradedWebsocketConn(req, w);
  if (!up) {
    seen->Update([&](SeenRequest& r) { r.error = up.error().Text(); });
    auto ww = std::make_shared<TestWriter>(c);
    ww->Headers() = w.Headers();
    ww->WriteHeader(UpgradeFailureStatus(up.error()));
    (void)co_await ww->Write(Bytes(up.error().Text()));
    raw->Close();
    co_return;
  }
  co_await then(*up);
}

// A listener whose every connection is served by ServeOne; the last
// request seen is kept.
struct UpgradeServer {
  std::shared_ptr<net::TcpListener> listener;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  static Task<std::shared_ptr<UpgradeServer>> Start(std::function<Task<void>(ConnPtr)> then) {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<UpgradeServer>();
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    s->listener = std::move(*l);
    async::Spawn(ex, Loop(s->listener, s->seen, std::move(then)));
    co_return s;
  }
  static Task<void> Loop(std::shared_ptr<net::TcpListener> l, std::shared_ptr<Seen> seen,
                         std::function<Task<void>(ConnPtr)> then) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      async::Spawn((*c)->GetExecutor(), ServeOne(*c, seen, then));
    }
  }
  uint16_t Port() const { return listener->Addr().port(); }
  ~UpgradeServer() { listener->Close(); }
};

// The same front in the engine's HTTP server: its handler runs the server
// half; a failure is answered with 500 and the error text.
// coroutine-ok: the server keeps the request and writer until the handler's task ends
inline Task<void> HandleUpgrade(http::ServerRequest& req, http::ResponseWriter& w, std::shared_ptr<Seen> seen,
                                std::function<Task<void>(ConnPtr)> then) {
  seen->Update([&](SeenRequest& r) {
    r.target = req.RequestURI;
    r.headers = req.Headers;
  });
  auto up = co_await StreamUpgradedWebsocketConn(req, w);
  if (!up) {
    seen->Update([&](SeenRequest& r) { r.error = up.error().Text(); });
    w.WriteHeader(UpgradeFailureStatus(up.error()));
    (void)co_await w.Write(Bytes(up.error().Text()));
    co_return;
  }
  co_await then(*up);
}

struct HttpUpgradeServer {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<http::Server> server;
  std::shared_ptr<net::TcpListener> listener;

  static Task<std::shared_ptr<HttpUpgradeServer>> Start(std::function<Task<void>(ConnPtr)> then) {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<HttpUpgradeServer>();
    auto seen = s->seen;
    s->server =
        std::make_unique<http::Server>([seen, then](http::ServerRequest& req, http::ResponseWriter& w) {
          return HandleUpgrade(req, w, seen, then);
        });
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    s->listener = std::move(*l);
    async::Spawn(ex, s->server->Serve(s->listener));
    co_return s;
  }
  uint16_t Port() const { return listener->Addr().port(); }
  ~HttpUpgradeServer() {
    listener->Close();
    server->Close();
  }
};

// Relays the upgraded stream to a TCP service on loopback.
inline Task<void> RelayToPort(ConnPtr up, uint16_t port) {
  auto target = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
  if (!target) {
    up->Close();
    co_return;
  }
  co_await net::Relay(up, *target);
}
inline std::function<Task<void>(ConnPtr)> RelayTo(uint16_t port) {
  return [port](ConnPtr up) { return RelayToPort(std::move(up), port); };
}

// Echoes the upgraded stream until it ends.
inline Task<void> Echo(ConnPtr up) {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto n = co_await up->Read(buf);
    if (!n) break;
    if (!co_await up->Write(net::ConstBytes(buf).first(*n))) break;
  }
  up->Close();
}

}  // namespace zarvo::vmess::testutil
