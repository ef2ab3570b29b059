// A small Hysteria (version 1) server for the tests: our QUIC endpoint on
// loopback (one socket, or several for port hopping), the carriers of the
// client (plain, XPlus, the video-call camouflage), the hello with a fixed
// authentication, TCP requests relayed to their target and UDP sessions
// over a socket each. Kept minimal; there is no server in the product.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/transport/hysteria/hop.h"

namespace zarvo::hysteriatest {

struct ServerOptions {
  std::string protocol = "udp";  // "udp" or "wechat-video"
  std::string obfs;              // XPlus key; empty: none
  size_t sockets = 1;            // more than one: one port per socket, for hopping
  std::string auth = "secret";   // what the client must send
  uint64_t recvBPS = 12'500'000, sendBPS = 12'500'000;
  uint8_t refusal = 0;           // the OK byte of a refused hello
  std::vector<std::string> alpn = {"hysteria"};
  bool cutHello = false;          // send part of the hello, then end the stream
  uint64_t maxStreams = 100;      // streams a client may open at once (the control stream counts)
};

class Server {
 public:
  // On ex's loopback, ports chosen by the kernel.
  static Result<std::shared_ptr<Server>> Start(const net::Executor& ex, ServerOptions o);
  ~Server();
  void Close();

  std::vector<uint16_t> Ports() const { return ports_; }
  // How many clients said hello (accepted or not), TCP requests and UDP
  // sessions it served.
  int Hellos() const { return hellos_->load(); }
  int TcpRequests() const { return tcp_->load(); }
  int UdpSessions() const { return udp_->load(); }
  // The application close of the last connection that ended ("code
  // reason"), empty while none has.
  std::string LastClose() const;

 private:
  Server() = default;
  std::function<void()> close_;  // ends the endpoint
  std::vector<uint16_t> ports_;
  std::shared_ptr<std::atomic<int>> hellos_ = std::make_shared<std::atomic<int>>(0),
                                    tcp_ = std::make_shared<std::atomic<int>>(0),
                                    udp_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<struct CloseRecord> closes_;
};

// The client's per-request dialer as the tests and benchmarks use it:
// sockets on the loopback of one executor, the server text parsed as
// IP:port, every socket counted.
class LoopbackDialer final : public hysteria::PacketDialer {
 public:
  explicit LoopbackDialer(net::Executor ex) : ex_(std::move(ex)) {}
  async::Context Context() override;
  async::Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort remote) override;
  async::Task<Result<netip::AddrPort>> RemoteAddr(std::string server) override;
  std::atomic<int> sockets{0};

 private:
  net::Executor ex_;
};

}  // namespace zarvo::hysteriatest
