/*
 * Turns CONNECT requests into flows. ServeHTTP checks the credentials, the method and the
 * pseudo-host, sends its 200 before payload moves, then wraps the request body and the response
 * writer in a TcpConn and awaits the matching handler. The request and the response are borrowed
 * for that call only, so each path that built a stream seals the ResponseSink before it returns.
 * Start puts the same handler behind the TCP and the HTTP/3 server and stores both under mu_;
 * Close moves them out again, so a second Close finds nothing to do.
 */
#include "engine/transport/trusttunnel/service.h"

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/mutex.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp_group.h"
#include "engine/component/http/h3.h"
#include "engine/transport/trusttunnel/conn.h"
#include "engine/transport/trusttunnel/wire/wire.h"
#include "engine/transport/tuic/common/congestion.h"
#include "lib/quic/io/io.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/engine_server.h"

namespace zarvo::trusttunnel {

namespace {

// The response side of a server flow. Writes are serialised, each is
// flushed, and once the request handler is about to return (Seal) none
// reaches the finished response any more.
class ResponseSink final : public Writer {
 public:
  explicit ResponseSink(http::ResponseWriter* w) : w_(w) {}
  // The mutex is held across the write and its flush, so chunks from two tasks cannot mix. sealed_
  // is tested only after the lock is obtained, because Seal may have run while this write was
  // queued.
  net::Task<Result<size_t>> Write(net::ConstBytes b) override {
    auto hold = access_.Hold();
    auto held = co_await std::move(hold);
    if (!held || sealed_) co_return Fail(errs::Closed());
    auto write = w_->Write(b);
    auto n = co_await std::move(write);
    if (!n) co_return n;
    auto flush = w_->Flush();
    auto f = co_await std::move(flush);
    if (!f) co_return Fail(f.error());
    co_return n;
  }
  // The response ends when the request handler returns.
  std::optional<Error> Close() override { return std::nullopt; }
  // Takes the same mutex as Write, so it waits for a write in progress to finish with w_. Writes
  // queued behind it then see sealed_ and fail without touching w_.
  net::Task<void> Seal() {
    auto hold = access_.Hold();
    auto held = co_await std::move(hold);
    sealed_ = true;
  }

 private:
  http::ResponseWriter* w_;
  async::Mutex access_;
  bool sealed_ = false;
};

// The request body of a server flow; reads stop once it is closed.
class RequestBody final : public http::BodyReader {
 public:
  explicit RequestBody(http::ServerRequest* req) : req_(req) {}
  net::Task<Result<size_t>> Read(net::Bytes b) override {
    // The flag is atomic because Close may come from another task than the reader, such as the
    // deadline timer's callback.
    if (closed_.load()) co_return Fail(errs::Closed());
    auto read = req_->ReadBody(b);
    co_return co_await std::move(read);
  }
  void Close() override { closed_.store(true); }

