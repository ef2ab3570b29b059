// Port hopping: one UDP socket at a time sends to one of the server's
// ports; every hop opens a new socket and picks a new port, while the
// previous socket keeps receiving for one more interval.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/transport/hysteria/obfs.h"

namespace zarvo::hysteria {

// What the client asks of the outbound for every call (the per-request
// dialer): the context QUIC dials with, a new UDP socket towards an
// address, and the server's address resolved.
class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual async::Context Context() = 0;
  virtual async::Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort remote) = 0;
  virtual async::Task<Result<netip::AddrPort>> RemoteAddr(std::string server) = 0;
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

// Draws the random choices of the carriers and the client (ports, the
// camouflage's first number, fragment IDs).
using RandomSource = std::function<uint64_t()>;
RandomSource SystemRandom();

inline constexpr size_t kHopQueue = 1024;

class HopPacketConn final : public net::PacketConn, public std::enable_shared_from_this<HopPacketConn> {
 public:
  // Opens the first socket and starts hopping every interval (0: never;
  // Hop then moves it on). With maxInterval above interval each hop comes
  // at a random moment between the two.
  static async::Task<Result<std::shared_ptr<HopPacketConn>>> New(std::string server, std::string ports,
                                                                 std::chrono::nanoseconds interval,
                                                                 ObfuscatorPtr obfs, PacketDialerPtr dialer,
                                                                 RandomSource random,
                                                                 std::chrono::nanoseconds maxInterval = {});
  ~HopPacketConn() override;

  // Reports the server's resolved address as the source of every packet.
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override;
  // Sends to the current port, whatever address is given.
  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override;
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  // Accepted and ignored.
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  // A new socket and a new port; a socket that cannot be opened keeps the
  // current one.
  async::Task<void> Hop();
  netip::AddrPort CurrentTarget() const;
  std::vector<netip::AddrPort> Targets() const;

 private:
  struct Packet {
    std::vector<uint8_t> data;
  };
  HopPacketConn() = default;
  void StartReceiving(net::PacketConnPtr pc);
  static async::Task<void> Receive(std::weak_ptr<HopPacketConn> self, net::PacketConnPtr pc);
  static async::Task<void> HopLoop(std::weak_ptr<HopPacketConn> self, std::chrono::nanoseconds interval,
                                   std::chrono::nanoseconds maxInterval, async::Context ctx);
  net::PacketConnPtr Wrap(net::PacketConnPtr pc) const;

  netip::AddrPort serverAddr_;
  std::vector<netip::AddrPort> serverAddrs_;
  ObfuscatorPtr obfs_;
  PacketDialerPtr dialer_;
  RandomSource random_;
  net::Executor ex_;
  async::Context hopCtx_ = async::Context::Background();
  std::function<void()> stopHopping_;

  mutable std::shared_mutex connMu_;
  net::PacketConnPtr prevConn_, currentConn_;
  size_t addrIndex_ = 0;
  bool closed_ = false;

  std::mutex queueMu_;
  std::deque<Packet> recvQueue_;
  async::Notifier queued_;
};

}  // namespace zarvo::hysteria
