// Plain UDP packet connections on Asio sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "engine/common/net/conn.h"

namespace zarvo::net {

namespace detail {
class OpDeadline;
}

class UdpConn final : public PacketConn, public std::enable_shared_from_this<UdpConn> {
 public:
  // Binds a UDP socket to addr (port 0 picks one) on ex.
  static Result<std::shared_ptr<UdpConn>> Listen(const Executor& ex, netip::AddrPort addr);
  // The same with a step run on the open socket before it binds; its
  // failure fails the listen. An unspecified IPv6 address serves both
  // families.
  static Result<std::shared_ptr<UdpConn>> Listen(const Executor& ex, netip::AddrPort addr,
                                                 std::function<Result<void>(std::intptr_t handle)> control);
  static std::shared_ptr<UdpConn> Make(boost::asio::ip::udp::socket socket);
  ~UdpConn() override;

  Task<Result<Datagram>> ReadFrom(Bytes buf) override;
  // A name is refused ("invalid argument"): a socket sends to IPs only.
  Task<Result<size_t>> WriteTo(ConstBytes buf, netip::Destination to) override;
  void Close() override;
  netip::AddrPort LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(Deadline d) override;
  Result<void> SetWriteDeadline(Deadline d) override;
  Executor GetExecutor() const override { return executor_; }

  boost::asio::ip::udp::socket& Socket() { return socket_; }

  // The two halves of a read that takes its buffer only once a datagram is
  // there: WaitReadable resumes when one can be received (or fails as
  // ReadFrom would: deadline, close, cancel); TryReadFrom receives one
  // without waiting, failing with std::errc::operation_would_block when
  // none is queued (another reader may have taken it).
  Task<Result<void>> WaitReadable();
  Result<Datagram> TryReadFrom(Bytes buf);
  // The same into head, then tail: a datagram longer than head goes on in
  // tail, so a small first buffer cuts nothing. The size is the whole
  // datagram's.
  Result<Datagram> TryReadFrom(Bytes head, Bytes tail);

 private:
  explicit UdpConn(boost::asio::ip::udp::socket socket);
  void DoClose();

  boost::asio::ip::udp::socket socket_;
  Executor executor_;
  std::unique_ptr<detail::OpDeadline> rd_, wr_;
  netip::AddrPort local_;
  bool closed_ = false;
};

}  // namespace zarvo::net
