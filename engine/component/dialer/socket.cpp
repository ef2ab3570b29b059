#include "engine/component/dialer/socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/net/adopt.h"
#include "engine/common/net/asio_endpoint.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/internal.h"
#include "engine/component/dialer/udp.h"
#include "platform/nonblocking_socket.h"

namespace zarvo::dialer::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Error DialError(std::string_view network, const netip::AddrPort& remote, const Error& e) {
  return Errorf("dial {} {}: {}", network, remote.ToString(), e);
}

// A connected UDP socket presented as a stream connection: each Read is one
// datagram from the peer, each Write one datagram to it.
class UdpStreamConn final : public net::Conn {
 public:
  UdpStreamConn(std::shared_ptr<net::UdpConn> pc, netip::AddrPort remote)
      : pc_(std::move(pc)), remote_(remote) {}
  ~UdpStreamConn() override { pc_->Close(); }

  Task<Result<size_t>> Read(net::Bytes buf) override {
    auto d = co_await pc_->ReadFrom(buf);
    if (!d) co_return Fail(d.error());
    co_return d->size;
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override { return pc_->WriteTo(buf, remote_); }
  Task<Result<void>> CloseWrite() override { co_return Fail(Error("close write of a udp connection")); }
  void Close() override { pc_->Close(); }
  netip::AddrPort LocalAddr() const override { return pc_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }

 private:
  std::shared_ptr<net::UdpConn> pc_;
  netip::AddrPort remote_;
};

// The socket belongs to the caller's frame, which awaits these to the end
// (a lost race awaits its cancelled loser): a pointer, not a reference.
// The socket is non-blocking (OpenTcp): connect, wait until writable, read
// the outcome. Asio's own connect would ask the socket once more (poll)
// before reading it.
Task<Result<void>> Connect(tcp::socket* s, tcp::endpoint ep) {
  auto fd = static_cast<platform::SocketHandle>(s->native_handle());
  auto started = platform::StartConnect(fd, ep.data(), ep.size());
  if (!started) co_return Fail(Error::FromCode(started.error().Code(), "connect"));
  if (*started) co_return Result<void>{};
  auto [ec] = co_await s->async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error::FromCode(ec, "connect"));
  if (auto e = platform::TakeSocketError(fd); !e)
    co_return Fail(Error::FromCode(e.error().Code(), "connect"));
  co_return Result<void>{};
}

Task<Result<void>> WaitWritable(tcp::socket* s) {
  auto [ec] = co_await s->async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error::FromCode(ec));
  co_return Result<void>{};
}

// Opens and prepares a TCP socket: keep-alive, control steps, local bind.
Result<tcp::socket> OpenTcp(const net::Executor& ex, const async::Context& ctx, const std::string& family_net,
                            const netip::AddrPort& remote, const sockopt::SocketDialer& d) {
  bool v6 = remote.addr().Is6();
  // Non-blocking from the start, in the call that makes it, and adopted so
  // that Asio knows: neither the connect nor the connection asks again.
  auto fd = platform::OpenTcpSocketNonBlocking(v6, d.MultipathTCP);
  if (!fd) return Fail(fd.error());
  auto adopted = net::AdoptTcpSocket(ex, *fd, v6);
  if (!adopted) return Fail(adopted.error());
  tcp::socket s = std::move(*adopted);
  boost::system::error_code ec;
  if (auto r = sockopt::ApplyKeepAlive(*fd, d.KeepAlive, d.KeepAliveCfg); !r) return Fail(r.error());
  if (d.Control)
    if (auto r = d.Control(ctx, family_net, remote.ToString(), sockopt::RawConn(*fd)); !r)
      return Fail(r.error());
  if (d.LocalAddr) {
    s.bind(net::ToEndpoint<tcp::endpoint>(*d.LocalAddr), ec);
    if (ec) return Fail(Error::FromCode(ec, "bind"));
  }
  return s;
}

}  // namespace

std::string FamilyNetwork(std::string_view network, bool v6) {
  return std::string(HasPrefix(network, "udp") ? "udp" : "tcp") + (v6 ? "6" : "4");
}

namespace {

// The connect observers of one socket: start before the socket is made,
// done with the outcome once the connect has one.
class ConnectWatch {
 public:
  ConnectWatch(const async::Context& ctx, std::string_view network, const netip::AddrPort& remote)
      : obs_(ConnectObserversOf(ctx)) {
    if (!obs_) return;
    network_ = network;
    address_ = remote.ToString();
    for (const auto& o : *obs_)
      if (o.ConnectStart) o.ConnectStart(network_, address_);
  }
  template <class T>
  void Done(const Result<T>& r) const {
    if (!obs_) return;
    const Error* err = r ? nullptr : &r.error();
    for (const auto& o : *obs_)
      if (o.ConnectDone) o.ConnectDone(network_, address_, err);
  }

