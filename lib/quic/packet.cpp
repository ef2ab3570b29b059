/*
 * Converts QUIC packet headers to bytes and back, and makes and checks the Retry tag. On receipt,
 * ParseHeader reads up to the packet number and stops there, since that field is still masked;
 * DecodePacketNumber restores the full number once header protection is off. On sending, the two
 * Append functions write a header and return the packet number's offset, which SealPacket needs
 * later. BuildRetry and VerifyRetry share RetryTag, so both ends compute the tag over the same
 * bytes. No state is kept between calls.
 */
#include "lib/quic/packet.h"

#include <bit>
#include <cstdlib>

#include "lib/crypto/aeads.h"

namespace zarvo::quic {

bool IsSupportedVersion(uint32_t v) { return v == kVersion1 || v == kVersion2; }

bool IsReservedVersion(uint32_t v) { return (v & 0x0f0f0f0f) == 0x0a0a0a0a; }

// The result is 0 to 3 and not yet shifted; callers move it to bits 4-5 themselves.
uint8_t LongTypeBits(uint32_t version, PacketType t) {
  // Version 1: Initial 0, 0-RTT 1, Handshake 2, Retry 3; version 2 rotates
  // them by one: Initial 1, 0-RTT 2, Handshake 3, Retry 0.
  uint8_t v1 = 0;
  switch (t) {
    case PacketType::Initial:
      v1 = 0;
      break;
    case PacketType::ZeroRTT:
      v1 = 1;
      break;
    case PacketType::Handshake:
      v1 = 2;
      break;
    case PacketType::Retry:
      v1 = 3;
      break;
    // VersionNegotiation and OneRTT have no type bits, so asking for them is a caller's mistake,
    // not bad input.
    default:
      std::abort();
  }
  return version == kVersion2 ? static_cast<uint8_t>((v1 + 1) & 3) : v1;
}

PacketType LongTypeFromBits(uint32_t version, uint8_t bits) {
  static constexpr PacketType kTypes[4] = {PacketType::Initial, PacketType::ZeroRTT, PacketType::Handshake,
                                           PacketType::Retry};
  // Adding 3 modulo 4 subtracts 1, which undoes the rotation in LongTypeBits: version 2 bits 1
  // give index 0, Initial, and bits 0 give index 3, Retry.
  return kTypes[version == kVersion2 ? (bits + 3) & 3 : bits & 3];
}

size_t PacketNumberLen(uint64_t full_pn, int64_t largest_acked) {
  // With nothing acknowledged, the count starts at packet 0. full_pn must be above largest_acked,
  // or the subtraction wraps. Example: 1000 with 900 acknowledged leaves 100, which is 7 bits plus
  // 1, so one byte; with 800 acknowledged it is 200, 8 bits plus 1, so two bytes.
  uint64_t unacked = largest_acked < 0 ? full_pn + 1 : full_pn - static_cast<uint64_t>(largest_acked);
  // The window (2^bits) must exceed twice the packets in flight.
  size_t bits = static_cast<size_t>(std::bit_width(unacked)) + 1;
  size_t bytes = (bits + 7) / 8;
  // The header stores the length minus one in two bits, so four bytes is the most it can express.
  return bytes > 4 ? 4 : bytes;
}

uint64_t DecodePacketNumber(int64_t largest_pn, uint64_t truncated, size_t pn_len) {
  // A largest_pn of -1 makes the expected number 0.
  uint64_t expected = static_cast<uint64_t>(largest_pn + 1);
  uint64_t win = uint64_t{1} << (pn_len * 8);
  uint64_t hwin = win / 2;
  uint64_t mask = win - 1;
  // Takes the high bits from the expected number and the low bits from the wire, then moves by one
  // window if that lands more than half a window off. With one byte and 511 expected, 0x02 first
  // gives 258, at least 128 too low, so the result is 514. With 513 expected, 0xfe first gives
  // 766, over 128 too high, so the result is 510.
  uint64_t candidate = (expected & ~mask) | truncated;
  // The second condition keeps the result below 2^62, the end of the packet number space.
  if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) return candidate + win;
  // Without candidate >= win the subtraction could wrap below zero: with 0 expected, a one-byte
  // 200 has to stay 200.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

expected<InvariantHeader, ParseError> ParseInvariant(ConstBytes datagram) {
  Reader r(datagram);
  uint8_t first, dlen, slen;
  InvariantHeader h;
  if (!r.U8(first)) return unexpected(ParseError::Truncated);
  if (!(first & 0x80)) return unexpected(ParseError::Malformed);
  h.is_long = true;
  // The IDs stay raw bytes here instead of becoming ConnectionID, because another version may use
  // longer ones than ConnectionID accepts.
  if (!r.U32(h.version) || !r.U8(dlen) || !r.Bytes(dlen, h.dcid) || !r.U8(slen) || !r.Bytes(slen, h.scid)) {
    return unexpected(ParseError::Truncated);
  }
  return h;
}

namespace {

// Keeps two failures apart: an ID that runs past the datagram, and one that is complete but
// refused by ConnectionID. err is written only on failure, so callers may pass it uninitialised.
bool ReadCid(Reader& r, ConnectionID& out, ParseError& err) {
  uint8_t len;
  ConstBytes b;
  if (!r.U8(len) || !r.Bytes(len, b)) {
    err = ParseError::Truncated;
    return false;
  }
  if (!ConnectionID::FromBytes(b, out)) {
    err = ParseError::BadConnectionID;
    return false;
  }
  return true;
}

}  // namespace

expected<Header, ParseError> ParseHeader(ConstBytes datagram, size_t short_dcid_len) {
  Reader r(datagram);
  Header h;
  if (!r.U8(h.first)) return unexpected(ParseError::Truncated);
  if (!(h.first & 0x80)) {
    if (!(h.first & 0x40)) return unexpected(ParseError::FixedBitClear);
    ConstBytes d;
    if (!r.Bytes(short_dcid_len, d)) return unexpected(ParseError::Truncated);
    h.type = PacketType::OneRTT;
    h.dcid = ConnectionID(d);
    h.pn_offset = r.Pos();
    // A short header has no length field, so the packet takes the rest of the datagram and nothing
    // can be coalesced after it.
    h.packet_len = datagram.size();
    return h;
  }
  if (!r.U32(h.version)) return unexpected(ParseError::Truncated);
  // Tested before the fixed bit, because the low seven bits of a Version Negotiation packet's
  // first byte are arbitrary, as BuildVersionNegotiation shows with unused.
  if (h.version == 0) {
    // Version Negotiation: IDs of any version, so up to 255 bytes; we only
    // ever sent IDs of at most 20, so longer ones cannot be for us.
    ParseError err;
    if (!ReadCid(r, h.dcid, err) || !ReadCid(r, h.scid, err)) return unexpected(err);
    h.type = PacketType::VersionNegotiation;
    // An empty list is refused as well as one with a partial entry, such as 6 bytes.
    if (r.Left() == 0 || r.Left() % 4 != 0) return unexpected(ParseError::Malformed);
    r.Bytes(r.Left(), h.versions);
    h.packet_len = datagram.size();
    return h;
  }
  // Must come before the IDs are read: a foreign version with a 30-byte ID then reports
  // UnknownVersion, which can be answered, and not BadConnectionID.
  if (!IsSupportedVersion(h.version)) return unexpected(ParseError::UnknownVersion);
  if (!(h.first & 0x40)) return unexpected(ParseError::FixedBitClear);
  ParseError err;
  if (!ReadCid(r, h.dcid, err) || !ReadCid(r, h.scid, err)) return unexpected(err);
  h.type = LongTypeFromBits(h.version, (h.first >> 4) & 3);
  if (h.type == PacketType::Retry) {
    // Retry has neither a token length nor a packet length. The last 16 bytes are the tag and what
    // precedes them is the token, so 50 bytes left mean a 34-byte token.
    if (r.Left() < 16) return unexpected(ParseError::Truncated);
    r.Bytes(r.Left() - 16, h.token);
    r.Bytes(16, h.retry_tag);
    h.packet_len = datagram.size();
    return h;
  }
  if (h.type == PacketType::Initial) {
    uint64_t tlen;
    // The comparison is made in 64 bits before the cast, so a huge length cannot be cut down to a
    // plausible size_t.
    if (!r.Varint(tlen) || tlen > r.Left()) return unexpected(ParseError::Truncated);
    r.Bytes(static_cast<size_t>(tlen), h.token);
  }
  uint64_t length;
  // This length covers the packet number, the payload and the tag. With the packet number at 30
  // and a length of 100, packet_len is 130, where a coalesced packet would start. Very small
  // lengths pass here; RemoveHeaderProtection rejects packets too short to sample.
  if (!r.Varint(length) || length > r.Left()) return unexpected(ParseError::Truncated);
  h.pn_offset = r.Pos();
  h.packet_len = r.Pos() + static_cast<size_t>(length);
  return h;
}

std::vector<uint32_t> VersionList(const Header& vn) {
  std::vector<uint32_t> out;
  Reader r(vn.versions);
  uint32_t v;
  while (r.U32(v)) out.push_back(v);
  // ParseHeader admits only whole 4-byte entries, so the loop ends with no bytes left over. Other
  // packet types have an empty list and give an empty vector.
  return out;
}

size_t AppendLongHeader(std::vector<uint8_t>& out, const LongHeader& h, uint64_t pn, size_t pn_len,
                        size_t payload_len) {
  Writer w(out);
  // 0xc0 sets the long-form and fixed bits; the reserved bits stay 0, as OpenPayload demands.
  // pn_len must be 1 to 4. A version 1 Handshake with a 2-byte number gives 0xc0 | 0x20 | 0x01 =
  // 0xe1.
  w.U8(static_cast<uint8_t>(0xc0 | LongTypeBits(h.version, h.type) << 4 | (pn_len - 1)));
  w.U32(h.version);
  w.U8(static_cast<uint8_t>(h.dcid.size()));
  w.Bytes(h.dcid.Bytes());
  w.U8(static_cast<uint8_t>(h.scid.size()));
  w.Bytes(h.scid.Bytes());
  // An Initial carries the token length even when the token is empty; the other types lack the
  // field, and ParseHeader would misread it as the packet length.
  if (h.type == PacketType::Initial) {
    w.Varint(h.token.size());
    w.Bytes(h.token);
  }
  // Two bytes at least, so a packet can be padded after the header is out
  // without moving it.
  uint64_t length = pn_len + payload_len;
  w.VarintN(length, std::max<size_t>(2, VarintLen(length)));
  size_t pn_offset = w.Size();
  // Writes the low pn_len bytes, highest first: 0x12345 in two bytes goes out as 0x23 0x45.
  for (size_t i = pn_len; i-- > 0;) w.U8(static_cast<uint8_t>(pn >> (8 * i)));
  return pn_offset;
}

size_t AppendShortHeader(std::vector<uint8_t>& out, const ConnectionID& dcid, uint64_t pn, size_t pn_len,
                         bool key_phase, bool spin) {
  Writer w(out);
  // With the key phase set and a 2-byte number this is 0x40 | 0x04 | 0x01 = 0x45. The ID that
  // follows has no length byte, so the receiver must know its length beforehand.
  w.U8(static_cast<uint8_t>(0x40 | (spin ? 0x20 : 0) | (key_phase ? 0x04 : 0) | (pn_len - 1)));
  w.Bytes(dcid.Bytes());
  size_t pn_offset = w.Size();
  for (size_t i = pn_len; i-- > 0;) w.U8(static_cast<uint8_t>(pn >> (8 * i)));
  return pn_offset;
}

// The IDs are raw bytes because the client may speak a version with IDs of up to 255 bytes, the
// most the length byte holds. versions needs at least one entry, as ParseHeader refuses an empty
// list.
std::vector<uint8_t> BuildVersionNegotiation(ConstBytes client_dcid, ConstBytes client_scid,
                                             std::span<const uint32_t> versions, uint8_t unused) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.U8(static_cast<uint8_t>(0x80 | (unused & 0x7f)));
  w.U32(0);
  w.U8(static_cast<uint8_t>(client_scid.size()));
  w.Bytes(client_scid);
  w.U8(static_cast<uint8_t>(client_dcid.size()));
  w.Bytes(client_dcid);
  for (uint32_t v : versions) w.U32(v);
  return out;
}

