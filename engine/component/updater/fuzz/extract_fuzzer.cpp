// extract on any bytes into a scratch folder: a result or an error, and
// nothing may ever appear beside the destination.
#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/component/updater/updater.h"
#include "engine/log/log.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path scratch = [] {
    zarvo::log::SetOutput(zarvo::log::DiscardWriter());
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? "/dev/shm" : fs::temp_directory_path();
    fs::path p = base / ("updater-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(p, ec);
    fs::create_directories(p);
    // Small caps keep every run quick; the checks are the same.
    zarvo::updater::SetLimitsForTesting({.archiveSize = 1 << 20, .extractedSize = 4 << 20, .entries = 2000});
    return p;
  }();
  const fs::path dest = scratch / "dest";
  (void)zarvo::updater::extract(std::string_view(reinterpret_cast<const char*>(data), size), dest.string());
  for (const auto& e : fs::directory_iterator(scratch)) {
    if (e.path() != dest) std::abort();  // escaped the destination
  }
  std::error_code ec;
  fs::remove_all(dest, ec);
  return 0;
}
