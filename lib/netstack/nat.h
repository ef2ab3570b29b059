// The address table of the kernel-terminated TCP stack. A client's segment
// is rewritten to come from (peer address, NAT port) and go to the stack's
// listener; the listener's segments back to that port are rewritten to come
// from the original destination. The table maps each port to the flow's two
// ends. It is bounded (ports of its range; half-open flows) and forgets a
// flow after a close, a reset or idleness. Time is passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/common/netip/netip.h"

namespace zarvo::netstack {

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    uint16_t port_lo = 10000;
    uint16_t port_hi = 65535;
    size_t max_half_open = 1024;
    Clock::duration half_open_timeout = std::chrono::seconds(30);
    Clock::duration idle_timeout = std::chrono::hours(2);
    Clock::duration closing_timeout = std::chrono::seconds(60);
  };
  struct Flow {
    netip::AddrPort src, dst;
  };

  TcpNat() = default;
  explicit TcpNat(Limits l) : limits_(l) {}

  // A segment from a client: the NAT port of its flow. A SYN makes the
  // entry; any other segment of an unknown flow gets nothing.
  std::optional<uint16_t> Outbound(const netip::AddrPort& src, const netip::AddrPort& dst, uint8_t flags,
                                   Clock::time_point now);
  // A segment from the listener to a NAT port: the flow's ends.
  std::optional<Flow> Inbound(uint16_t port, uint8_t flags, Clock::time_point now);
  // The flow of a port, for the accepted connection.
  std::optional<Flow> Find(uint16_t port) const;
  void Expire(Clock::time_point now);
  size_t Size() const { return by_port_.size(); }
  size_t HalfOpen() const { return half_open_; }

 private:
  struct Entry {
    Flow flow;
    Clock::time_point last;
    bool established = false;
    bool fin_out = false, fin_in = false, reset = false;
    std::optional<Clock::time_point> closing_since;
  };
  struct FlowKey {
    netip::AddrPort src, dst;
    friend bool operator<(const FlowKey& a, const FlowKey& b) {
      return std::tie(a.src, a.dst) < std::tie(b.src, b.dst);
    }
  };
  void Erase(uint16_t port);
  void Touch(Entry& e, uint8_t flags, bool outbound, Clock::time_point now);
  bool Expired(const Entry& e, Clock::time_point now) const;

  Limits limits_;
  std::unordered_map<uint16_t, Entry> by_port_;
  std::map<FlowKey, uint16_t> by_flow_;
  uint32_t cursor_ = 0;
  size_t half_open_ = 0;
};

}  // namespace zarvo::netstack
