// Segmentation offload between a stack and an adapter that speaks the
// kernel's virtio-net header (a TUN with IFF_VNET_HDR): the header itself,
// completing a checksum the kernel left partial, cutting a TCP packet that
// stands for several segments into those segments (where the adapter does
// not take it whole), the frame that hands such a packet to the kernel, and
// the runs of segments of one TCP burst that can leave as one packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/netstack/stack.h"
#include "lib/netstack/tcp.h"

namespace zarvo::platform {
class TunDevice;
}

namespace zarvo::netstack {

inline constexpr size_t kVirtioNetHeaderSize = 10;

// The kernel's virtio-net header (the legacy 10 bytes), little-endian as
// the kernel speaks it on our hosts.
struct VirtioNetHeader {
  static constexpr uint8_t kNeedsChecksum = 1, kDataValid = 2;
  static constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoUdp = 3, kGsoTcp6 = 4, kGsoUdpL4 = 5,
                           kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;      // bytes of IP and transport headers
  uint16_t gso_size = 0;     // payload bytes per segment
  uint16_t csum_start = 0;   // where the checksummed bytes begin
  uint16_t csum_offset = 0;  // of the checksum field, from csum_start

  static std::optional<VirtioNetHeader> Parse(std::span<const uint8_t> b);
  std::array<uint8_t, kVirtioNetHeaderSize> Encode() const;
  bool operator==(const VirtioNetHeader&) const = default;
};

// Completes a checksum the header says is partial: the field at
// csum_start + csum_offset holds the pseudo-header sum, and the sum over
// the bytes from csum_start on goes there. False when the header points
// outside the packet. Nothing to do without kNeedsChecksum.
bool CompleteChecksum(std::span<uint8_t> pkt, const VirtioNetHeader& h);

// The segments a TCP packet stands for, segment_size payload bytes each
// (the last may be shorter), each a whole packet: headers copied, the IPv4
// total length, identification (one more per segment) and header
// checksum, the IPv6 payload length, the sequence number advanced, PSH and
// FIN on the last segment only, CWR on the first only, the TCP checksum in
// full (the packet's own is not read). One segment when it fits; nothing
// when it is not an unfragmented TCP packet or segment_size is 0.
std::vector<std::vector<uint8_t>> SplitSegments(std::span<const uint8_t> pkt, size_t segment_size);

// A TCP packet as the kernel takes it with segmentation offload: the
// virtio-net header (checksum partial, TCP segments of segment_size) and
// the packet's headers with the checksum field holding the pseudo-header
// sum; the payload follows unchanged. Nothing when the packet is not an
// unfragmented TCP packet or its headers do not fit.
struct OffloadFrame {
  VirtioNetHeader header;
  std::array<uint8_t, 128> head{};
  size_t head_len = 0;
};
std::optional<OffloadFrame> TcpOffloadFrame(std::span<const uint8_t> pkt, size_t segment_size);

// Runs of segments of one TCP burst (in the order sent) that can leave as
// one packet: data segments with contiguous sequence numbers and payloads
// adjacent in memory, the same acknowledgement, window and flags (ACK and
// no options), all of the first one's size but the last, which may be
// shorter and alone may carry PSH; at most max_payload bytes a run. Every
// segment is in exactly one run.
struct SegmentRun {
  size_t first = 0, count = 1;
  size_t segment_size = 0;  // the first one's payload
  size_t payload = 0;       // of the whole run
};
std::vector<SegmentRun> CoalesceRuns(std::span<const TcpSegment> segments, size_t max_payload);

// The link over a TUN adapter: one packet per read and write, or with the
// adapter's offloads (TunDevice::Offloads) each behind a virtio-net header:
// partial checksums read are completed, a packet read may be a TCP packet
// of several segments, and one written as such goes to the kernel whole
// where it took the segmentation offload of the packet's family, else in
// segments. mtu is the adapter's.
LinkPtr NewTunLink(std::shared_ptr<platform::TunDevice> device, uint32_t mtu);

}  // namespace zarvo::netstack
