#include "engine/common/net/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/common/async/hop.h"
#include "engine/common/net/adopt.h"
#include "engine/common/net/asio_endpoint.h"
#include "engine/common/net/op_deadline.h"
#include "platform/nonblocking_socket.h"
#include "platform/socket.h"

namespace zarvo::net {

namespace asio = boost::asio;
using asio::ip::tcp;

Error MapSocketError(const boost::system::error_code& ec, bool closed, bool deadline) {
  if (deadline) return errs::DeadlineExceeded();
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return closed ? errs::Closed() : errs::Canceled();
  return Error::FromCode(ec);
}

std::shared_ptr<TcpConn> TcpConn::Make(tcp::socket socket) { return Make(std::move(socket), std::nullopt); }

std::shared_ptr<TcpConn> TcpConn::Make(tcp::socket socket, netip::AddrPort remote) {
  return Make(std::move(socket), std::optional<netip::AddrPort>(remote));
}

std::shared_ptr<TcpConn> TcpConn::Make(tcp::socket socket, std::optional<netip::AddrPort> remote) {
  std::shared_ptr<TcpConn> c(new TcpConn(std::move(socket), remote));
  c->rd_->SetOwner(c);
  c->wr_->SetOwner(c);
  return c;
}

TcpConn::TcpConn(tcp::socket socket, std::optional<netip::AddrPort> remote)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      rd_(std::make_unique<detail::OpDeadline>(executor_)),
      wr_(std::make_unique<detail::OpDeadline>(executor_)) {
  boost::system::error_code ec;
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = FromEndpoint(ep);
  if (remote) {
    remote_ = *remote;
  } else if (auto ep = socket_.remote_endpoint(ec); !ec) {
    remote_ = FromEndpoint(ep);
  }
  // Reads and writes try the socket first and wait for readiness only when
  // it would block: a busy stream then costs one system call per chunk
  // instead of a trip through the event loop for each. A socket its maker
  // already switched (through Asio) is left as it is.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
}

TcpConn::~TcpConn() = default;

Result<size_t> TcpConn::TryRead(Bytes buf) {
  if (closed_) return Fail(errs::Closed());
  if (buf.empty()) return 0;
  if (eager_reads_ >= kEagerRun) return 0;
  boost::system::error_code ec;
  size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  if (ec) return Fail(MapSocketError(ec, closed_, false));
  ++eager_reads_;
  return n;
}

Task<Result<void>> TcpConn::WaitReadable() {
  detail::CheckExecutor(*this);
  eager_reads_ = 0;
  if (closed_) co_return Fail(errs::Closed());
  if (rd_->Expired()) co_return Fail(errs::DeadlineExceeded());
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = rd_->Begin(cs.slot());
  auto [ec] = co_await socket_.async_wait(
      tcp::socket::wait_read, asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  bool fired = rd_->End();
  if (ec) co_return Fail(MapSocketError(ec, closed_, fired));
  co_return Result<void>{};
}

Task<Result<size_t>> TcpConn::Read(Bytes buf) {
  detail::CheckExecutor(*this);
  if (closed_) co_return Fail(errs::Closed());
  if (buf.empty()) co_return 0;
  if (rd_->Expired()) co_return Fail(errs::DeadlineExceeded());
  auto n = TryRead(buf);
  if (!n || *n > 0) co_return n;
  // Nothing there: the reactor receives into buf once the socket is
  // readable. A receive (unlike a bare readiness wait) is queued without
  // re-arming the descriptor in epoll, and its result needs no second call.
  eager_reads_ = 0;
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = rd_->Begin(cs.slot());
  auto [ec, got] = co_await socket_.async_read_some(
      asio::buffer(buf.data(), buf.size()),
      asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  bool fired = rd_->End();
  if (ec) co_return Fail(MapSocketError(ec, closed_, fired));
  co_return got;
}

Result<size_t> TcpConn::TryWrite(ConstBytes buf) {
  size_t done = 0;
  while (done < buf.size()) {
    boost::system::error_code ec;
    done += socket_.write_some(asio::buffer(buf.data() + done, buf.size() - done), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) return Fail(MapSocketError(ec, closed_, false));
  }
  return done;
}

Task<Result<size_t>> TcpConn::Write(ConstBytes buf) {
  detail::CheckExecutor(*this);
  if (closed_) co_return Fail(errs::Closed());
  if (wr_->Expired()) co_return Fail(errs::DeadlineExceeded());
  size_t done = 0;
  if (eager_writes_ < kEagerRun) {
    auto n = TryWrite(buf);
    if (!n) co_return Fail(n.error());
    done = *n;
    if (done == buf.size()) {
      ++eager_writes_;
      co_return done;
    }
  }
  // The rest waits for room, through the event loop.
  eager_writes_ = 0;
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = wr_->Begin(cs.slot());
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(buf.data() + done, buf.size() - done),
                                 asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
  bool fired = wr_->End();
  if (ec) co_return Fail(MapSocketError(ec, closed_, fired));
  co_return done + n;
}

Task<Result<void>> TcpConn::CloseWrite() {
  detail::CheckExecutor(*this);
  if (closed_) co_return Fail(errs::Closed());
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return Fail(Error::FromCode(ec));
  co_return Result<void>{};
}

void TcpConn::DoClose() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  rd_->Cancel();
  wr_->Cancel();
}

void TcpConn::Close() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->DoClose(); });
}

