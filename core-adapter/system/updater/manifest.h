// Signed update manifests: the trust configuration built into the program,
// the envelope and manifest, and their verification.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/common/text/time.h"

namespace zarvo::coreadapter::updater {

// Ed25519 public keys by key id (32 bytes each).
using Keys = std::map<std::string, std::string>;

struct Options {
  std::string URL;  // the manifest URL
  Keys keys;
  std::string platform = "linux";
  std::string arch;
  std::string channel = "stable";
  int64_t build = 0;  // the installed build
};

struct Manifest {
  int64_t schemaVersion = 0;
  std::string product, channel, platform, arch, version;
  int64_t build = 0;
  text::Time publishedAt, expiresAt;
  std::string packageUrl;
  int64_t size = 0;
  std::string sha256;
  std::string publisherIdentity, packageId, notes;
};

inline constexpr size_t kMaxManifestBody = 2097152;
inline constexpr size_t kMaxPayload = 1048576;
inline constexpr int64_t kMaxPackage = 1073741824;

// "x64", "amd64", "x86_64" -> "amd64"; "arm64", "aarch64", "arm64-v8a" ->
// "arm64" (any letter case); others as written.
std::string normalizeArch(std::string_view arch);

// An https URL with a host and no user information; else "更新地址必须是可信
// HTTPS 地址".
Result<void> checkURL(std::string_view raw);

// The options from the built-in trust configuration (standard base64 of a
// JSON object) for this platform, architecture and build; defaultRoot is
// the root used when the configuration names none.
Result<Options> resolveOptions(std::string_view trustConfig, std::string_view defaultRoot,
                               std::string platform, std::string arch, int64_t build);

// Checks an envelope as served against the options at `now`, in the order
// of the published checks; the verified manifest.
Result<Manifest> verify(std::string_view body, const text::Time& now, const Options& o);

// The caller's download id from a payload ("" for none); "更新下载标识无效".
Result<std::string> downloadID(std::string_view payload);

}  // namespace zarvo::coreadapter::updater