 private:
  ConnectObservers obs_;
  std::string network_, address_;
};

Task<Result<net::ConnPtr>> connectSocket(async::Context ctx, std::string network, netip::AddrPort remote,
                                         sockopt::SocketDialer d) {
  auto ex = co_await asio::this_coro::executor;
  std::string fam = FamilyNetwork(network, remote.addr().Is6());
  if (HasPrefix(network, "udp")) {
    udp::socket s(ex);
    boost::system::error_code ec;
    s.open(remote.addr().Is6() ? udp::v6() : udp::v4(), ec);
    if (ec) co_return Fail(DialError(network, remote, Error::FromCode(ec, "socket")));
    auto fd = static_cast<platform::SocketHandle>(s.native_handle());
    if (d.Control)
      if (auto r = d.Control(ctx, fam, remote.ToString(), sockopt::RawConn(fd)); !r)
        co_return Fail(DialError(network, remote, r.error()));
    if (d.LocalAddr) {
      s.bind(net::ToEndpoint<udp::endpoint>(*d.LocalAddr), ec);
      if (ec) co_return Fail(DialError(network, remote, Error::FromCode(ec, "bind")));
    }
    s.connect(net::ToEndpoint<udp::endpoint>(remote), ec);
    if (ec) co_return Fail(DialError(network, remote, Error::FromCode(ec, "connect")));
    co_return std::make_shared<UdpStreamConn>(net::UdpConn::Make(std::move(s)), remote);
  }

  auto s = OpenTcp(ex, ctx, fam, remote, d);
  if (!s) co_return Fail(DialError(network, remote, s.error()));
  auto connect = Connect(&*s, net::ToEndpoint<tcp::endpoint>(remote));
  auto r = co_await async::Bind(ctx, std::move(connect));
  if (!r) co_return Fail(DialError(network, remote, r.error()));
  boost::system::error_code ec;
  s->set_option(tcp::no_delay(true), ec);
  co_return net::TcpConn::Make(std::move(*s), remote);
}

// The Fast Open handshake carrying the front of early; *sent counts the
// bytes that went with it.
Task<Result<std::shared_ptr<net::TcpConn>>> connectSocketTFO(async::Context ctx, std::string network,
                                                             netip::AddrPort remote, sockopt::SocketDialer d,
                                                             const std::vector<uint8_t>* early_bytes,
                                                             size_t* sent) {
  const std::vector<uint8_t>& early = *early_bytes;
  auto ex = co_await asio::this_coro::executor;
  std::string fam = FamilyNetwork(network, remote.addr().Is6());
  auto s = OpenTcp(ex, ctx, fam, remote, d);
  if (!s) co_return Fail(DialError(network, remote, s.error()));
  auto fd = static_cast<platform::SocketHandle>(s->native_handle());
  bool deferred = static_cast<bool>(platform::EnableFastOpenConnect(fd));
  // With the handshake deferred, connect returns at once and the first send
  // carries the SYN (with the data when a Fast Open cookie is cached).
  auto connect = Connect(&*s, net::ToEndpoint<tcp::endpoint>(remote));
  if (auto r = co_await async::Bind(ctx, std::move(connect)); !r)
    co_return Fail(DialError(network, remote, r.error()));
  size_t off = 0;
  while (off < early.size()) {
    if (!deferred) break;
    auto n = platform::SendSome(fd, early.data() + off, early.size() - off);
    if (!n) co_return Fail(DialError(network, remote, n.error()));
    if (*n) {
      off += **n;
      continue;
    }
    auto writable = WaitWritable(&*s);
    if (auto w = co_await async::Bind(ctx, std::move(writable)); !w)
      co_return Fail(DialError(network, remote, w.error()));
    if (auto e = platform::TakeSocketError(fd); !e) co_return Fail(DialError(network, remote, e.error()));
  }
  // Wait for the handshake to finish so that a refused dial fails this
  // first write, as the caller expects.
  auto connected = WaitWritable(&*s);
  if (auto w = co_await async::Bind(ctx, std::move(connected)); !w)
    co_return Fail(DialError(network, remote, w.error()));
  if (auto e = platform::TakeSocketError(fd); !e) co_return Fail(DialError(network, remote, e.error()));
  boost::system::error_code ec;
  s->set_option(tcp::no_delay(true), ec);
  *sent = off;
  co_return net::TcpConn::Make(std::move(*s));
}

}  // namespace

Task<Result<net::ConnPtr>> DialSocket(async::Context ctx, std::string network, netip::AddrPort remote,
                                      sockopt::SocketDialer d) {
  ConnectWatch watch(ctx, network, remote);
  auto connect = connectSocket(ctx, network, remote, std::move(d));
  auto r = co_await std::move(connect);
  watch.Done(r);
  co_return r;
}

Task<Result<net::ConnPtr>> DialSocketTFO(async::Context ctx, std::string network, netip::AddrPort remote,
                                         sockopt::SocketDialer d, std::vector<uint8_t> early) {
  // Nothing to carry: an ordinary handshake (asio would not even issue a
  // zero-byte send, so a deferred handshake would never start).
  if (early.empty()) co_return co_await DialSocket(ctx, network, remote, d);
  ConnectWatch watch(ctx, network, remote);
  size_t off = 0;
  auto connect = connectSocketTFO(ctx, network, remote, std::move(d), &early, &off);
  auto conn = co_await std::move(connect);
  watch.Done(conn);
  if (!conn) co_return Fail(std::move(conn.error()));
  if (off < early.size()) {
    auto w = co_await (*conn)->Write(net::ConstBytes(early.data() + off, early.size() - off));
    if (!w) {
      (*conn)->Close();
      co_return Fail(w.error());
    }
  }
  co_return net::ConnPtr(std::move(*conn));
}

}  // namespace zarvo::dialer::detail

namespace zarvo::dialer {

bool IsSystemUDPConn(const net::Conn* c) { return dynamic_cast<const detail::UdpStreamConn*>(c) != nullptr; }

}  // namespace zarvo::dialer
