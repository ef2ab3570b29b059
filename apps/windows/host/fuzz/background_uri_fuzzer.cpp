// Background URIs: whatever PathFromUri accepts resolves only to a
// generated file directly in the folder, and FileUri of a path comes back
// as the same path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/windows/host/background.h"
#include "engine/common/text/unicode.h"

using namespace zarvo::desktophost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path folder = "/home/user/zarvo/config/S-1-22-1-1000/appearance";
  for (PathStyle style : {PathStyle::kPosix, PathStyle::kWindows}) {
    try {
      auto p = PathFromUri(text, style);
      if (style == PathStyle::kPosix && p.generic_string().front() != '/') __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    try {
      auto p = ResolveBackgroundPath(folder, text, style);
      if (!IsGeneratedName(p.filename().string())) __builtin_trap();
      if (style == PathStyle::kPosix && p.parent_path() != folder) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
  }
  IsGeneratedName(text);
  // The round trip: one plain path component comes back as it was.
  if (!text.empty() && text != "." && text != ".." && text.find_first_of(std::string_view("/\0", 2)) == std::string::npos &&
      zarvo::text::ValidUTF8(text)) {
    std::filesystem::path path = "/" + text;
    if (PathFromUri(FileUri(path, PathStyle::kPosix), PathStyle::kPosix) != path) __builtin_trap();
  }
  return 0;
}
