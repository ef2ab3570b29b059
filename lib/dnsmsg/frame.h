// Stream framing of DNS messages (RFC 1035 4.2.2, RFC 7858): each message is
// preceded by its length as a 2-byte big-endian number. Pure byte helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::dnsmsg {

// The length prefix followed by msg. Fails for a message over 65535 bytes.
Result<std::vector<uint8_t>> Frame(std::span<const uint8_t> msg);

struct FrameView {
  std::span<const uint8_t> msg;  // the message bytes (inside the buffer)
  size_t consumed = 0;           // prefix and message
};
// The first whole frame at the start of buf, or nothing while incomplete.
std::optional<FrameView> NextFrame(std::span<const uint8_t> buf);

}  // namespace zarvo::dnsmsg