Result<void> TcpConn::SetReadDeadline(Deadline d) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), d] { self->rd_->Set(d); });
  return {};
}

Result<void> TcpConn::SetWriteDeadline(Deadline d) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), d] { self->wr_->Set(d); });
  return {};
}

Task<Result<std::shared_ptr<TcpConn>>> DialTcp(netip::AddrPort addr) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(ToEndpoint<tcp::endpoint>(addr), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error::FromCode(ec, "dial tcp " + addr.ToString()));
  s.set_option(tcp::no_delay(true), ec);
  co_return TcpConn::Make(std::move(s));
}

namespace {

// Asio's public interface cannot be told that an adopted descriptor is
// already non-blocking, nor that it is not a duplicate (an adopted one is
// removed from epoll before its close, in case another descriptor still
// holds the registration); its socket state can, from a derived class.
class AdoptedSocket final : public tcp::socket {
 public:
  explicit AdoptedSocket(const Executor& ex) : tcp::socket(ex) {}
  void MarkOwnNonBlocking() {
#if !defined(BOOST_ASIO_WINDOWS_RUNTIME) && !defined(BOOST_ASIO_HAS_IOCP) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
    namespace ops = asio::detail::socket_ops;
    auto& impl = impl_.get_implementation();
    impl.state_ = static_cast<ops::state_type>((impl.state_ | ops::non_blocking) & ~ops::possible_dup);
#else
    boost::system::error_code ec;
    non_blocking(true, ec);
#endif
  }
};

}  // namespace

Result<tcp::socket> AdoptTcpSocket(const Executor& ex, platform::SocketHandle fd, bool v6) {
  AdoptedSocket s(ex);
  boost::system::error_code ec;
  s.assign(v6 ? tcp::v6() : tcp::v4(), static_cast<tcp::socket::native_handle_type>(fd), ec);
  if (ec) {
    platform::CloseSocket(fd);
    return Fail(Error::FromCode(ec));
  }
  s.MarkOwnNonBlocking();
  return tcp::socket(std::move(s));
}

struct TcpListener::State {
  explicit State(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
  std::atomic<bool> closed{false};
  // Options set on the listening socket that accepted sockets may inherit
  // (Linux passes them on). Whether they do is read once, from the first
  // accepted socket; touched only on the acceptor's executor.
  enum class Inherit { kUnknown, kYes, kNo };
  Inherit nodelay = Inherit::kUnknown;
  std::optional<platform::KeepAliveSettings> keep_alive;
  Inherit keep_alive_inherited = Inherit::kUnknown;
};

namespace {

// Whether the accepted socket has the settings: every one that is set.
bool HasKeepAlive(platform::SocketHandle s, const platform::KeepAliveSettings& ka) {
  auto v = platform::ReadSocketOptions(s);
  if (!v) return false;
  if (v->keepalive != ka.enable) return false;
  if (!ka.enable) return true;
  return (ka.idle_seconds < 0 || v->keepidle == ka.idle_seconds) &&
         (ka.interval_seconds < 0 || v->keepintvl == ka.interval_seconds) &&
         (ka.count < 0 || v->keepcnt == ka.count);
}

}  // namespace

void TcpListener::SetListenKeepAlive(platform::KeepAliveSettings ka) { st_->keep_alive = ka; }

TcpListener::TcpListener(tcp::acceptor a)
    : st_(std::make_shared<State>(std::move(a))), executor_(st_->acceptor.get_executor()) {
  boost::system::error_code ec;
  if (auto ep = st_->acceptor.local_endpoint(ec); !ec) addr_ = FromEndpoint(ep);
}

TcpListener::~TcpListener() { Close(); }

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const Executor& ex, netip::AddrPort addr,
                                                         int backlog) {
  return Listen(ex, addr, nullptr, backlog);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const Executor& ex, netip::AddrPort addr,
                                                         BeforeBind control, int backlog, bool multipath) {
  tcp::acceptor a(ex);
  auto ep = ToEndpoint<tcp::endpoint>(addr);
  boost::system::error_code ec;
  std::string op = "listen tcp " + addr.ToString();
  if (multipath) {
    auto s = platform::OpenTcpSocket(addr.addr().Is6(), true);
    if (!s) return Fail(s.error());
    if (a.assign(ep.protocol(), static_cast<tcp::acceptor::native_handle_type>(*s), ec); ec) {
      platform::CloseSocket(*s);
      return Fail(Error::FromCode(ec, op));
    }
  } else if (a.open(ep.protocol(), ec); ec) {
    return Fail(Error::FromCode(ec, op));
  }
  // Accepts are tried before waiting (AcceptHere): the socket must not block.
  if (a.non_blocking(true, ec); ec) return Fail(Error::FromCode(ec, op));
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted sockets inherit it where the system passes options on, which
  // spares a call per connection (AcceptHere checks).
  a.set_option(tcp::no_delay(true), ec);
  if (control) {
    if (addr.addr().Is6() && addr.addr().IsUnspecified()) a.set_option(asio::ip::v6_only(false), ec);
    if (auto r = control(static_cast<std::intptr_t>(a.native_handle())); !r) return Fail(r.error());
  }
  if (a.bind(ep, ec); ec) return Fail(Error::FromCode(ec, op));
  if (a.listen(backlog, ec); ec) return Fail(Error::FromCode(ec, op));
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(a)));
}

