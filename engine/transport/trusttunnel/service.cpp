#include "engine/transport/trusttunnel/service.h"

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/mutex.h"
#include "engine/transport/trusttunnel/conn.h"
#include "engine/transport/trusttunnel/wire/wire.h"

namespace zarvo::trusttunnel {

namespace {

// The response side of a server flow. Writes are serialised, each is
// flushed, and once the request handler is about to return (Seal) none
// reaches the finished response any more.
class ResponseSink final : public Writer {
 public:
  explicit ResponseSink(http::ResponseWriter* w) : w_(w) {}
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

}  // namespace

http::Handler Service::Handler(std::shared_ptr<Service> self) {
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
  const async::Context ctx = async::WithValue(req->Context(), net::kAuthUserKey, *user);
  const log::ContextLogger* logger = self->opts_.logger;
  if (logger) {
    logger->Debug("[", *user, "] ", "request from ", req->RemoteAddr);
    logger->Debug("[", *user, "] ", "request to ", req->Host);
  }

  if (req->Host == wire::kICMPHost) {
    // No ICMP handler in this system.
    w->WriteHeader(wire::kStatusNotImplemented);
    auto flush = w->Flush();
    (void)co_await std::move(flush);
    co_return;
  }
  w->WriteHeader(wire::kStatusOK);
  auto flush = w->Flush();
  auto flushed = co_await std::move(flush);
  if (!flushed || req->Host == wire::kCheckHost) co_return;

  auto ex = co_await boost::asio::this_coro::executor;
  auto sink = std::make_shared<ResponseSink>(w);
  auto addr = std::make_shared<httputils::NetAddr>();
  httputils::SetAddrFromRequest(*addr, req->RemoteAddr, req->Context());
  HttpConnParts parts;
  parts.writer = sink;
  parts.addr = addr;
  auto stream = std::make_shared<TcpConn>(ex, std::move(parts));
  stream->Setup(std::make_shared<RequestBody>(req), std::nullopt);
  const netip::Destination source = RemoteOf(*req);

  if (req->Host == wire::kUDPHost) {
    auto pc = ServerPacketConn::New(stream);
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
      auto serve = self->opts_.handler->NewConnection(ctx, stream, std::move(md));
      (void)co_await std::move(serve);
    } else {
      self->BadRequest(*req, target.error());
    }
  }
  // Late writes from the handler's tasks must not reach the finished response.
  auto seal = sink->Seal();
  co_await std::move(seal);
  stream->Close();
}

}  // namespace zarvo::trusttunnel
