// The SOCKS address form (type byte, address, 2-byte big-endian port) that
// Shadowsocks headers and UDP over TCP carry, with the type bytes as a
// parameter: SOCKS numbers IPv4, name and IPv6 as 1, 3 and 4, UDP over
// TCP's datagram frames as 0, 2 and 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/destination.h"

namespace zarvo::socksaddr {

struct Types {
  uint8_t ipv4, name, ipv6;
};
inline constexpr Types kSocks{1, 3, 4};

// Bytes the encoded form takes; 0 for a destination that has none (no
// host, or a name longer than 255 bytes).
size_t EncodedSize(const netip::Destination& d);

// Appends the encoded form; fails for a destination EncodedSize refuses.
// IPv4-mapped IPv6 addresses go out as IPv4.
Result<void> Append(std::vector<uint8_t>& out, const netip::Destination& d, Types t = kSocks);

struct Parsed {
  netip::Destination dst;
  size_t size = 0;  // bytes taken from the input
};

// Reads one address from the front of in. Errors: ErrShort() when in ends
// inside the address, ErrType() for an unknown type byte.
Result<Parsed> Parse(std::span<const uint8_t> in, Types t = kSocks);

// How many bytes the address at the front of in takes, judging by as many
// bytes as are there: 0 when not even that can be told yet (fewer than two
// bytes of a name form), or an error for an unknown type byte. For readers
// that pull the address from a stream piece by piece.
Result<size_t> SizeFromPrefix(std::span<const uint8_t> in, Types t = kSocks);

const Error& ErrShort();  // "socks address: too short"
const Error& ErrType();   // "socks address: unknown type"

}  // namespace zarvo::socksaddr
