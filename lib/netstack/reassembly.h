// IP fragment reassembly within bounds: a datagram is held at most
// `timeout`, at most `max_datagrams` are pending with at most `max_bytes`
// between them, and a datagram with overlapping fragments, a piece past
// 65535 bytes or a middle piece not a multiple of 8 is dropped whole.
// Time is passed in.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "lib/netstack/packet.h"

namespace zarvo::netstack {

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t max_datagrams = 64;
    size_t max_bytes = 1 << 20;
    Clock::duration timeout = std::chrono::seconds(30);
  };

  Reassembler() = default;
  explicit Reassembler(Limits l) : limits_(l) {}

  // Adds one fragment (ip parsed from pkt, ip.fragment set). The whole
  // packet, without options or extensions, once its last piece arrived.
  std::optional<std::vector<uint8_t>> Add(std::span<const uint8_t> pkt, const IPPacket& ip,
                                          Clock::time_point now);
  // Drops what waited past the timeout.
  void Expire(Clock::time_point now);
  size_t Pending() const { return pending_.size(); }
  size_t Bytes() const { return bytes_; }

 private:
  using Key = std::tuple<int, netip::Addr, netip::Addr, uint8_t, uint32_t>;
  struct Datagram {
    Clock::time_point first;
    std::map<size_t, std::vector<uint8_t>> pieces;  // by offset
    std::optional<size_t> total;
    size_t have = 0;
  };
  void Drop(std::map<Key, Datagram>::iterator it);

  Limits limits_;
  std::map<Key, Datagram> pending_;
  size_t bytes_ = 0;
};

}  // namespace zarvo::netstack
