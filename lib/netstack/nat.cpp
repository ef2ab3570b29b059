/*
 * Gives each client flow a port and finds the flow again from that port, through two maps that
 * Outbound fills and Erase empties together. Outbound allocates on a bare SYN and refreshes flows
 * it knows; Inbound only looks up and refreshes. Both go through Touch, whose times and flags
 * decide which timeout Expired applies. No timer runs here: stale entries go when Expire is called
 * or Outbound runs into them.
 */
#include "lib/netstack/nat.h"

#include "lib/netstack/packet.h"

namespace zarvo::netstack {

void TcpNat::Erase(uint16_t port) {
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return;
  if (!it->second.established) --half_open_;
  // The key is read out of the entry, so by_flow_ goes first: erasing from by_port_ invalidates
  // it.
  by_flow_.erase(FlowKey{it->second.flow.src, it->second.flow.dst});
  by_port_.erase(it);
}

bool TcpNat::Expired(const Entry& e, Clock::time_point now) const {
  // Closing outranks the other states. closing_since is set once, so late segments do not prolong
  // it.
  if (e.closing_since) return now - *e.closing_since >= limits_.closing_timeout;
  if (!e.established) return now - e.last >= limits_.half_open_timeout;
  return now - e.last >= limits_.idle_timeout;
}

void TcpNat::Expire(Clock::time_point now) {
  std::vector<uint16_t> gone;
  for (const auto& [port, e] : by_port_)
    if (Expired(e, now)) gone.push_back(port);
  // Erasing inside the loop above would invalidate the iterator it stands on.
  for (uint16_t p : gone) Erase(p);
}

void TcpNat::Touch(Entry& e, uint8_t flags, bool outbound, Clock::time_point now) {
  e.last = now;
  // Only the client's ACK completes the handshake; the listener's SYN-ACK leaves the flow
  // half-open.
  if (outbound && !e.established && !(flags & kSYN) && (flags & kACK)) {
    e.established = true;
    --half_open_;
  }
  if (flags & kRST) e.reset = true;
  if (flags & kFIN) (outbound ? e.fin_out : e.fin_in) = true;
  if (!e.closing_since && (e.reset || (e.fin_out && e.fin_in))) e.closing_since = now;
}

std::optional<uint16_t> TcpNat::Outbound(const netip::AddrPort& src, const netip::AddrPort& dst,
                                         uint8_t flags, Clock::time_point now) {
  auto known = by_flow_.find(FlowKey{src, dst});
  if (known != by_flow_.end()) {
    uint16_t port = known->second;
    Entry& e = by_port_.at(port);
    if (Expired(e, now) || ((flags & kSYN) && !(flags & kACK) && e.closing_since)) {
      // A new connection on the four-tuple of a finished one.
      Erase(port);
    } else {
      Touch(e, flags, true, now);
      return port;
    }
  }
  // Also reached by a flow just erased above: without a bare SYN it gets no new port.
  if ((flags & (kSYN | kACK | kRST)) != kSYN) return std::nullopt;
  if (half_open_ >= limits_.max_half_open) {
    Expire(now);
    if (half_open_ >= limits_.max_half_open) return std::nullopt;
  }
  // 32 bits wide, since a range of 0 to 65535 holds 65536 ports.
  const uint32_t span = uint32_t{limits_.port_hi} - limits_.port_lo + 1;
  if (by_port_.size() >= span) {
    Expire(now);
    if (by_port_.size() >= span) return std::nullopt;
  }
  for (uint32_t i = 0; i < span; ++i) {
    // With the default range span is 55536: cursor 0 gives port 10000, 55535 gives 65535 and 55536
    // gives 10000 again.
    auto port = static_cast<uint16_t>(limits_.port_lo + (cursor_++ % span));
    auto it = by_port_.find(port);
    if (it != by_port_.end()) {
      if (!Expired(it->second, now)) continue;
      Erase(port);
    }
    by_port_.emplace(port, Entry{Flow{src, dst}, now});
    by_flow_.emplace(FlowKey{src, dst}, port);
    ++half_open_;
    return port;
  }
  return std::nullopt;
}

std::optional<TcpNat::Flow> TcpNat::Inbound(uint16_t port, uint8_t flags, Clock::time_point now) {
  auto it = by_port_.find(port);
  if (it == by_port_.end() || Expired(it->second, now)) return std::nullopt;
  Touch(it->second, flags, false, now);
  return it->second.flow;
}

std::optional<TcpNat::Flow> TcpNat::Find(uint16_t port) const {
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return std::nullopt;
  return it->second.flow;
}

}  // namespace zarvo::netstack