namespace {

struct RetryKey {
  uint8_t key[16];
  uint8_t nonce[12];
};

// These pairs are fixed by the protocol and publicly known, so a matching tag ties the packet to
// the original ID but does not prove who wrote it.
const RetryKey& RetryKeyOf(uint32_t version) {
  static constexpr RetryKey kV1 = {
      {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a, 0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e},
      {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb}};
  static constexpr RetryKey kV2 = {
      {0x8f, 0xb4, 0xb0, 0x1b, 0x56, 0xac, 0x48, 0xe2, 0x60, 0xfb, 0xcb, 0xce, 0xad, 0x7c, 0xcc, 0x92},
      {0xd8, 0x69, 0x69, 0xbc, 0x2d, 0x7c, 0x6d, 0x99, 0x90, 0xef, 0xb0, 0x4a}};
  return version == kVersion2 ? kV2 : kV1;
}

// The tag over the Retry pseudo-packet: the original ID, then the packet
// without its tag.
std::array<uint8_t, 16> RetryTag(uint32_t version, ConstBytes packet_without_tag, const ConnectionID& odcid) {
  std::vector<uint8_t> pseudo;
  pseudo.reserve(1 + odcid.size() + packet_without_tag.size());
  pseudo.push_back(static_cast<uint8_t>(odcid.size()));
  pseudo.insert(pseudo.end(), odcid.Bytes().begin(), odcid.Bytes().end());
  pseudo.insert(pseudo.end(), packet_without_tag.begin(), packet_without_tag.end());
  const RetryKey& k = RetryKeyOf(version);
  auto aead = crypto::NewAesGcm(ConstBytes(k.key, 16));
  // The plaintext is empty and the pseudo-packet is passed as associated data, so Seal's whole
  // output is the 16-byte tag.
  std::array<uint8_t, 16> tag{};
  (*aead)->Seal(tag, ConstBytes(k.nonce, 12), {}, pseudo);
  return tag;
}

}  // namespace

