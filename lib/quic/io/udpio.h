// The driver's socket side: datagrams in and out in batches on a plain UDP
// socket (recvmmsg, sendmmsg, UDP GSO), one by one through the
// net::PacketConn interface otherwise. Each object is used on one executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/net/udp.h"
#include "platform/udpbatch.h"

namespace zarvo::quicio {

// Datagrams ready to leave: their bytes back to back, each with its peer.
struct OutDatagrams {
  // A flush gathers at most this many before they go.
  static constexpr size_t kMax = 64;
  struct Item {
    size_t offset = 0, size = 0;
    netip::AddrPort to;
  };
  std::vector<uint8_t> bytes;
  std::vector<Item> items;
  void Add(const std::vector<uint8_t>& d, const netip::AddrPort& to) {
    items.push_back({bytes.size(), d.size(), to});
    bytes.insert(bytes.end(), d.begin(), d.end());
  }
  bool Full() const { return items.size() >= kMax; }
  bool Empty() const { return items.empty(); }
  void Clear() {
    bytes.clear();
    items.clear();
  }
};

// The sending side of a socket on one executor. A datagram that does not
// leave is a loss the connection recovers from.
class Sender {
 public:
  // A plain UDP socket sends in batches (its kernel's segmentation offload
  // too unless gso is off); any other packet connection datagram by
  // datagram.
  static std::shared_ptr<Sender> For(const net::PacketConnPtr& pc, bool gso);
  virtual ~Sender() = default;
  virtual net::Task<void> Send(const OutDatagrams& d) = 0;
  // Another sender of the same socket for the executor ex, on a handle of
  // its own (so it never shares an I/O object with this executor); nothing
  // where the socket cannot be shared that way.
  virtual std::shared_ptr<Sender> ShareOn(const net::Executor& /*ex*/) { return nullptr; }
  // Closes a handle of the sender's own (on its executor).
  virtual void Close() {}
  // Whether runs still go segmented (false once the kernel refused).
  virtual bool Segmenting() const { return false; }
};

// The reading side of a socket. Next waits for datagrams and returns how
// many it read (at least one), or the socket's failure.
class Receiver {
 public:
  explicit Receiver(net::PacketConnPtr pc);
  net::Task<Result<size_t>> Next();
  net::Bytes Datagram(size_t i) { return {buf_.data() + i * slot_, got_[i].size}; }
  const netip::AddrPort& From(size_t i) const { return from_[i]; }

 private:
  net::PacketConnPtr pc_;
  std::shared_ptr<net::UdpConn> udp_;  // set: batched
  size_t slot_, count_;
  bool grow_ = false;
  bool yield_ = false;  // the last read took datagrams without waiting  // a datagram came truncated:
                        // whole-size slots from the next read
  std::vector<uint8_t> buf_;
  std::vector<platform::UdpReceived> got_;
  std::vector<netip::AddrPort> from_;
};

// Conversions between the driver's addresses and the batch calls'. An
// IPv4 peer of an IPv6 socket goes IPv4-mapped.
platform::UdpPeer PeerOf(const netip::AddrPort& a, bool socket_v6);
netip::AddrPort AddrPortOf(const platform::UdpPeer& p);

}  // namespace zarvo::quicio
