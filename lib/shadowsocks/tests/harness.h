// What the Shadowsocks tests share: a flow handler that echoes or relays,
// a TCP server loop and a UDP reader feeding a service, and byte helpers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/flow_handler.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "lib/shadowsocks/service.h"

namespace zarvo::shadowsocks::testing {

// Lets a test push real loopback TCP and UDP traffic through a Shadowsocks service and see what
// the service made of it. The server class takes connections and datagrams and hands them to the
// service with the sender's address but an empty destination. What the service opens reaches the
// flow handler, if the test passed it in the service options, and the handler notes destination
// and user before it echoes or relays. Those notes are written on executor threads and read by the
// test, so a mutex guards them and readers get copies. The client end of a test collects the
// answer with the read loop at the bottom.
inline net::ConstBytes AsBytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// Copies the bytes, so the result stays good when the caller reads into the same buffer again.
inline std::string AsString(net::ConstBytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Echo: streams are echoed to their end, datagrams answered from their
// destination. Relay: streams are dialled at 127.0.0.1 with the
// destination's port and relayed (the tests never leave the machine).
class TestHandler final : public net::FlowHandler {
 public:
  enum class Mode { kEcho, kRelay };
  explicit TestHandler(Mode m = Mode::kEcho) : mode_(m) {}

  Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr c, net::ProtocolMetadata md) override {
    // Noted before the first wait, so a client that has its echo back can count on finding its
    // flow in seen().
    Record(ctx, md);
    if (mode_ == Mode::kRelay) {
      auto out = co_await net::DialTcp({netip::Addr::V4Loopback(), md.Destination.port()});
      if (!out) {
        // With no relay to take the stream over, it has to be closed here or the client would go
        // on waiting.
        c->Close();
        co_return Fail(out.error());
      }
      co_await net::Relay(c, *out);
      co_return Result<void>{};
    }
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = co_await c->Read(buf);
      // The end of the stream arrives as a failed read too. Leaving the loop then half-closes the
      // stream, which is how the client learns that the echo is complete.
      if (!n) break;
      if (!co_await c->Write(std::span(buf).first(*n))) break;
    }
    (void)co_await c->CloseWrite();
    c->Close();
    co_return Result<void>{};
  }

  // Datagrams are echoed in both modes; mode_ matters for streams alone.
  Task<Result<void>> NewPacketConnection(async::Context ctx, net::PacketConnPtr pc, net::ProtocolMetadata md) override {
    Record(ctx, md);
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto d = co_await pc->ReadFrom(buf);
      if (!d) break;
      {
        // The inner block drops the lock before the co_await below: a mutex held over a suspension
        // could block other flows or be unlocked on another thread.
        std::lock_guard l(mu_);
        datagrams_.push_back(AsString(std::span(buf).first(d->size)));
      }
      if (!co_await pc->WriteTo(std::span(buf).first(d->size), d->from)) break;
    }
    ++sessions_ended_;
    co_return Result<void>{};
  }

  void NewError(async::Context, const Error&) override {}

  struct Seen {
    netip::Destination destination;
    std::string user;
  };
  // Returns a copy, so seen().back() refers to a temporary that lives until the end of the full
  // expression.
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<std::string> datagrams() {
    std::lock_guard l(mu_);
    return datagrams_;
  }
  int sessions_ended() const { return sessions_ended_; }

 private:
  void Record(const async::Context& ctx, const net::ProtocolMetadata& md) {
    std::lock_guard l(mu_);
    // A null pointer means the context carries no user; it is recorded as an empty name.
    const std::string* u = ctx.Value(net::kAuthUserKey);
    seen_.push_back({md.Destination, u ? *u : ""});
  }

  Mode mode_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::string> datagrams_;
  std::atomic<int> sessions_ended_{0};
};

// A service behind a TCP listener and a UDP socket on 127.0.0.1.
class Server {
 public:
  // Port 0 lets the system choose, and tcp() and udp() tell the port. The loops get their own
  // shared pointers, so they don't refer to this object.
  Server(async::Executor ex, ServicePtr service) : ex_(ex), service_(std::move(service)) {
    auto l = net::TcpListener::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    auto u = net::UdpConn::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    if (!l || !u) std::abort();
    tcp_ = std::move(*l);
    udp_ = std::move(*u);
    async::Spawn(ex_, Accept(tcp_, service_));
    async::Spawn(ex_, ReadUdp(udp_, service_));
  }
  ~Server() {
    // Closes on the executor the loops run on and waits for it, since the lambda uses this.
    // Destroying the object on the only thread that runs ex_ would wait forever.
    boost::asio::post(ex_, boost::asio::use_future([this] {
                        tcp_->Close();
                        udp_->Close();
                      }))
        .get();
  }
  netip::AddrPort tcp() const { return tcp_->Addr(); }
  netip::AddrPort udp() const { return udp_->LocalAddr(); }
  const std::shared_ptr<net::UdpConn>& udp_socket() const { return udp_; }

 private:
  static Task<void> Serve(ServicePtr s, net::ConnPtr c) {
    net::ProtocolMetadata md{"shadowsocks", c->RemoteAddr(), {}};
    auto ctx = async::Context::Background();
    (void)co_await s->NewConnection(ctx, c, md);
  }
  static Task<void> Accept(std::shared_ptr<net::TcpListener> l, ServicePtr s) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Spawned, not awaited, so one long connection doesn't hold up the next accept.
      async::Spawn((*c)->GetExecutor(), Serve(s, *c));
    }
  }
  static Task<void> ReadUdp(std::shared_ptr<net::UdpConn> u, ServicePtr s) {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto d = co_await u->ReadFrom(buf);
      if (!d) co_return;
      net::ProtocolMetadata md{"shadowsocks", d->from, {}};
      auto ctx = async::Context::Background();
      // The service gets its own bytes because buf is overwritten by the next datagram.
      std::vector<uint8_t> data(buf.begin(), buf.begin() + d->size);
      (void)co_await s->NewPacket(ctx, u, std::move(data), md);
    }
  }

  async::Executor ex_;
  ServicePtr service_;
  std::shared_ptr<net::TcpListener> tcp_;
  std::shared_ptr<net::UdpConn> udp_;
};

// Reads until the end of the stream or an error; the error (EOF_ for a
// clean end) goes to *end.
inline Task<std::string> ReadAll(net::ConnPtr c, Error* end = nullptr) {
  std::string out;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    // Bytes read before the failure are still returned; a caller that must tell a whole stream
    // from a broken one has to look at *end.
    if (!n) {
      if (end) *end = n.error();
      co_return out;
    }
    out += AsString(std::span(buf).first(*n));
  }
}

}  // namespace zarvo::shadowsocks::testing
