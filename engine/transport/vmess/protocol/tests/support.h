// What the VMess protocol tests share: byte helpers and a page fetch over a
// client stream.
#pragma once

#include <string>
#include <string_view>

#include <atomic>
#include <functional>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/net/conn.h"
#include "engine/common/net/flow_handler.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/transport/vmess/protocol/service.h"

namespace zarvo::vmessproto::testutil {

inline net::ConstBytes AsSpan(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string AsString(net::ConstBytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Everything c delivers until its end (or an error, whose text follows
// "<error: ").
inline async::Task<std::string> ReadToEnd(net::ConnPtr c) {
  std::string got;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      if (!Is(n.error(), errs::EOF_())) got += "<error: " + n.error().Text();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

// Streams are echoed (or, in relay mode, dialled at 127.0.0.1 with the
// destination's port and relayed), datagrams answered from their
// destination; what each flow asked for is recorded.
class TestHandler final : public net::FlowHandler {
 public:
  // Serves a stream to the multiplexing sentinel (the mux tests plug the
  // session server in); inner flows come back to this handler.
  using Special = std::function<async::Task<Result<void>>(async::Context, net::ConnPtr, net::ProtocolMetadata,
                                                          net::FlowHandler*)>;
  explicit TestHandler(bool relay = false, Special mux = {}) : relay_(relay), mux_(std::move(mux)) {}

  async::Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr c,
                                          net::ProtocolMetadata md) override {
    Record(ctx, md);
    if (mux_ && md.Destination.IsName() && md.Destination.name() == kMuxDestination) {
      auto r = co_await mux_(std::move(ctx), std::move(c), std::move(md), this);
      co_return r;
    }
    if (relay_) {
      auto out = co_await net::DialTcp({netip::Addr::V4Loopback(), md.Destination.port()});
      if (!out) {
        c->Close();
        co_return Fail(out.error());
      }
      co_await net::Relay(c, *out);
      co_return Result<void>{};
    }
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
    (void)co_await c->CloseWrite();
    c->Close();
    co_return Result<void>{};
  }
  async::Task<Result<void>> NewPacketConnection(async::Context ctx, net::PacketConnPtr pc,
                                                net::ProtocolMetadata md) override {
    Record(ctx, md);
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto d = co_await pc->ReadFrom(buf);
      if (!d) break;
      if (!co_await pc->WriteTo(std::span(buf).first(d->size), d->from)) break;
    }
    pc->Close();
    co_return Result<void>{};
  }
  void NewError(async::Context, const Error&) override {}

  struct Seen {
    netip::Destination destination;
    std::string user;
  };
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void Record(const async::Context& ctx, const net::ProtocolMetadata& md) {
    std::lock_guard l(mu_);
    const std::string* u = ctx.Value(net::kAuthUserKey);
    seen_.push_back({md.Destination, u ? *u : ""});
  }
  bool relay_;
  Special mux_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A service behind a TCP listener on 127.0.0.1.
class Server {
 public:
  Server(async::Executor ex, std::shared_ptr<Service> service) : ex_(ex), service_(std::move(service)) {
    auto l = net::TcpListener::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    if (!l) std::abort();
    tcp_ = std::move(*l);
    async::Spawn(ex_, Accept(tcp_, service_));
  }
  ~Server() {
    boost::asio::post(ex_, boost::asio::use_future([this] { tcp_->Close(); })).get();
  }
  netip::AddrPort addr() const { return tcp_->Addr(); }

 private:
  static async::Task<void> Serve(std::shared_ptr<Service> s, net::ConnPtr c) {
    net::ProtocolMetadata md{"vmess", c->RemoteAddr(), {}};
    async::Context ctx = async::Context::Background();
    (void)co_await s->NewConnection(ctx, c, md);
  }
  static async::Task<void> Accept(std::shared_ptr<net::TcpListener> l, std::shared_ptr<Service> s) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      async::Spawn((*c)->GetExecutor(), Serve(s, *c));
    }
  }
  async::Executor ex_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<net::TcpListener> tcp_;
};

}  // namespace zarvo::vmessproto::testutil