Task<Result<ConnPtr>> TcpListener::Accept() { return AcceptOn(st_, pick_); }

Task<Result<ConnPtr>> TcpListener::AcceptOn(std::shared_ptr<State> st, std::function<Executor()> pick) {
  if (st->closed) co_return Fail(errs::Closed());
  Executor target = pick ? pick() : st->acceptor.get_executor();
  // The acceptor is touched only on its own executor (one thread), where
  // Close closes it as well: an accept begun from another thread's loop
  // would race that close.
  Executor here = co_await asio::this_coro::executor;
  Executor own = st->acceptor.get_executor();
  Task<Result<ConnPtr>> accept = AcceptHere(std::move(st), std::move(target));
  if (here != own) {
    Task<Result<ConnPtr>> onOwn = zarvo::async::On(own, std::move(accept));
    co_return co_await std::move(onOwn);
  }
  co_return co_await std::move(accept);
}

Task<Result<ConnPtr>> TcpListener::AcceptHere(std::shared_ptr<State> st, Executor target) {
  tcp::endpoint peer;
  std::optional<platform::SocketHandle> fd;
  for (;;) {
    if (st->closed || !st->acceptor.is_open()) co_return Fail(errs::Closed());
    // Non-blocking from the call that takes it (no second call to switch
    // it), and tried before waiting: under load a wake-up finds several.
    size_t len = peer.capacity();
    auto r = platform::AcceptNonBlocking(static_cast<platform::SocketHandle>(st->acceptor.native_handle()),
                                         peer.data(), &len);
    if (!r) co_return Fail(st->closed ? errs::Closed() : r.error());
    if (*r) {
      peer.resize(len);
      fd = *r;
      break;
    }
    auto [ec] =
        co_await st->acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(MapSocketError(ec, st->closed, false));
  }
  auto s = AdoptTcpSocket(target, *fd, peer.protocol() == tcp::v6());
  if (!s) co_return Fail(s.error());
  boost::system::error_code ec;
  using Inherit = State::Inherit;
  if (st->nodelay == Inherit::kUnknown) {
    tcp::no_delay nd;
    s->get_option(nd, ec);
    st->nodelay = !ec && nd.value() ? Inherit::kYes : Inherit::kNo;
  }
  if (st->nodelay == Inherit::kNo) s->set_option(tcp::no_delay(true), ec);
  if (st->keep_alive && st->keep_alive_inherited == Inherit::kUnknown)
    st->keep_alive_inherited = HasKeepAlive(*fd, *st->keep_alive) ? Inherit::kYes : Inherit::kNo;
  auto conn = TcpConn::Make(std::move(*s), FromEndpoint(peer));
  if (st->keep_alive_inherited == Inherit::kYes) conn->SetKnownKeepAlive(st->keep_alive);
  co_return conn;
}

void TcpListener::Close() {
  if (st_->closed.exchange(true)) return;
  // The acceptor is touched only on its executor: a pending accept there is
  // cancelled, never raced. The state outlives this object until then.
  asio::dispatch(st_->acceptor.get_executor(), [st = st_] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
  });
}

}  // namespace zarvo::net
