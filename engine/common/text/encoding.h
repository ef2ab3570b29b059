// Base64 (RFC 4648) and hexadecimal with Go's encoding/base64 and
// encoding/hex behaviour and error texts ("illegal base64 data at input byte
// 4", "encoding/hex: invalid byte: U+0067 'g'").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::text {

class Base64Encoding {
 public:
  // A 64-character alphabet; pad 0 means no padding.
  constexpr Base64Encoding(std::string_view alphabet, char pad) : alphabet_(alphabet), pad_(pad) {}
  // Same alphabet, other padding (0: none).
  constexpr Base64Encoding WithPadding(char pad) const { return Base64Encoding(alphabet_, pad, strict_); }
  // Rejects non-zero unused bits in the final quantum.
  constexpr Base64Encoding Strict() const { return Base64Encoding(alphabet_, pad_, true); }

  std::string EncodeToString(std::string_view src) const;
  std::string EncodeToString(std::span<const uint8_t> src) const {
    return EncodeToString(std::string_view(reinterpret_cast<const char*>(src.data()), src.size()));
  }
  // "\r" and "\n" are skipped anywhere.
  Result<std::string> DecodeString(std::string_view src) const;

  // Go's Decode: the bytes decoded before the first error, and the error.
  struct Partial {
    std::string data;
    std::optional<Error> error;
  };
  Partial Decode(std::string_view src) const;

  size_t EncodedLen(size_t n) const { return pad_ == 0 ? (n * 8 + 5) / 6 : (n + 2) / 3 * 4; }

 private:
  constexpr Base64Encoding(std::string_view alphabet, char pad, bool strict)
      : alphabet_(alphabet), pad_(pad), strict_(strict) {}
  int Value(char c) const;

  std::string_view alphabet_;
  char pad_;
  bool strict_ = false;
};

inline constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr Base64Encoding StdEncoding{kStdAlphabet, '='};
inline constexpr Base64Encoding URLEncoding{kURLAlphabet, '='};
inline constexpr Base64Encoding RawStdEncoding{kStdAlphabet, 0};
inline constexpr Base64Encoding RawURLEncoding{kURLAlphabet, 0};

// The tolerant decoder of share links: when the length is not a multiple of
// four, standard then URL-safe alphabet without padding; otherwise standard
// then URL-safe with padding. Fails with "invalid base64-encoded string".
Result<std::string> TryDecodeBase64(std::string_view s);

std::string HexEncode(std::string_view src);
inline std::string HexEncode(std::span<const uint8_t> src) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(src.data()), src.size()));
}
// Upper- or lower-case digits; "encoding/hex: odd length hex string" or
// "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view src);

}  // namespace zarvo::text
