// IP packets as a link carries them: parsing with every length checked,
// checksums, the rewrites the NAT of the kernel-terminated stack makes, and
// the few packets a stack writes itself (UDP datagrams, echo replies).
// Packets are hostile input: a parse that meets a bad length, a bad IPv4
// header checksum or an endless IPv6 extension chain answers nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/netip/netip.h"

namespace zarvo::netstack {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

// TCP flags.
inline constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;

struct IPPacket {
  int version = 0;  // 4 or 6
  netip::Addr src, dst;
  uint8_t proto = 0;      // the transport after any IPv6 extensions
  size_t header_len = 0;  // bytes before the transport header
  size_t total_len = 0;   // the IP length (the link may pad beyond it)
  // A fragment: its identity, offset in bytes and whether more follow.
  bool fragment = false;
  uint32_t frag_id = 0;
  size_t frag_offset = 0;
  bool more_fragments = false;
  uint8_t ttl = 0;

  std::span<const uint8_t> Transport(std::span<const uint8_t> pkt) const {
    return pkt.subspan(header_len, total_len - header_len);
  }
};

// The IP header of a packet; nothing when it is malformed.
std::optional<IPPacket> ParseIP(std::span<const uint8_t> pkt);

struct TCPHeader {
  uint16_t src_port = 0, dst_port = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  size_t header_len = 0;
};
std::optional<TCPHeader> ParseTCP(std::span<const uint8_t> segment);

struct UDPHeader {
  uint16_t src_port = 0, dst_port = 0;
  std::span<const uint8_t> payload;
};
std::optional<UDPHeader> ParseUDP(std::span<const uint8_t> datagram);

// An ICMP or ICMPv6 echo request.
struct EchoRequest {
  uint16_t id = 0, seq = 0;
  std::span<const uint8_t> data;
};
std::optional<EchoRequest> ParseEchoRequest(const IPPacket& ip, std::span<const uint8_t> transport);

// The Internet checksum of bytes, continuing from `sum` (not folded).
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> b);
uint16_t ChecksumFold(uint32_t sum);
// The transport checksum (pseudo header included) over a whole segment.
uint16_t TransportChecksum(const netip::Addr& src, const netip::Addr& dst, uint8_t proto,
                           std::span<const uint8_t> segment);

// Sets the addresses and ports of a TCP packet in place and mends both
// checksums; the new addresses are of the packet's own family.
bool RewriteTCP(std::span<uint8_t> pkt, const IPPacket& ip, const netip::AddrPort& src,
                const netip::AddrPort& dst);

// A whole IP packet (no options, no extensions) around a transport payload
// whose checksum the caller has filled or that is filled here for TCP, UDP
// and ICMPv6 (pass checksum_at, the offset of the checksum field in it).
std::vector<uint8_t> BuildIP(const netip::Addr& src, const netip::Addr& dst, uint8_t proto,
                             std::span<const uint8_t> transport, std::optional<size_t> checksum_at,
                             uint8_t ttl = 64);
// A UDP datagram from src to dst.
std::vector<uint8_t> BuildUDP(const netip::AddrPort& src, const netip::AddrPort& dst,
                              std::span<const uint8_t> payload);
// The echo reply to a request, from its destination back to its source.
std::vector<uint8_t> BuildEchoReply(const IPPacket& ip, const EchoRequest& echo);
// The IPv4 packet in pieces that fit the MTU (itself when it fits; nothing
// when it must not be fragmented). id becomes the identification of the
// pieces when the packet has none.
std::vector<std::vector<uint8_t>> FragmentIPv4(std::span<const uint8_t> pkt, size_t mtu, uint16_t id);
// The IPv6 packet in pieces that fit the MTU, each with a fragment header
// of identification id after the fixed header (itself when it fits;
// nothing when it carries extension headers, which the stack's own
// packets never do, or when the MTU leaves no room for 8 bytes of data).
std::vector<std::vector<uint8_t>> FragmentIPv6(std::span<const uint8_t> pkt, size_t mtu, uint32_t id);

}  // namespace zarvo::netstack
