/*
 * Packs a child's reply into bytes and unpacks it again: the magic, one kind byte, then two texts
 * that each follow their four-byte length, so a frame with empty texts takes 13 bytes (4 + 1 + 4 +
 * 4).
 */
#include "core-adapter/rulescript/frame.h"

#include <cstdint>

namespace zarvo::coreadapter::rulescript {

namespace {
constexpr std::string_view kMagic = "ZRS1";

// Least significant byte first: 300 (0x12c) goes out as 2c 01 00 00.
void putLength(std::string& out, size_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}
// Consumes the length and the text from the front of in; the result is a view into the caller's
// bytes, not a copy.
std::optional<std::string_view> takeText(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  size_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<size_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  if (in.size() < n) return std::nullopt;
  std::string_view text = in.substr(0, n);
  in.remove_prefix(n);
  return text;
}
}  // namespace

std::string encodeFrame(const Frame& f) {
  std::string out(kMagic);
  out += f.kind;
  putLength(out, f.text.size());
  out += f.text;
  putLength(out, f.location.size());
  out += f.location;
  return out;
}

std::optional<Frame> decodeFrame(std::string_view bytes) {
  if (!bytes.starts_with(kMagic) || bytes.size() < kMagic.size() + 1) return std::nullopt;
  bytes.remove_prefix(kMagic.size());
  Frame f;
  f.kind = bytes.front();
  bytes.remove_prefix(1);
  if (f.kind != 'V' && f.kind != 'X' && f.kind != 'F') return std::nullopt;
  auto text = takeText(bytes);
  if (!text) return std::nullopt;
  auto location = takeText(bytes);
  if (!location || !bytes.empty()) return std::nullopt;
  f.text = std::string(*text);
  f.location = std::string(*location);
  return f;
}

}  // namespace zarvo::coreadapter::rulescript
