// Packet headers of QUIC versions 1 and 2 (RFC 9000 section 17, RFC 9369):
// long and short headers, packet numbers, Version Negotiation and Retry.
// Parsing never reads past the datagram and points into it; building
// appends to a byte vector.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/quic/wire.h"

namespace zarvo::quic {

constexpr uint32_t kVersion1 = 0x00000001;
constexpr uint32_t kVersion2 = 0x6b3343cf;

bool IsSupportedVersion(uint32_t v);
// Versions of the form 0x?a?a?a?a are reserved to exercise negotiation.
bool IsReservedVersion(uint32_t v);

enum class PacketType : uint8_t { Initial, ZeroRTT, Handshake, Retry, VersionNegotiation, OneRTT };

// The two type bits of a long header (bits 4-5 of the first byte); version 2
// moves them around.
uint8_t LongTypeBits(uint32_t version, PacketType t);
PacketType LongTypeFromBits(uint32_t version, uint8_t bits);

// Packet number encoding (RFC 9000 appendix A.2): bytes (1-4) to send
// full_pn given the largest packet number the peer acknowledged (-1: none).
size_t PacketNumberLen(uint64_t full_pn, int64_t largest_acked);
// Packet number decoding (appendix A.3): the full number closest to the one
// after largest_pn (-1: none received) that ends in truncated.
uint64_t DecodePacketNumber(int64_t largest_pn, uint64_t truncated, size_t pn_len);

enum class ParseError : uint8_t {
  Truncated,        // a field runs past the datagram
  BadConnectionID,  // over 20 bytes in a version we speak
  UnknownVersion,   // a long header of another version (answer with ParseInvariant)
  FixedBitClear,    // the QUIC bit is 0
  Malformed,        // e.g. a Version Negotiation list not made of versions
};

// What every version shares (RFC 8999), enough to answer an unknown version.
struct InvariantHeader {
  bool is_long = false;
  uint32_t version = 0;
  ConstBytes dcid, scid;  // up to 255 bytes each in long headers
};
// Long headers only (a short header's ID length is not on the wire).
expected<InvariantHeader, ParseError> ParseInvariant(ConstBytes datagram);

struct Header {
  PacketType type = PacketType::OneRTT;
  uint32_t version = 0;  // 0 in short headers and Version Negotiation
  uint8_t first = 0;     // the first byte as received (still protected)
  ConnectionID dcid, scid;
  ConstBytes token;       // Initial: its token; Retry: the retry token
  ConstBytes retry_tag;   // Retry: the 16-byte integrity tag
  ConstBytes versions;    // Version Negotiation: the list, 4 bytes each
  size_t pn_offset = 0;   // where the protected packet number starts
  size_t packet_len = 0;  // bytes of this packet; coalesced ones follow
};

// Parses the first packet of datagram. A short header's destination ID is
// short_dcid_len bytes long (our own IDs' length).
expected<Header, ParseError> ParseHeader(ConstBytes datagram, size_t short_dcid_len);

// The supported versions of a Version Negotiation packet.
std::vector<uint32_t> VersionList(const Header& vn);

struct LongHeader {
  PacketType type = PacketType::Initial;  // Initial, ZeroRTT or Handshake
  uint32_t version = kVersion1;
  ConnectionID dcid, scid;
  ConstBytes token;  // Initial only
};

// Appends a long header up to and including the packet number (pn_len
// bytes of pn). payload_len counts the bytes after the packet number, the
// AEAD tag included. Returns the offset of the packet number in out.
size_t AppendLongHeader(std::vector<uint8_t>& out, const LongHeader& h, uint64_t pn, size_t pn_len,
                        size_t payload_len);
// Appends a short (1-RTT) header; returns the offset of the packet number.
size_t AppendShortHeader(std::vector<uint8_t>& out, const ConnectionID& dcid, uint64_t pn, size_t pn_len,
                         bool key_phase, bool spin = false);

// A Version Negotiation packet answering a client's long header: the IDs
// swapped, our versions listed. unused fills the first byte's low 7 bits.
std::vector<uint8_t> BuildVersionNegotiation(ConstBytes client_dcid, ConstBytes client_scid,
                                             std::span<const uint32_t> versions, uint8_t unused);

// A Retry packet with its integrity tag (RFC 9001 section 5.8, RFC 9369
// section 3.3.3) over the client's original destination ID.
std::vector<uint8_t> BuildRetry(uint32_t version, const ConnectionID& dcid, const ConnectionID& scid,
                                const ConnectionID& original_dcid, ConstBytes token, uint8_t unused);
// Checks a received Retry's tag against the destination ID we first used.
bool VerifyRetry(const Header& retry, ConstBytes packet, const ConnectionID& original_dcid);

}  // namespace zarvo::quic
