#include "lib/netstack/reassembly.h"

#include <cstring>

namespace zarvo::netstack {

void Reassembler::Drop(std::map<Key, Datagram>::iterator it) {
  bytes_ -= it->second.have;
  pending_.erase(it);
}

void Reassembler::Expire(Clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto next = std::next(it);
    if (now - it->second.first >= limits_.timeout) Drop(it);
    it = next;
  }
}

std::optional<std::vector<uint8_t>> Reassembler::Add(std::span<const uint8_t> pkt, const IPPacket& ip,
                                                     Clock::time_point now) {
  Expire(now);
  if (!ip.fragment || ip.total_len > pkt.size()) return std::nullopt;
  std::span<const uint8_t> data = ip.Transport(pkt);
  const size_t off = ip.frag_offset, end = off + data.size();
  Key key{ip.version, ip.src, ip.dst, ip.proto, ip.frag_id};
  auto it = pending_.find(key);
  const bool bad = end > 65535 || (ip.more_fragments && data.size() % 8 != 0) || data.empty();
  if (bad) {
    if (it != pending_.end()) Drop(it);
    return std::nullopt;
  }
  if (it == pending_.end()) {
    if (pending_.size() >= limits_.max_datagrams) return std::nullopt;
    it = pending_.emplace(key, Datagram{now, {}, std::nullopt, 0}).first;
  }
  Datagram& d = it->second;
  // Overlaps with a neighbour, or a second end that disagrees: the whole
  // datagram goes (a fragment never rewrites bytes already held).
  auto next = d.pieces.lower_bound(off);
  bool overlap = (next != d.pieces.end() && next->first < end) ||
                 (next != d.pieces.begin() && std::prev(next)->first + std::prev(next)->second.size() > off);
  if (!ip.more_fragments && d.total && *d.total != end) overlap = true;
  if (d.total && end > *d.total) overlap = true;
  if (!ip.more_fragments) {
    for (const auto& [o, b] : d.pieces)
      if (o + b.size() > end) overlap = true;
  }
  if (overlap || bytes_ + data.size() > limits_.max_bytes) {
    Drop(it);
    return std::nullopt;
  }
  d.pieces.emplace(off, std::vector<uint8_t>(data.begin(), data.end()));
  d.have += data.size();
  bytes_ += data.size();
  if (!ip.more_fragments) d.total = end;
  if (!d.total || d.have != *d.total) return std::nullopt;
  std::vector<uint8_t> whole(*d.total);
  for (const auto& [o, b] : d.pieces) std::memcpy(whole.data() + o, b.data(), b.size());
  Drop(it);
  // The transport checksum covers the payload only, so it holds as it is.
  return BuildIP(ip.src, ip.dst, ip.proto, whole, std::nullopt, ip.ttl);
}

}  // namespace zarvo::netstack
