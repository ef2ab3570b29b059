// The server's connection registry and protocol choice. The protocols sit
// in server_h1.cpp (Beast) and server_h2.cpp (nghttp2).
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/hop.h"
#include "engine/component/http/internal.h"
#include "engine/component/http/server_internal.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::http {

namespace asio = boost::asio;

std::string ServerRequest::Get(std::string_view name) const { return FirstValue(Headers, name); }

std::optional<uint64_t> Server::Impl::Track(const net::ConnPtr& conn, async::CancelFunc cancel) {
  std::lock_guard lk(mu);
  if (closed) {
    conn->Close();
    cancel();
    return std::nullopt;
  }
  uint64_t id = nextId++;
  conns.emplace(id, Entry{conn, std::move(cancel)});
  return id;
}

void Server::Impl::Untrack(uint64_t id) {
  std::lock_guard lk(mu);
  conns.erase(id);
}

void SplitTarget(std::string_view target, std::string* path, std::string* query) {
  size_t q = target.find('?');
  *path = std::string(target.substr(0, q));
  *query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

std::string SafeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && !std::string_view("\"(),/:;<=>?@[\\]{}").contains(c);
  });
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
}

Server::~Server() { Close(); }

namespace {

// Reads from conn until its first bytes are known to be, or not to be, the
// HTTP/2 preface; what was read is kept in *got.
Task<Result<bool>> SniffPreface(net::Conn& conn, std::vector<uint8_t>* got) {
  uint8_t buf[kH2Preface.size()];
  while (got->size() < kH2Preface.size()) {
    auto n = co_await conn.Read(net::Bytes(buf, kH2Preface.size() - got->size()));
    if (!n) co_return Fail(n.error());
    got->insert(got->end(), buf, buf + *n);
    if (!std::equal(got->begin(), got->end(), kH2Preface.begin())) co_return false;
  }
  co_return true;
}

Task<void> ServeOn(std::shared_ptr<Server::Impl> srv, net::ConnPtr conn) {
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  auto id = srv->Track(conn, cancel);
  if (!id) co_return;
  auto* tlsConn = dynamic_cast<ssl::TlsConn*>(conn.get());
  bool tls = tlsConn != nullptr;
  bool h2 = false;
  std::vector<uint8_t> prefix;
  if (tls) {
    // The caller made the handshake; a connection whose handshake has not
    // run yet makes it now, within the head's time limit.
    (void)conn->SetDeadline(async::Clock::now() + srv->opts.readHeaderTimeout);
    auto hs = co_await tlsConn->Handshake();
    (void)conn->SetDeadline(std::nullopt);
    if (!hs) {
      srv->Untrack(*id);
      cancel();
      conn->Close();
      co_return;
    }
    h2 = tlsConn->State().NegotiatedProtocol == "h2";
  } else if (srv->opts.h2c) {
    (void)conn->SetReadDeadline(async::Clock::now() + srv->opts.readHeaderTimeout);
    auto sniff = co_await SniffPreface(*conn, &prefix);
    (void)conn->SetReadDeadline(std::nullopt);
    if (!sniff) {
      srv->Untrack(*id);
      cancel();
      conn->Close();
      co_return;
    }
    h2 = *sniff;
  }
  bool keep = false;
  if (h2)
    co_await ServeH2(srv, conn, ctx, std::move(prefix), tls);
  else
    keep = co_await ServeH1(srv, conn, ctx, *id, std::move(prefix), tls);
  srv->Untrack(*id);
  cancel();
  if (!keep) conn->Close();
}

// Everything of one connection runs on its executor.
Task<void> ServeConnOn(std::shared_ptr<Server::Impl> srv, net::ConnPtr conn) {
  auto ex = conn->GetExecutor();
  auto op = ServeOn(std::move(srv), std::move(conn));
  co_await zarvo::async::On(ex, std::move(op));
}

Task<void> ServeLoop(std::shared_ptr<Server::Impl> impl, std::shared_ptr<net::Listener> listener) {
  {
    std::lock_guard lk(impl->mu);
    if (impl->closed) co_return;
    impl->listeners.push_back(listener);
  }
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), ServeOn(impl, *c));
  }
}

}  // namespace

// The coroutines hold the shared state, never this object: they may start
// after it is gone (a spawned task runs later) and outlive it (until Close
// ends them).
Task<void> Server::ServeConn(net::ConnPtr conn) { return ServeConnOn(impl_, std::move(conn)); }

Task<void> Server::Serve(std::shared_ptr<net::Listener> listener) {
  return ServeLoop(impl_, std::move(listener));
}

void Server::Close() {
  std::map<uint64_t, Impl::Entry> conns;
  std::vector<std::weak_ptr<net::Listener>> listeners;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    conns.swap(impl_->conns);
    listeners.swap(impl_->listeners);
  }
  for (auto& l : listeners)
    if (auto sp = l.lock()) sp->Close();
  for (auto& [id, e] : conns) {
    e.cancel();
    e.conn->Close();
  }
}

}  // namespace zarvo::http
