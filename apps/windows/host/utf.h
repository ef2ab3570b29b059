// UTF-8 and UTF-16 as the host's platform interfaces count them: links and
// hand-over frames are measured in UTF-16 units, texts travel as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::desktophost {

// None when `utf8` is not valid UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);
// None when `utf16` holds an unpaired surrogate.
std::optional<std::string> Utf16ToUtf8(std::u16string_view utf16);

// The longest prefix of at most `max` bytes that ends on a whole character:
// a cut never splits a UTF-8 sequence (bytes of an invalid sequence count as
// characters of their own).
std::string_view CutUtf8(std::string_view text, size_t max);

}  // namespace zarvo::desktophost
