#include "apps/windows/host/utf.h"

#include "engine/common/text/unicode.h"

namespace zarvo::desktophost {

std::optional<std::u16string> Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = text::DecodeRune(s);
    if (d.rune == 0xFFFD && s.substr(0, d.size) != "\xEF\xBF\xBD") return std::nullopt;
    char32_t r = d.rune;
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] >= 0xE000) return std::nullopt;
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u < 0xE000) {
      return std::nullopt;
    }
    text::AppendRune(out, u);
  }
  return out;
}

std::string_view CutUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (!continuation(max)) return text.substr(0, max);  // the next byte starts a character
  size_t lead = max;
  while (lead > 0 && max - lead < 4 && continuation(lead)) --lead;
  if (continuation(lead)) return text.substr(0, max);  // stray continuation bytes
  // A valid sequence that runs past the limit is dropped whole.
  auto d = text::DecodeRune(text.substr(lead));
  return text.substr(0, lead + static_cast<size_t>(d.size) > max ? lead : max);
}

}  // namespace zarvo::desktophost
