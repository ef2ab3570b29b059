// Plain TCP connections and listeners on Asio sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "engine/common/net/conn.h"
#include "platform/socket.h"

namespace zarvo::net {

namespace detail {
class OpDeadline;
}

Error MapSocketError(const boost::system::error_code& ec, bool closed, bool deadline);

class TcpConn final : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  static std::shared_ptr<TcpConn> Make(boost::asio::ip::tcp::socket socket);
  // The same for a socket whose peer the caller already knows (from accept
  // or the dial): no system call to ask for it.
  static std::shared_ptr<TcpConn> Make(boost::asio::ip::tcp::socket socket, netip::AddrPort remote);
  ~TcpConn() override;

  Task<Result<size_t>> Read(Bytes buf) override;
  Task<Result<size_t>> Write(ConstBytes buf) override;
  Task<Result<void>> CloseWrite() override;
  void Close() override;
  netip::AddrPort LocalAddr() const override { return local_; }
  netip::AddrPort RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(Deadline d) override;
  Result<void> SetWriteDeadline(Deadline d) override;
  Executor GetExecutor() const override { return executor_; }

  // The socket itself, for socket options and zero-copy paths. It is in
  // non-blocking mode: synchronous calls on it never wait.
  boost::asio::ip::tcp::socket& Socket() { return socket_; }

  // The two halves of Read, for copy loops that hold no buffer while the
  // socket is idle. TryRead takes what the socket has now without waiting:
  // 0 when it has nothing, and also once after a run of reads that never
  // waited, so that a busy stream goes through the event loop now and then
  // and other flows of this thread get their turn. WaitReadable waits until
  // the socket has bytes, its end or an error (read deadline and
  // cancellation apply).
  Result<size_t> TryRead(Bytes buf);
  Task<Result<void>> WaitReadable();

  // The keep-alive settings the socket is known to have (inherited from its
  // listener), so that setting the same again can be skipped.
  const std::optional<platform::KeepAliveSettings>& KnownKeepAlive() const { return known_keep_alive_; }
  void SetKnownKeepAlive(std::optional<platform::KeepAliveSettings> ka) { known_keep_alive_ = std::move(ka); }

  // Reads (or writes) in a row that completed without waiting before one
  // goes through the event loop.
  static constexpr int kEagerRun = 16;

 private:
  TcpConn(boost::asio::ip::tcp::socket socket, std::optional<netip::AddrPort> remote);
  static std::shared_ptr<TcpConn> Make(boost::asio::ip::tcp::socket socket,
                                       std::optional<netip::AddrPort> remote);
  void DoClose();
  // Writes what the socket takes now; how much.
  Result<size_t> TryWrite(ConstBytes buf);

  boost::asio::ip::tcp::socket socket_;
  Executor executor_;
  std::unique_ptr<detail::OpDeadline> rd_, wr_;
  netip::AddrPort local_, remote_;
  std::optional<platform::KeepAliveSettings> known_keep_alive_;
  int eager_reads_ = 0, eager_writes_ = 0;
  bool closed_ = false;
};

// Connects to addr from the current executor. Go's defaults: TCP_NODELAY on.
Task<Result<std::shared_ptr<TcpConn>>> DialTcp(netip::AddrPort addr);

// Close() may be called from any thread and whoever owns the listener: the
// acceptor lives in a shared state that is closed (and, after the last
// owner goes, destroyed) on its own executor.
class TcpListener final : public Listener {
 public:
  // Listens on addr (port 0 picks a free port) with address reuse.
  static Result<std::unique_ptr<TcpListener>> Listen(const Executor& ex, netip::AddrPort addr,
                                                     int backlog = 1024);
  // The same with a step run on the open socket before it binds (socket
  // options of an inbound); its failure fails the listen. An unspecified
  // IPv6 address listens on both families.
  // With multipath, the socket asks for multipath TCP (plain TCP when the
  // system refuses it; platform::IsMultipathSocket tells in control).
  using BeforeBind = std::function<Result<void>(std::intptr_t handle)>;
  static Result<std::unique_ptr<TcpListener>> Listen(const Executor& ex, netip::AddrPort addr,
                                                     BeforeBind control, int backlog = 1024,
                                                     bool multipath = false);
  ~TcpListener() override;
  // Chooses the executor each accepted connection lives on (default: the
  // listener's own), e.g. the runtime's round-robin. Set before accepting.
  void SetConnExecutors(std::function<Executor()> pick) { pick_ = std::move(pick); }
  // The keep-alive settings given to the listening socket. Where accepted
  // sockets inherit them (checked on the first one), accepted connections
  // are told so (TcpConn::KnownKeepAlive). Set before accepting.
  void SetListenKeepAlive(platform::KeepAliveSettings ka);

  Task<Result<ConnPtr>> Accept() override;
  void Close() override;
  netip::AddrPort Addr() const override { return addr_; }
  Executor AcceptExecutor() const override { return executor_; }

 private:
  struct State;
  explicit TcpListener(boost::asio::ip::tcp::acceptor a);
  static Task<Result<ConnPtr>> AcceptOn(std::shared_ptr<State> st, std::function<Executor()> pick);
  static Task<Result<ConnPtr>> AcceptHere(std::shared_ptr<State> st, Executor target);
  std::shared_ptr<State> st_;
  std::function<Executor()> pick_;
  netip::AddrPort addr_;
  Executor executor_;
};

}  // namespace zarvo::net
