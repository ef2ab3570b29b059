/*
 * Runs a QUIC handshake inside the engine dialer and carries the finished connection out through
 * an interface made for streams. DialQuic turns the standard client settings into the engine's and
 * passes them to DialQuicEngine, which packs everything into one DialParams and installs a
 * net-dialer that calls DialOne. DialOne receives a literal address, opens the socket, completes
 * the dial and wraps the connection in a QuicNetConn. DialQuicEngine then recognises that wrapper
 * by its type and takes the connection out of it.
 */
#include "engine/transport/tuic/common/quic.h"

#include "engine/common/async/timeout.h"
#include "engine/component/tls/uclient.h"
#include "lib/quic/io/io.h"
#include "platform/platform.h"

namespace zarvo::tuic::common {

namespace {

// What the net-dialer hands back through the engine dialer: the QUIC
// connection (with the socket it owns). Only its addresses are of use as
// a stream; DialQuic takes the connection out again.
class QuicNetConn final : public net::Conn {
 public:
  explicit QuicNetConn(QuicConnPtr c) : conn_(std::move(c)) {}
  // Moving the pointer out leaves conn_ null, so a later Close on the wrapper does nothing and its
  // address getters return empty values.
  QuicConnPtr Take() { return std::move(conn_); }

  async::Task<Result<size_t>> Read(net::Bytes) override { co_return Fail(errs::Closed()); }
  async::Task<Result<size_t>> Write(net::ConstBytes) override { co_return Fail(errs::Closed()); }
  void Close() override {
    if (conn_) conn_->CloseWithError(0, "");
  }
  netip::AddrPort LocalAddr() const override { return conn_ ? conn_->LocalAddr() : netip::AddrPort(); }
  netip::AddrPort RemoteAddr() const override { return conn_ ? conn_->RemoteAddr() : netip::AddrPort(); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  QuicConnPtr conn_;
};

// One set serves each address the dialer tries. DialOne sees it as const and passes tls and quic
// on without moving them, so a failed attempt leaves them whole for the next.
struct DialParams {
  constant::DialerPtr packetDialer;
  tlsengine::Config tls;
  quic::ConnectionConfig quic;
  bool early = false;
};

// One literal address: a socket from the packet dialer, then the handshake.
async::Task<Result<net::ConnPtr>> DialOne(std::shared_ptr<const DialParams> p, async::Context ctx,
                                          std::string address) {
  auto remote = netip::ParseAddrPort(address);
  if (!remote) co_return Fail(remote.error());
  auto lp = p->packetDialer->ListenPacket(ctx, "udp", "", *remote);
  auto pc = co_await std::move(lp);
  if (!pc) co_return Fail(pc.error());
  // From here the connection owns the socket.
  // experimental.quic-go-disable-gso, as the executor left it.
  auto io = quicio::IoOptionsFrom(platform::GetEnv);
  auto dial = quicio::Dial(*pc, *remote, p->tls, p->quic, p->early, std::move(io));
  // Binding to ctx lets a cancellation end the wait for the handshake. pc is still held here,
  // which is what allows the failure branch to close the socket itself.
  auto conn = co_await async::Bind<QuicConnPtr>(ctx, std::move(dial));
  if (!conn) {
    (*pc)->Close();
    co_return Fail(conn.error());
  }
  co_return net::ConnPtr(std::make_shared<QuicNetConn>(std::move(*conn)));
}

}  // namespace

async::Task<Result<QuicConnPtr>> DialQuic(async::Context ctx, std::string address,
                                          std::vector<dialer::Option> dialOptions,
                                          constant::DialerPtr packetDialer, ssl::ConfigPtr tls,
                                          quic::ConnectionConfig quicConfig, bool early,
                                          size_t connectionIDLength,
                                          std::shared_ptr<tlsengine::SessionCache> sessions) {
  // tls is dereferenced at once, so it must not be null.
  tlsengine::Config e = tls::detail::EngineConfig(*tls, {});
  if (sessions) e.session_cache = std::move(sessions);
  // The engine's own hello asks for the configured protocols ("h3").
  if (!tls->NextProtos.empty()) e.alpn = tls->NextProtos;
  auto dial = DialQuicEngine(std::move(ctx), std::move(address), std::move(dialOptions), std::move(packetDialer),
                             std::move(e), std::move(quicConfig), early, connectionIDLength);
  co_return co_await std::move(dial);
}

async::Task<Result<QuicConnPtr>> DialQuicEngine(async::Context ctx, std::string address,
                                                std::vector<dialer::Option> dialOptions,
                                                constant::DialerPtr packetDialer, tlsengine::Config tls,
                                                quic::ConnectionConfig quicConfig, bool early,
                                                size_t connectionIDLength) {
  auto p = std::make_shared<DialParams>();
  p->packetDialer = std::move(packetDialer);
  p->tls = std::move(tls);
  p->quic = std::move(quicConfig);
  // Zero leaves the length already in quicConfig; 20, for example, overwrites it.
  if (connectionIDLength != 0) p->quic.connection_id_length = connectionIDLength;
  p->early = early;
  std::shared_ptr<const DialParams> params = p;
  // The lambda shares ownership of the parameters, so they live as long as the net-dialer does. It
  // ignores the network name because DialOne asks for "udp" itself.
  auto nd =
      std::make_shared<dialer::NetDialerFunc>([params](async::Context c, std::string, std::string addr) {
        return DialOne(params, std::move(c), std::move(addr));
      });
  dialOptions.push_back(dialer::WithNetDialer(std::move(nd)));
  auto d = dialer::DialContext(std::move(ctx), "udp", std::move(address), std::move(dialOptions));
  auto c = co_await std::move(d);
  if (!c) co_return Fail(c.error());
  // The caller's options can make the dialer return some other stream, so the type is checked
  // before use. A foreign stream is closed here, since nobody else receives it.
  auto* q = dynamic_cast<QuicNetConn*>(c->get());
  if (!q) {
    (*c)->Close();
    co_return Fail(Error("quic: the dialer returned a stream of its own"));
  }
  co_return q->Take();
}

}  // namespace zarvo::tuic::common
