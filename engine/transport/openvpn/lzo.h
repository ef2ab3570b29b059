// The LZO framing of data-channel payloads under comp-lzo: one byte in
// front of the IP packet says whether the rest is LZO1X-compressed. The
// client never compresses; it only undoes what a server sends.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::openvpn {

inline constexpr uint8_t kLZOCompressed = 0x66;
inline constexpr uint8_t kLZOUncompressed = 0xFA;
// The largest IP packet: no decompressed payload may grow beyond it.
inline constexpr size_t kMaxLZOOutput = 65535;

// "lzo decompression failed"
const Error& ErrLZODecompression();

// The IP packet inside a framed payload.
Result<std::vector<uint8_t>> lzo1xDecompressSafe(std::span<const uint8_t> framed);

// The uncompressed framing of an outgoing IP packet: 0xFA, then the packet.
std::vector<uint8_t> lzoFrameUncompressed(std::span<const uint8_t> packet);

}  // namespace zarvo::openvpn
