// The inner inbound: flows the engine opens itself (its HTTP helper, the
// fallbacks of protocol servers, rule-set downloads) travel through the
// tunnel as flows of type INNER from the process "harlun". No socket is
// opened: the caller talks to an in-memory end and the tunnel carries the
// other.
#pragma once

#include <memory>
#include <string>

#include "engine/common/net/conn.h"
#include "engine/constant/adapters.h"

namespace zarvo::inner {

using async::Task;

// "tunnel uninitialized"
const Error& ErrTunnelUninitialized();

// A stream to dest ("host:port"), through proxy when one is named.
Result<net::ConnPtr> HandleTcp(constant::TunnelPtr tunnel, std::string dest, std::string proxy);

// A packet connection for datagrams to dest over network ("udp", "udp4",
// "udp6"); its local address is "inner-udp-N". Answers wait in a queue of
// 128 and are dropped when it is full.
class PacketConn : public net::PacketConn {
 public:
  // The datagram's size, where it came from, and the short-buffer error
  // when it did not fit (the rest is lost).
  struct Read {
    net::Datagram d;
    std::optional<Error> err;
  };
  virtual Task<Read> ReadFromAll(net::Bytes buf) = 0;
  // The connection's name ("inner-udp-1").
  virtual const std::string& Name() const = 0;
};

struct UdpResult {
  std::shared_ptr<PacketConn> conn;
  std::string remote;  // the destination text, for WriteTo
};
Result<UdpResult> HandleUdp(constant::TunnelPtr tunnel, std::string network, std::string dest, std::string proxy);

inline constexpr size_t kQueueSize = 128;

}  // namespace zarvo::inner
