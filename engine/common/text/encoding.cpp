/*
 * Converts bytes to and from base64 and hexadecimal text. Base64 decoding happens in one loop,
 * Decode, which keeps the bytes produced before the first error; DecodeString turns that pair into
 * success or failure, and TryDecodeBase64 calls it with two alphabets in turn. The encoders have
 * no error result, while the decoders return errors as values.
 */
#include "engine/common/text/encoding.h"

#include "engine/common/text/format.h"

namespace zarvo::text {

int Base64Encoding::Value(char c) const {
  size_t i = alphabet_.find(c);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

std::string Base64Encoding::EncodeToString(std::string_view src) const {
  std::string out;
  out.reserve(EncodedLen(src.size()));
  size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, which would set
  // bits belonging to the other bytes of the group.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(src[k])); };
  for (; i + 3 <= src.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet_[v >> 18 & 0x3F];
    out += alphabet_[v >> 12 & 0x3F];
    out += alphabet_[v >> 6 & 0x3F];
    out += alphabet_[v & 0x3F];
  }
  size_t rem = src.size() - i;
  if (rem == 0) return out;
  // One left-over byte fills two characters and two bytes fill three, with the missing low bits
  // zero. "M" becomes "TQ", plus two pad characters when padding is on.
  uint32_t v = byte(i) << 16;
  if (rem == 2) v |= byte(i + 1) << 8;
  out += alphabet_[v >> 18 & 0x3F];
  out += alphabet_[v >> 12 & 0x3F];
  if (rem == 2) {
    out += alphabet_[v >> 6 & 0x3F];
    if (pad_) out += pad_;
  } else if (pad_) {
    out += pad_;
    out += pad_;
  }
  return out;
}

namespace {

Error Corrupt(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

Base64Encoding::Partial Base64Encoding::Decode(std::string_view src) const {
  Partial p;
  size_t si = 0;
  auto newline = [](char c) { return c == '\n' || c == '\r'; };
  while (si < src.size()) {
    // One quantum of up to four characters.
    int dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    std::optional<Error> err;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return p;
        if (j == 1 || pad_ != 0) {
          p.error = Corrupt(si - static_cast<size_t>(j));
          return p;
        }
        dlen = j;
        break;
      }
      char in = src[si++];
      int v = Value(in);
      if (v >= 0) {
        dbuf[j] = v;
        continue;
      }
      if (newline(in)) {
        // A newline must not use up a slot, so j is stepped back and the same slot is read again.
        --j;
        continue;
      }
      // Without the pad_ == 0 test, a NUL byte would pass for padding in the unpadded encodings.
      if (pad_ == 0 || in != pad_) {
        p.error = Corrupt(si - 1);
        return p;
      }
      // Padding: only after two or three characters.
      if (j == 0 || j == 1) {
        p.error = Corrupt(si - 1);
        return p;
      }
      if (j == 2) {
        while (si < src.size() && newline(src[si])) ++si;
        if (si == src.size()) {
          p.error = Corrupt(src.size());
          return p;
        }
        if (src[si] != pad_) {
          p.error = Corrupt(si - 1);
          return p;
        }
        ++si;
      }
      while (si < src.size() && newline(src[si])) ++si;
      // Text after the padding is an error, but it is held back until this quantum's bytes are
      // stored: "TQ==x" yields "M" together with an error at byte 4.
      if (si < src.size()) err = Corrupt(si);
      dlen = j;
      break;
    }
    uint32_t val = static_cast<uint32_t>(dbuf[0]) << 18 | static_cast<uint32_t>(dbuf[1]) << 12 |
                   static_cast<uint32_t>(dbuf[2]) << 6 | static_cast<uint32_t>(dbuf[3]);
    char b0 = static_cast<char>(val >> 16), b1 = static_cast<char>(val >> 8), b2 = static_cast<char>(val);
    // In "TR==" the low four bits of R are 0001, so b1 is 0x10 and strict mode refuses it;
    // otherwise those bits are dropped and the result is "M".
    if (strict_) {
      if (dlen == 3 && b2 != 0) {
        p.error = Corrupt(si - 1);
        return p;
      }
      if (dlen == 2 && (b1 != 0 || b2 != 0)) {
        p.error = Corrupt(si - 2);
        return p;
      }
    }
    if (dlen >= 2) p.data += b0;
    if (dlen >= 3) p.data += b1;
    if (dlen >= 4) p.data += b2;
    if (err) {
      p.error = std::move(err);
      return p;
    }
  }
  return p;
}

Result<std::string> Base64Encoding::DecodeString(std::string_view src) const {
  Partial p = Decode(src);
  if (p.error) return Fail(*p.error);
  return std::move(p.data);
}

Result<std::string> TryDecodeBase64(std::string_view s) {
  const Base64Encoding* order[2];
  if (s.size() % 4 != 0) {
    order[0] = &RawStdEncoding;
    order[1] = &RawURLEncoding;
  } else {
    order[0] = &StdEncoding;
    order[1] = &URLEncoding;
  }
  // The alphabets differ only in their last two characters, so text accepted by both decodes
  // alike. The errors of the single attempts are dropped.
  for (const Base64Encoding* e : order)
    if (auto r = e->DecodeString(s)) return r;
  return Fail(Error("invalid base64-encoded string"));
}

std::string HexEncode(std::string_view src) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(src.size() * 2);
  for (unsigned char c : src) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

namespace {

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(char c) {
  return Errorf("encoding/hex: invalid byte: %#U", static_cast<char32_t>(static_cast<unsigned char>(c)));
}

}  // namespace

Result<std::string> HexDecode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 2);
  size_t j = 1;
  for (; j < src.size(); j += 2) {
    int a = FromHex(src[j - 1]), b = FromHex(src[j]);
    if (a < 0) return Fail(InvalidHexByte(src[j - 1]));
    if (b < 0) return Fail(InvalidHexByte(src[j]));
    out += static_cast<char>(a << 4 | b);
  }
  if (src.size() % 2 == 1) {
    // After the loop j - 1 is the unpaired last character. It is checked before the length is
    // reported: "abz" names 'z', while "abc" gives the odd length error.
    if (FromHex(src[j - 1]) < 0) return Fail(InvalidHexByte(src[j - 1]));
    return Fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace zarvo::text