std::vector<uint8_t> BuildRetry(uint32_t version, const ConnectionID& dcid, const ConnectionID& scid,
                                const ConnectionID& original_dcid, ConstBytes token, uint8_t unused) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.U8(static_cast<uint8_t>(0xc0 | LongTypeBits(version, PacketType::Retry) << 4 | (unused & 0x0f)));
  w.U32(version);
  w.U8(static_cast<uint8_t>(dcid.size()));
  w.Bytes(dcid.Bytes());
  w.U8(static_cast<uint8_t>(scid.size()));
  w.Bytes(scid.Bytes());
  w.Bytes(token);
  // Computed while out still lacks the tag, which is the same range VerifyRetry covers by cutting
  // off the last 16 bytes.
  auto tag = RetryTag(version, out, original_dcid);
  w.Bytes(tag);
  return out;
}

// packet must be the same whole datagram that ParseHeader read into retry, since the tag is taken
// from its end.
bool VerifyRetry(const Header& retry, ConstBytes packet, const ConnectionID& original_dcid) {
  if (retry.type != PacketType::Retry || packet.size() < 16) return false;
  auto tag = RetryTag(retry.version, packet.first(packet.size() - 16), original_dcid);
  // Differences are gathered over all 16 bytes instead of stopping at the first, so the loop's
  // length does not depend on where a mismatch lies.
  uint8_t diff = 0;
  for (size_t i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(tag[i] ^ packet[packet.size() - 16 + i]);
  return diff == 0;
}

}  // namespace zarvo::quic
