// The web-UI updater: at the end of every configuration apply, when a UI
// folder is configured and empty (or missing), the archive named by
// `external-ui-url` is downloaded, unpacked into a temporary folder under
// the home directory and moved into the UI folder.
//
// Archives are remote input. Every entry's target is joined to the
// destination as text, cleaned, and must stay inside it; links are never
// created; entry modes are masked to 0777 (the umask applies); the download
// and the unpacked size are capped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/errors/errors.h"

namespace zarvo::updater {

// Caps on remote input (generous: real web-UI archives are a few MiB).
struct Limits {
  int64_t archiveSize = 128LL << 20;  // downloaded bytes
  int64_t extractedSize = 1LL << 30;  // file content written
  int64_t entries = 100'000;          // archive entries read
};
Limits CurrentLimits();
// Tests lower the caps rather than fill a gigabyte; {} restores them.
void SetLimitsForTesting(Limits l);

enum class compressionType : int { typeUnknown = 0, typeZip = 1, typeTarGzip = 2 };
// "zip", "tar.gz", "unknown".
std::string String(compressionType t);

class UIUpdater {
 public:
  UIUpdater(std::string externalUIURL, std::string externalUIPath, bool autoDownloadUI)
      : externalUIURL_(std::move(externalUIURL)),
        externalUIPath_(std::move(externalUIPath)),
        autoDownloadUI_(autoDownloadUI) {}

  const std::string& ExternalUIURL() const { return externalUIURL_; }
  const std::string& ExternalUIPath() const { return externalUIPath_; }
  bool AutoDownload() const { return autoDownloadUI_; }

  // Downloads the UI when allowed and the UI folder is empty; failures are
  // logged ("Error downloading UI: %s"), never returned. Runs to the end on
  // the caller's task, holding the updater's lock throughout.
  async::Task<void> AutoDownloadUI(async::Context ctx = async::Context::Background());

  // One download: fetch, extract into the temporary folder, clean the UI
  // folder and move the content in. The temporary folder is gone afterwards
  // whatever happened.
  async::Task<Result<void>> downloadUI(async::Context ctx);

 private:
  std::string externalUIURL_;
  std::string externalUIPath_;
  bool autoDownloadUI_ = false;
  async::Mutex mutex_;
};

// From the controller settings external-ui, external-ui-url and
// external-ui-name; paths are resolved against the engine home directory.
std::shared_ptr<UIUpdater> NewUiUpdater(std::string_view externalUI, std::string_view externalUIURL,
                                        std::string_view externalUIName);

// The process-wide current updater, replaced by every apply (null before).
std::shared_ptr<UIUpdater> DefaultUiUpdater();
void SetDefaultUiUpdater(std::shared_ptr<UIUpdater> u);

// ---- the steps, public for the tests and the fuzz target ----

// GET url through the engine's HTTP helper; 90 s cover the whole exchange.
// The status is not judged. Bodies past the archive-size cap fail.
async::Task<Result<std::string>> downloadForBytes(async::Context ctx, std::string url);

// The kind by the first bytes.
compressionType detectType(std::string_view data);
// Unpacks data (zip or tar.gz, told by its content) into dest.
Result<void> extract(std::string_view data, const std::string& dest);
Result<void> unzip(std::string_view data, const std::string& dest);
Result<void> untgz(std::string_view data, const std::string& dest);

// Slash-separated path rules: Go's path.Clean, and a join that keeps an
// absolute name under its base ("/d" + "/etc/x" -> "/d/etc/x").
std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view base, std::string_view name);
// path relative to dest is local: not empty, not absolute, not climbing out
// with "..", and (Windows) without drive, device or reserved names.
bool inDest(std::string_view path, std::string_view dest);

// Removes every entry of folder (which must be listable).
Result<void> cleanup(const std::string& folder);
// Moves the entries of src (or of its single top folder) into dst, by
// rename, or copy and removal across volumes.
Result<void> moveDir(const std::string& src, const std::string& dst);
// Copies the tree src to dst (files must not exist there yet).
Result<void> copyAll(const std::string& src, const std::string& dst);

}  // namespace zarvo::updater
