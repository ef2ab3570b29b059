/*
 * Moves TCP packets that stand for several segments across a TUN adapter, whole where the kernel
 * takes them and cut up where it does not. On the way in, TunLink strips the virtio-net header,
 * completes the checksum and reports the segment size. On the way out, WriteSegments tries
 * TcpOffloadFrame and falls back to Link::WriteSegments, which cuts with SplitSegments and writes
 * piece by piece. CoalesceRuns works a step earlier, finding which segments of a burst could share
 * one such packet. Apart from the link's own members, the functions keep no state.
 */
#include "lib/netstack/offload.h"

#include <algorithm>
#include <cstring>

#include "lib/netstack/packet.h"
#include "platform/tundevice.h"

namespace zarvo::netstack {

// TunLink hands the device a header buffer of this size, so the two constants must agree.
static_assert(kVirtioNetHeaderSize == platform::kTunOffloadHeader);

namespace {

// The virtio-net fields are little-endian while IP and TCP fields are big-endian, hence two sets
// of helpers. None checks bounds: callers make sure that the bytes exist.
uint16_t WireLe16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
void WirePutLe16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
uint16_t WireGet16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
void WirePut16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void WirePut32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t WireGet32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

constexpr uint8_t kCWR = 0x80;
constexpr size_t kTcpChecksumAt = 16;

// A TCP packet as SplitSegments and TcpOffloadFrame take it.
struct SegmentedPacket {
  IPPacket ip;
  TCPHeader tcp;
  size_t headers = 0;  // IP and TCP
  std::span<const uint8_t> payload;
};

// Fragments are refused because a later one carries no TCP header and no fragment holds the whole
// payload.
std::optional<SegmentedPacket> ParseSegmented(std::span<const uint8_t> pkt) {
  auto ip = ParseIP(pkt);
  if (!ip || ip->fragment || ip->proto != kProtoTCP) return std::nullopt;
  auto t = ip->Transport(pkt);
  auto tcp = ParseTCP(t);
  if (!tcp) return std::nullopt;
  return SegmentedPacket{*ip, *tcp, ip->header_len + tcp->header_len, t.subspan(tcp->header_len)};
}

}  // namespace

std::optional<VirtioNetHeader> VirtioNetHeader::Parse(std::span<const uint8_t> b) {
  if (b.size() < kVirtioNetHeaderSize) return std::nullopt;
  VirtioNetHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  h.hdr_len = WireLe16(b, 2);
  h.gso_size = WireLe16(b, 4);
  h.csum_start = WireLe16(b, 6);
  h.csum_offset = WireLe16(b, 8);
  return h;
}

std::array<uint8_t, kVirtioNetHeaderSize> VirtioNetHeader::Encode() const {
  std::array<uint8_t, kVirtioNetHeaderSize> b{};
  b[0] = flags;
  b[1] = gso_type;
  WirePutLe16(b, 2, hdr_len);
  WirePutLe16(b, 4, gso_size);
  WirePutLe16(b, 6, csum_start);
  WirePutLe16(b, 8, csum_offset);
  return b;
}

bool CompleteChecksum(std::span<uint8_t> pkt, const VirtioNetHeader& h) {
  if (!(h.flags & VirtioNetHeader::kNeedsChecksum)) return true;
  // Both fields are 16 bits and widened before the addition, so the sum cannot wrap past the
  // bounds check.
  const size_t start = h.csum_start, at = start + h.csum_offset;
  if (start > pkt.size() || at + 2 > pkt.size()) return false;
  // The field itself lies in the summed range and is not zeroed first: the pseudo-header sum it
  // holds has to be counted.
  uint16_t c = ChecksumFold(ChecksumAdd(0, pkt.subspan(start)));
  // A UDP checksum of zero means none.
  if (h.csum_offset == 6 && c == 0) c = 0xffff;
  WirePut16(pkt, at, c);
  return true;
}

std::vector<std::vector<uint8_t>> SplitSegments(std::span<const uint8_t> pkt, size_t segment_size) {
  auto p = ParseSegmented(pkt);
  if (!p || segment_size == 0) return {};
  const size_t hl = p->ip.header_len;
  const bool v4 = p->ip.version == 4;
  const uint16_t id = v4 ? WireGet16(pkt, 4) : 0;
  // Rounds up: 3000 payload bytes at 1400 give 3 segments of 1400, 1400 and 200. A packet without
  // payload still gives one, so a pure ACK is not lost.
  const size_t count = std::max<size_t>(1, (p->payload.size() + segment_size - 1) / segment_size);
  std::vector<std::vector<uint8_t>> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t off = i * segment_size;
    const size_t n = std::min(segment_size, p->payload.size() - off);
    std::vector<uint8_t> s(p->headers + n);
    std::span<uint8_t> b(s);
    std::memcpy(s.data(), pkt.data(), p->headers);
    std::memcpy(s.data() + p->headers, p->payload.data() + off, n);
    if (v4) {
      WirePut16(b, 2, static_cast<uint16_t>(s.size()));
      // Wraps at 16 bits, as the field does.
      WirePut16(b, 4, static_cast<uint16_t>(id + i));
      // The copied checksum must be zero before summing, or the old value would count in the new
      // one.
      WirePut16(b, 10, 0);
      WirePut16(b, 10, ChecksumFold(ChecksumAdd(0, b.first(hl))));
    } else {
      // The length counts everything after the fixed 40 bytes, extension headers included.
      WirePut16(b, 4, static_cast<uint16_t>(s.size() - 40));
    }
    std::span<uint8_t> t = b.subspan(hl);
    // Unsigned arithmetic wraps at 2^32 just as sequence numbers do. With 1400-byte segments the
    // third one starts 2800 after the first.
    WirePut32(t, 4, WireGet32(t, 4) + static_cast<uint32_t>(off));
    uint8_t flags = t[13];
    if (i + 1 < count) flags &= static_cast<uint8_t>(~(kPSH | kFIN));
    if (i > 0) flags &= static_cast<uint8_t>(~kCWR);
    t[13] = flags;
    WirePut16(t, kTcpChecksumAt, 0);
    // Comes after the last change to the segment, since sequence number and flags are part of the
    // sum.
    WirePut16(t, kTcpChecksumAt, TransportChecksum(p->ip.src, p->ip.dst, kProtoTCP, t));
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<OffloadFrame> TcpOffloadFrame(std::span<const uint8_t> pkt, size_t segment_size) {
  auto p = ParseSegmented(pkt);
  OffloadFrame f;
  // CWR would have to stay on the first segment only: such a rare packet
  // is cut here instead.
  if (!p || p->headers > f.head.size() || (p->tcp.flags & kCWR) || segment_size == 0 || segment_size > 0xffff)
    return std::nullopt;
  const size_t hl = p->ip.header_len;
  // TCP header and payload together, the length the pseudo-header asks for.
  const size_t len = p->ip.total_len - hl;
  std::memcpy(f.head.data(), pkt.data(), p->headers);
  f.head_len = p->headers;
  // The pseudo-header sum, folded but not inverted: the kernel adds the
  // bytes from csum_start on.
  uint32_t sum = p->ip.version == 4 ? ChecksumAdd(0, pkt.subspan(12, 8)) : ChecksumAdd(0, pkt.subspan(8, 32));
  sum += kProtoTCP;
  // The length is added in 16-bit halves, so that any size folds correctly.
  sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  // ChecksumFold inverts its result, so inverting once more leaves the plain folded sum.
  WirePut16(f.head, hl + kTcpChecksumAt, static_cast<uint16_t>(~ChecksumFold(sum)));
  f.header.flags = VirtioNetHeader::kNeedsChecksum;
  f.header.hdr_len = static_cast<uint16_t>(p->headers);
  f.header.csum_start = static_cast<uint16_t>(hl);
  f.header.csum_offset = kTcpChecksumAt;
  // A payload that fits one segment keeps kGsoNone and leaves only the checksum to the kernel.
  if (p->payload.size() > segment_size) {
    f.header.gso_type = p->ip.version == 4 ? VirtioNetHeader::kGsoTcp4 : VirtioNetHeader::kGsoTcp6;
    f.header.gso_size = static_cast<uint16_t>(segment_size);
  }
  return f;
}

// Greedy and in order: each run grows until a segment does not fit, and that segment opens the
// next run. Payloads of 1400, 1400, 600 and 1400 give a run of three, closed by the short one,
// then a run of one.
std::vector<SegmentRun> CoalesceRuns(std::span<const TcpSegment> segs, size_t max_payload) {
  std::vector<SegmentRun> runs;
  for (size_t i = 0; i < segs.size();) {
    const TcpSegment& a = segs[i];
    SegmentRun r{i, 1, a.payload.size(), a.payload.size()};
    // A first segment with other flags, options or no payload travels alone, as a run of one.
    const bool opens = a.flags == kACK && !a.mss && !a.wscale && !a.payload.empty();
    for (size_t j = i + 1; opens && j < segs.size(); ++j) {
      const TcpSegment& prev = segs[j - 1];
      const TcpSegment& b = segs[j];
      // Only the last may be short or carry PSH.
      if (prev.flags != kACK || prev.payload.size() != r.segment_size) break;
      if ((b.flags != kACK && b.flags != (kACK | kPSH)) || b.mss || b.wscale) break;
      if (b.payload.empty() || b.payload.size() > r.segment_size) break;
      if (b.ack != a.ack || b.window != a.window) break;
      if (b.seq != prev.seq + static_cast<uint32_t>(prev.payload.size())) break;
      // The payloads must touch in memory because a run is described by one start and one length,
      // with no copying.
      if (b.payload.data() != prev.payload.data() + prev.payload.size()) break;
      if (r.payload + b.payload.size() > max_payload) break;
      r.payload += b.payload.size();
      ++r.count;
    }
    runs.push_back(r);
    i += r.count;
  }
  return runs;
}

// The default for links without offload: 0 tells the caller that the packet is an ordinary one.
Result<size_t> Link::ReadSegments(std::span<uint8_t> buf, size_t& segment_size) {
  segment_size = 0;
  return ReadPacket(buf);
}

Result<void> Link::WriteSegments(std::span<const uint8_t> pkt, size_t segment_size) {
  auto pieces = SplitSegments(pkt, segment_size);
  // Nothing came back when the packet is not TCP, is a fragment or segment_size is 0; it then goes
  // out as it is.
  if (pieces.empty()) return WritePacket(pkt);
  // Stops at the first failure, when earlier pieces have already been written.
  for (const auto& p : pieces)
    if (auto r = WritePacket(p); !r) return r;
  return {};
}

namespace {

class TunLink final : public Link {
 public:
  // off_ is read through d_, not the moved-from parameter, which relies on d_ being declared
  // before off_.
  TunLink(std::shared_ptr<platform::TunDevice> d, uint32_t mtu)
      : d_(std::move(d)), off_(d_->Offloads()), mtu_(mtu) {}

  Result<size_t> ReadPacket(std::span<uint8_t> buf) override {
    size_t segment_size = 0;
    return ReadSegments(buf, segment_size);
  }

  Result<size_t> ReadSegments(std::span<uint8_t> buf, size_t& segment_size) override {
    segment_size = 0;
    if (!off_.header) return d_->Read(buf);
    // A frame with a bad header is dropped and the next one read, so the caller sees only usable
    // packets or a read error.
    for (;;) {
      std::array<uint8_t, kVirtioNetHeaderSize> hb{};
      auto n = d_->ReadFrame(hb, buf);
      if (!n) return n;
      auto h = VirtioNetHeader::Parse(hb);
      // A header pointing outside its packet leaves nothing to use.
      if (!h || !CompleteChecksum(buf.first(*n), *h)) continue;
      // The ECN bit is only a modifier: 0x81 becomes 1, kGsoTcp4.
      const uint8_t gso = h->gso_type & static_cast<uint8_t>(~VirtioNetHeader::kGsoEcn);
      if (gso == VirtioNetHeader::kGsoTcp4 || gso == VirtioNetHeader::kGsoTcp6) segment_size = h->gso_size;
      return n;
    }
  }

  Result<void> WritePacket(std::span<const uint8_t> pkt) override {
    if (!off_.header) return d_->Write(pkt);
    // An all-zero header asks for no checksum work and no segmentation, but a device opened with
    // headers still expects one before each packet.
    static constexpr std::array<uint8_t, kVirtioNetHeaderSize> kPlain{};
    std::span<const uint8_t> parts[] = {kPlain, pkt};
    return d_->WriteFrame(parts);
  }

  Result<void> WriteSegments(std::span<const uint8_t> pkt, size_t segment_size) override {
    const bool v4 = !pkt.empty() && pkt[0] >> 4 == 4;
    // The kernel may take segmentation for one family only, so the packet's own version decides.
    if (off_.header && (v4 ? off_.tcp4 : off_.tcp6)) {
      if (auto f = TcpOffloadFrame(pkt, segment_size)) {
        auto h = f->header.Encode();
        // Header, rewritten packet headers and untouched payload go down as three parts, which
        // avoids copying the payload.
        std::span<const uint8_t> parts[] = {h, std::span<const uint8_t>(f->head).first(f->head_len),
                                            pkt.subspan(f->head_len)};
        return d_->WriteFrame(parts);
      }
    }
    // The qualified call picks the base version; its WritePacket calls come back to this class and
    // add the plain header.
    return Link::WriteSegments(pkt, segment_size);
  }

  size_t SegmentsLimit() const override {
    if (!off_.header || (!off_.tcp4 && !off_.tcp6)) return 0;
    // An IP length field holds at most 65535, and the limit never falls below the MTU. If only one
    // family has offload, WriteSegments cuts packets of the other.
    return std::max<size_t>(mtu_, std::min<size_t>(off_.max_size, 65535));
  }

 private:
  std::shared_ptr<platform::TunDevice> d_;
  platform::TunOffloads off_;
  uint32_t mtu_;
};

}  // namespace

LinkPtr NewTunLink(std::shared_ptr<platform::TunDevice> device, uint32_t mtu) {
  return std::make_shared<TunLink>(std::move(device), mtu);
}

}  // namespace zarvo::netstack
