/*
 * Adds and strips the 2-byte length prefix, working purely on memory.
 */
#include "lib/dnsmsg/frame.h"

#include "lib/dnsmsg/errors.h"

namespace zarvo::dnsmsg {

Result<std::vector<uint8_t>> Frame(std::span<const uint8_t> msg) {
  if (msg.size() > 0xFFFF) return Fail(ErrMsgTooLong());
  std::vector<uint8_t> out;
  out.reserve(msg.size() + 2);
  out.push_back(static_cast<uint8_t>(msg.size() >> 8));
  out.push_back(static_cast<uint8_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

std::optional<FrameView> NextFrame(std::span<const uint8_t> buf) {
  if (buf.size() < 2) return std::nullopt;
  size_t len = static_cast<size_t>(buf[0]) << 8 | buf[1];
  // The size check above keeps this subtraction from wrapping. With prefix 0x00 0x05, 7 bytes
  // suffice and consumed is 7; bytes beyond are left for the next call.
  if (buf.size() - 2 < len) return std::nullopt;
  return FrameView{buf.subspan(2, len), len + 2};
}

}  // namespace zarvo::dnsmsg
