// Background pictures: imported into <config>/appearance, decoded, scaled
// down when large and stored as PNG under a generated name; the UI names
// them by a file URI that only resolves to a generated file directly in
// that folder. Decoding is the system's (`ImageCodec`).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo::desktophost {

inline constexpr uintmax_t kPickedImageLimit = 20971520;
inline constexpr uintmax_t kBackupImageLimit = 10485760;
inline constexpr size_t kBackupBase64Limit = 13981016;
inline constexpr uint64_t kMaxImagePixels = 40000000;
inline constexpr uint32_t kMaxStoredSide = 2560;
inline constexpr size_t kMaxBackgroundUriUnits = 32768;

// Windows: "file:///" + the drive path, folders compared ignoring case.
// POSIX: "file://" + the absolute path, folders compared exactly.
enum class PathStyle { kPosix, kWindows };
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::kPosix;
#endif

bool IsGeneratedName(std::string_view name);
// "background-" + the 32 lower-case hex digits of `id` + ".png".
std::string GeneratedName(const std::array<uint8_t, 16>& id);

// Raises "BACKGROUND_URI_INVALID" for a URI that breaks the rules.
std::string FileUri(const std::filesystem::path& path, PathStyle style = kNativePathStyle);
std::filesystem::path PathFromUri(std::string_view uri, PathStyle style = kNativePathStyle);
// The path of a generated file directly inside `folder`.
std::filesystem::path ResolveBackgroundPath(const std::filesystem::path& folder, std::string_view uri,
                                            PathStyle style = kNativePathStyle);

struct ImageSize {
  uint32_t width = 0, height = 0;
  bool operator==(const ImageSize&) const = default;
};
// The stored size: the longer side at most 2,560, the other scaled alike.
ImageSize StoredSize(ImageSize source);
// Raises "BACKGROUND_PIXELS_TOO_LARGE" for a side of 0 or over 40,000,000 pixels.
void CheckPixels(ImageSize source);

// A picture the system's decoder or encoder could not handle (the system
// errors of the Windows form).
class ImageCodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ImageCodec {
 public:
  virtual ~ImageCodec() = default;
  // Decodes `bytes`: the format must be "png" or "jpeg" ("webp" when
  // allowed), else "BACKGROUND_FORMAT_INVALID". `prepared` gets the source
  // size before any pixel is decoded and answers the size to store (it
  // raises to refuse). Returns a PNG with alpha of that size; a picture that
  // cannot be decoded or encoded raises ImageCodecError.
  virtual std::string EncodePng(std::string_view bytes, bool allow_webp,
                                const std::function<ImageSize(ImageSize)>& prepared) = 0;
};

struct Background {
  std::filesystem::path path;
  std::string name;
  ImageSize size;
};

class BackgroundStore {
 public:
  struct Options {
    std::function<std::filesystem::path()> folder;  // <config>/appearance
    ImageCodec* codec = nullptr;
    std::function<std::array<uint8_t, 16>()> random_id;
    // The file-open dialog of the pick: a PNG or JPEG file, none when cancelled.
    std::function<std::optional<std::filesystem::path>()> choose_image;
    PathStyle style = kNativePathStyle;
  };
  explicit BackgroundStore(Options options) : o_(std::move(options)) {}

  // Creates the folder; raises "BACKGROUND_DIRECTORY_INVALID" unless it is a
  // real folder (no link).
  static void EnsureDirectory(const std::filesystem::path& folder);
  // The whole file, 1 to `limit` bytes; with `no_follow` a link is refused.
  static std::string ReadLimited(const std::filesystem::path& path, uintmax_t limit, bool no_follow);

  Background ImportBytes(std::string_view bytes, std::string name, bool allow_webp);
  size_t PruneGenerated(std::string_view uri);

  // The invoke methods (reply envelopes): appearance.background.pick,
  // configBackup.readBackground, configBackup.writeBackground,
  // appearance.background.prune.
  std::string Invoke(std::string_view method, std::string_view params);

 private:
  std::string Pick();
  std::string ReadBackup(std::string_view params);
  std::string WriteBackup(std::string_view params);
  std::string Prune(std::string_view params);

  Options o_;
};

}  // namespace zarvo::desktophost

namespace zarvo::desktophost {
// The system's decoder (GdkPixbufLoader on Linux).
std::unique_ptr<ImageCodec> NewSystemImageCodec();
}  // namespace zarvo::desktophost
