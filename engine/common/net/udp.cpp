/*
 * Turns a bound Asio UDP socket into a shared connection whose reads and writes are coroutines
 * with deadlines. An asynchronous operation first checks for a close and an expired deadline, then
 * runs under the slot its OpDeadline gives out, and last translates the socket error according to
 * what ended it. Closing and setting deadlines are dispatched to the socket's executor, so they
 * change the state there. The operations read that same state without a lock and therefore belong
 * on that executor too.
 */
#include "engine/common/net/udp.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/asio_endpoint.h"
#include "engine/common/net/op_deadline.h"
#include "engine/common/net/tcp.h"

namespace zarvo::net {

namespace asio = boost::asio;
using asio::ip::udp;

Result<std::shared_ptr<UdpConn>> UdpConn::Listen(const Executor& ex, netip::AddrPort addr) {
  return Listen(ex, addr, nullptr);
}

Result<std::shared_ptr<UdpConn>> UdpConn::Listen(const Executor& ex, netip::AddrPort addr,
                                                 std::function<Result<void>(std::intptr_t handle)> control) {
  // The socket is local until Make takes it, so an early return closes it through its destructor.
  udp::socket s(ex);
  auto ep = ToEndpoint<udp::endpoint>(addr);
  boost::system::error_code ec;
  std::string op = "listen udp " + addr.ToString();
  if (s.open(ep.protocol(), ec); ec) return Fail(Error::FromCode(ec, op));
  if (control) {
    // Lets an IPv6 wildcard socket take IPv4 traffic as well. It is set before bind, since the
    // choice affects which addresses the bind claims.
    if (addr.addr().Is6() && addr.addr().IsUnspecified()) s.set_option(asio::ip::v6_only(false), ec);
    if (auto r = control(static_cast<std::intptr_t>(s.native_handle())); !r) return Fail(r.error());
  }
  if (s.bind(ep, ec); ec) return Fail(Error::FromCode(ec, op));
  return Make(std::move(s));
}

std::shared_ptr<UdpConn> UdpConn::Make(udp::socket socket) {
  // The constructor is private, so make_shared cannot be used. The owner is set afterwards because
  // no shared_ptr exists while the constructor runs.
  std::shared_ptr<UdpConn> c(new UdpConn(std::move(socket)));
  c->rd_->SetOwner(c);
  c->wr_->SetOwner(c);
  return c;
}

// The executor is read from the socket_ member, not from the moved-from parameter, so socket_ must
// stay declared before executor_, and executor_ before the two deadlines.
UdpConn::UdpConn(udp::socket socket)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      rd_(std::make_unique<detail::OpDeadline>(executor_)),
      wr_(std::make_unique<detail::OpDeadline>(executor_)) {
  boost::system::error_code ec;
  // Asked after the bind, so a request for port 0 yields the port actually chosen. The stored copy
  // still answers once the socket is closed.
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = FromEndpoint(ep);
}

// Defined here because the header only forward-declares OpDeadline, and unique_ptr needs the full
// type to destroy it.
UdpConn::~UdpConn() = default;

Task<Result<Datagram>> UdpConn::ReadFrom(Bytes buf) {
  if (closed_) co_return Fail(errs::Closed());
  if (rd_->Expired()) co_return Fail(errs::DeadlineExceeded());
  udp::endpoint from;
  auto cs = co_await asio::this_coro::cancellation_state;
  // Begin links the caller's cancellation slot with the deadline, and End below tells whether the
  // deadline fired. The two calls must stay paired around the one operation.
  auto slot = rd_->Begin(cs.slot());
  auto [ec, n] = co_await socket_.async_receive_from(
      asio::buffer(buf.data(), buf.size()), from,
      asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  bool fired = rd_->End();
  // closed_ is read again after the wait, since DoClose may have run meanwhile; a close and a
  // deadline can both surface as an aborted operation.
  if (ec) co_return Fail(MapSocketError(ec, closed_, fired));
  co_return Datagram{n, FromEndpoint(from)};
}

Task<Result<void>> UdpConn::WaitReadable() {
  if (closed_) co_return Fail(errs::Closed());
  if (rd_->Expired()) co_return Fail(errs::DeadlineExceeded());
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = rd_->Begin(cs.slot());
  // Waits for readiness and takes no data, so the datagram stays queued for TryReadFrom.
  auto [ec] = co_await socket_.async_wait(udp::socket::wait_read,
                                          asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  bool fired = rd_->End();
  if (ec) co_return Fail(MapSocketError(ec, closed_, fired));
  co_return Result<void>{};
}

Result<Datagram> UdpConn::TryReadFrom(Bytes buf) { return TryReadFrom(buf, {}); }

Result<Datagram> UdpConn::TryReadFrom(Bytes head, Bytes tail) {
  if (closed_) return Fail(errs::Closed());
  boost::system::error_code ec;
  // The flag makes this synchronous receive return at once rather than
  // wait; Asio's asynchronous operations do not look at it.
  socket_.non_blocking(true, ec);
  if (ec) return Fail(Error::FromCode(ec));
  udp::endpoint from;
  // Filled in order: with a head of 100 bytes, a datagram of 150 puts 100 in head and 50 in tail,
  // and n is 150.
  const std::array<asio::mutable_buffer, 2> bufs = {asio::buffer(head.data(), head.size()),
                                                    asio::buffer(tail.data(), tail.size())};
  size_t n = socket_.receive_from(bufs, from, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again)
    return Fail(Error::FromCode(std::make_error_code(std::errc::operation_would_block)));
  // No deadline is armed for a synchronous receive, so the fired argument is false.
  if (ec) return Fail(MapSocketError(ec, closed_, false));
  return Datagram{n, FromEndpoint(from)};
}

Task<Result<size_t>> UdpConn::WriteTo(ConstBytes buf, netip::Destination dst) {
  if (closed_) co_return Fail(errs::Closed());
  // Checked before the conversion below, which needs an IP address.
  if (!dst.IsIP())
    co_return Fail(Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                                   "write udp " + local_.ToString() + "->" + dst.ToString()));
  if (wr_->Expired()) co_return Fail(errs::DeadlineExceeded());
  netip::AddrPort to = dst.ToAddrPort();
  auto ep = ToEndpoint<udp::endpoint>(to);
  // An IPv4 destination on an IPv6 socket goes out IPv4-mapped.
  if (local_.addr().Is6() && to.addr().Is4())
    ep = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), to.port());
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = wr_->Begin(cs.slot());
  auto [ec, n] = co_await socket_.async_send_to(
      asio::buffer(buf.data(), buf.size()), ep,
      asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  bool fired = wr_->End();
  if (ec) co_return Fail(MapSocketError(ec, closed_, fired));
  co_return n;
}

void UdpConn::DoClose() {
  if (closed_) return;
  // Set first, so that operations aborted by the close find it when they resume, and a second
  // close returns early.
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  rd_->Cancel();
  wr_->Cancel();
}

void UdpConn::Close() {
  // Runs inline when already on the executor and is queued otherwise, so Close may return before
  // the socket is shut. The captured self keeps the object alive until then.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->DoClose(); });
}

Result<void> UdpConn::SetReadDeadline(Deadline d) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), d] { self->rd_->Set(d); });
  // Success means the change was handed over; from another thread the deadline may take effect a
  // little later.
  return {};
}

Result<void> UdpConn::SetWriteDeadline(Deadline d) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), d] { self->wr_->Set(d); });
  return {};
}

}  // namespace zarvo::net
