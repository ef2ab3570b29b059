// The frames of the per-user instance socket, the Linux form of the window
// messages a second start, the setup helper and `--shutdown` send to the
// running desktop host. Header only, in a package of its own, so the
// launcher and the setup helper speak it without linking the host's library.
//
// A request is one frame: the message as a 32-bit big-endian number; the
// hand-over adds the tag and the byte count (both 32-bit big-endian) and
// then the bytes, the link's UTF-16LE units with the final NUL. The answer
// is the message's result as 4 big-endian bytes: "ZRV1" for the ping, 1 or
// 0 for the hand-over, 0 for the quit request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::instance::frames {

inline constexpr uint32_t kHandOverTag = 0x5A525631;  // "ZRV1"
inline constexpr uint32_t kPingMessage = 0x805E;      // ActivationPingMessage
inline constexpr uint32_t kHandOverMessage = 0x004A;  // WM_COPYDATA
inline constexpr uint32_t kQuitMessage = 0x8049;      // QuitRequestMessage
inline constexpr uint32_t kMaxHandOverBytes = 32770;  // 16,384 units and the NUL

inline void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

inline uint32_t GetU32(std::string_view in) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

inline std::string EncodeRequest(uint32_t message) {
  std::string out;
  PutU32(out, message);
  return out;
}

// A hand-over of raw bytes (tests send malformed ones).
inline std::string EncodeHandOver(uint32_t tag, std::string_view bytes) {
  std::string out;
  PutU32(out, kHandOverMessage);
  PutU32(out, tag);
  PutU32(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
  return out;
}

// The link's units, little-endian, with the final NUL.
inline std::string HandOverBytes(std::u16string_view link) {
  std::string out;
  out.reserve((link.size() + 1) * 2);
  for (char16_t u : link) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  out.append(2, '\0');
  return out;
}

inline std::string EncodeAnswer(uint32_t result) {
  std::string out;
  PutU32(out, result);
  return out;
}

struct Request {
  uint32_t message = 0;
  uint32_t tag = 0;
  std::string bytes;
};

// Reads one request from the bytes received so far.
struct Decoded {
  enum Status { kNeedMore, kRequest, kInvalid } status = kNeedMore;
  Request request;
};

inline Decoded DecodeRequest(std::string_view in) {
  if (in.size() < 4) return {};
  uint32_t message = GetU32(in);
  if (message == kPingMessage || message == kQuitMessage) {
    if (in.size() != 4) return {Decoded::kInvalid, {}};
    return {Decoded::kRequest, {message, 0, {}}};
  }
  if (message != kHandOverMessage) return {Decoded::kInvalid, {}};
  if (in.size() < 12) return {};
  uint32_t tag = GetU32(in.substr(4));
  uint32_t count = GetU32(in.substr(8));
  // Refused before its bytes are read: nothing past the limit is buffered.
  if (count > kMaxHandOverBytes) return {Decoded::kInvalid, {}};
  if (in.size() < 12 + size_t{count}) return {};
  if (in.size() > 12 + size_t{count}) return {Decoded::kInvalid, {}};
  return {Decoded::kRequest, {message, tag, std::string(in.substr(12))}};
}

// The most bytes a request may need before it is decided.
inline constexpr size_t kMaxRequestBytes = 12 + kMaxHandOverBytes;

// The link of a hand-over, checked as the copy-data rules say: the tag, an
// even count of 4 to 32,770 bytes, the last unit NUL and no earlier one.
inline std::optional<std::u16string> HandOverLink(const Request& r) {
  if (r.message != kHandOverMessage || r.tag != kHandOverTag) return std::nullopt;
  size_t n = r.bytes.size();
  if (n < 4 || n > kMaxHandOverBytes || n % 2 != 0) return std::nullopt;
  std::u16string units;
  units.reserve(n / 2);
  for (size_t i = 0; i < n; i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(r.bytes[i]) |
                                   (static_cast<unsigned char>(r.bytes[i + 1]) << 8));
  if (units.back() != u'\0') return std::nullopt;
  units.pop_back();
  if (units.find(u'\0') != std::u16string::npos) return std::nullopt;
  return units;
}

}  // namespace zarvo::instance::frames