 private:
  http::ServerRequest* req_;
  std::atomic<bool> closed_{false};
};

netip::Destination RemoteOf(const http::ServerRequest& req) {
  auto d = netip::Destination::Parse(req.RemoteAddr);
  return d ? d->Unmap() : netip::Destination();
}

// Accepts until the listener is closed; TLS (when set) runs its handshake
// inside the HTTP server, within its head time limit.
net::Task<void> ServeTCP(std::shared_ptr<http::Server> srv, std::shared_ptr<net::Listener> l, ssl::ConfigPtr tls,
                         const log::ContextLogger* logger) {
  for (;;) {
    auto accept = l->Accept();
    auto c = co_await std::move(accept);
    if (!c) {
      // A closed listener is the normal way for this loop to end, so only other errors are logged.
      // Either way the loop stops.
      if (!Is(c.error(), errs::Closed()) && logger) logger->Error("HTTP server close: ", c.error().Text());
      co_return;
    }
    net::ConnPtr conn = *c;
    if (tls) {
      auto t = ssl::Server(conn, tls);
      if (!t) {
        // A connection that cannot be wrapped in TLS is dropped alone; the loop goes on accepting.
        conn->Close();
        continue;
      }
      conn = *t;
    }
    // Fetched before the call below, which moves conn away. Each connection is served in its own
    // task, so a slow one does not hold up the next accept.
    auto ex = conn->GetExecutor();
    async::Spawn(ex, srv->ServeConn(std::move(conn)));
  }
}

}  // namespace

Service::~Service() { (void)Close(); }

// The service must already be owned by a shared_ptr, because both servers get a handler made from
// shared_from_this. The stored servers keep those handlers, and with them the service, so the
// owner has to call Close rather than rely on the destructor.
Result<void> Service::Start(std::shared_ptr<net::Listener> tcp, net::PacketConnPtr udp,
                            std::shared_ptr<ssl::Config> tls) {
  std::shared_ptr<http::H3Server> h3;
  if (udp) {
    // Checked before the TCP side is built, so this failure leaves no accept loop running.
    if (!tls) return Fail(Error("http3: TLS settings are required"));
    quic::EndpointConfig ec;
    ec.tls = ssl::EngineServerConfig(tls);
    // Replaces whatever protocols the caller's TLS settings name; the TCP side further down works
    // from its own copy of them.
    ec.tls.alpn = {"h3"};
    quic::ConnectionConfig& q = ec.connection;
    q.versions = {quic::kVersion1};
    q.idle_timeout = 74'000 * quic::kMillisecond;
    q.max_incoming_streams = kMaxIncomingStreams;
    q.enable_0rtt = true;
    ec.accept_early = true;
    // The congestion settings are captured by value, so the hook does not reach back into the
    // service when a connection is accepted.
    auto onAccept = [cc = opts_.quicCongestionControl, cwnd = opts_.quicCwnd,
                     profile = opts_.quicBBRProfile](quicio::Connection& qc) {
      tuic::common::SetCongestionController(qc, cc, cwnd, profile);
    };
    h3 = http::H3Server::Listen(udp, std::move(ec), Handler(shared_from_this()), opts_.connectionExecutor,
                                std::move(onAccept));
  }
  std::shared_ptr<http::Server> srv;
  if (tcp) {
    http::ServerOptions so;
    so.idleTimeout = std::chrono::seconds(30);
    so.h2c = true;
    srv = std::make_shared<http::Server>(Handler(shared_from_this()), so);
    ssl::ConfigPtr served;
    if (tls) {
      // HTTP/2 first, as a TLS server with no protocols of its own offers.
      served = std::make_shared<ssl::Config>(*tls);
      if (served->NextProtos.empty()) served->NextProtos = {"h2", "http/1.1"};
    }
    // One accept loop where the socket accepts (on each socket of a group).
    auto group = net::AcceptExecutorsOf(*tcp);
    if (group.empty()) {
      net::Executor where = tcp->AcceptExecutor();
      // The order of choice is the listener's own executor, then the configured
      // connectionExecutor, then the next one of the default runtime.
      if (!where) where = opts_.connectionExecutor ? opts_.connectionExecutor() : async::Runtime::Default().NextExecutor();
      group.push_back(where);
    }
    for (auto& ex : group) async::Spawn(ex, ServeTCP(srv, tcp, served, opts_.logger));
  }
  // Held only while the members are stored. The servers are already running by now.
  std::lock_guard lk(mu_);
  httpServer_ = std::move(srv);
  tcpListener_ = std::move(tcp);
  h3Server_ = std::move(h3);
  udpConn_ = std::move(udp);
  return {};
}

Result<void> Service::Close() {
  std::shared_ptr<http::Server> srv;
  std::shared_ptr<net::Listener> tcp;
  std::shared_ptr<http::H3Server> h3;
  net::PacketConnPtr udp;
  {
    // Moving the pointers out leaves the members null and lets the closes below run without mu_.
    std::lock_guard lk(mu_);
    srv = std::move(httpServer_);
    tcp = std::move(tcpListener_);
    h3 = std::move(h3Server_);
    udp = std::move(udpConn_);
  }
  // The listener first, so that nothing new arrives while the served
  // connections are closed.
  if (tcp) tcp->Close();
  if (srv) srv->Close();
  if (h3) h3->Close();
  if (udp) udp->Close();
  return {};
}

http::Handler Service::Handler(std::shared_ptr<Service> self) {
  // The lambda and each ServeHTTP call hold self, so the service outlives the requests it is
  // serving.
  return [self](http::ServerRequest& req, http::ResponseWriter& w) { return ServeHTTP(self, &req, &w); };
}

void Service::BadRequest(const http::ServerRequest& req, const Error& err) const {
  if (opts_.logger) opts_.logger->Error("process connection from ", req.RemoteAddr, ": ", err.Text());
}

net::Task<void> Service::ServeHTTP(std::shared_ptr<Service> self, http::ServerRequest* req,
                                   http::ResponseWriter* w) {
  auto user = wire::Verify(self->opts_.users.get(), req->Get("Proxy-Authorization"));
  if (!user) {
    w->WriteHeader(wire::kStatusProxyAuthRequired);
    self->BadRequest(*req, Error("authorization failed"));
    co_return;
  }
  if (req->Method != "CONNECT") {
    w->WriteHeader(wire::kStatusMethodNotAllowed);
    self->BadRequest(*req, Error("unexpected HTTP method " + req->Method));
    co_return;
  }
  // Handlers learn the authenticated user from this context value.
  const async::Context ctx = async::WithValue(req->Context(), net::kAuthUserKey, *user);
  const log::ContextLogger* logger = self->opts_.logger;
  if (logger) {
    logger->Debug("[", *user, "] ", "request from ", req->RemoteAddr);
    logger->Debug("[", *user, "] ", "request to ", req->Host);
  }

  const bool icmp = req->Host == wire::kICMPHost;
  if (icmp && !self->opts_.icmpHandler) {
    w->WriteHeader(wire::kStatusNotImplemented);
    auto flush = w->Flush();
    (void)co_await std::move(flush);
    co_return;
  }
  w->WriteHeader(wire::kStatusOK);
  auto flush = w->Flush();
  // The 200 is flushed before a tunnel exists, so the client learns the outcome without waiting
  // for the first payload. A health check is complete here and never reaches a handler; a failed
  // flush ends the exchange too.
  auto flushed = co_await std::move(flush);
  if (!flushed || req->Host == wire::kCheckHost) co_return;

  auto ex = co_await boost::asio::this_coro::executor;
  auto sink = std::make_shared<ResponseSink>(w);
  auto addr = std::make_shared<httputils::NetAddr>();
  httputils::SetAddrFromRequest(*addr, req->RemoteAddr, req->Context());
  // No flusher is set, since ResponseSink flushes after each write, and no hooks, since the
  // exchange ends when this coroutine returns.
  HttpConnParts parts;
  parts.writer = sink;
  parts.addr = addr;
  std::shared_ptr<TcpConn> stream;
  if (icmp) {
    auto ic = std::make_shared<IcmpConn>(ex, std::move(parts));
    stream = ic;
    // On this side the request body exists from the start, so the set-up completes at once and
    // reads do not wait.
    stream->Setup(std::make_shared<RequestBody>(req), std::nullopt);
    auto serve = self->opts_.icmpHandler->NewICMPConnection(ctx, std::move(ic));
    co_await std::move(serve);
    // Closing the stream would not stop late writes, as ResponseSink::Close does nothing; sealing
    // does.
    auto seal = sink->Seal();
    co_await std::move(seal);
    stream->Close();
    co_return;
  }
  stream = std::make_shared<TcpConn>(ex, std::move(parts));
  stream->Setup(std::make_shared<RequestBody>(req), std::nullopt);
  const netip::Destination source = RemoteOf(*req);

  if (req->Host == wire::kUDPHost) {
    auto pc = ServerPacketConn::New(stream);
    // The destination of a UDP session is known only from its first datagram, so that one is read
    // here to fill the metadata and then put back for the handler.
    auto first = buf::NewPacket();
    auto read = pc->ReadPacket(&first);
    auto to = co_await std::move(read);
    if (!to) {
      pc->Close();
      if (logger) logger->Error("read first packet of ", req->RemoteAddr, ": ", to.error().Text());
      auto seal = sink->Seal();
      co_await std::move(seal);
      co_return;
    }
    pc->Unread(std::move(first), *to);
    net::ProtocolMetadata md{kProtocol, source, to->Unmap()};
    auto serve = self->opts_.handler->NewPacketConnection(ctx, pc, std::move(md));
    (void)co_await std::move(serve);
  } else {
    auto target = netip::Destination::Parse(req->Host);
    if (target) {
      net::ProtocolMetadata md{kProtocol, source, target->Unmap()};
      // Deadlines are emulated over the stream: its own timer closes the
      // whole flow, and the engine sets read deadlines that only mean to
      // interrupt a read (a sniffer's wait for the first bytes).
      auto serve = self->opts_.handler->NewConnection(ctx, net::deadline::NewConn(stream), std::move(md));
      (void)co_await std::move(serve);
    } else {
      // The 200 has already gone out, so a host that does not parse gets no status of its own: the
      // problem is logged and the tunnel ends.
      self->BadRequest(*req, target.error());
    }
  }
  // Late writes from the handler's tasks must not reach the finished response.
  auto seal = sink->Seal();
  co_await std::move(seal);
  stream->Close();
}

}  // namespace zarvo::trusttunnel
