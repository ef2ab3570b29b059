// Durable file replacement and cross-process file locks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// Replaces path with bytes so that a crash or a full disk leaves either the
// old or the new file, never a torn one: a temporary file in the same folder
// is written, flushed to disk and renamed over path, then the folder is
// synced. A new file gets `new_mode` (less the umask); an existing file keeps
// its mode. The folder must exist.
Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned new_mode);

// An exclusive advisory lock on a file, held until destroyed. Other
// processes asking for it wait; readers and writers of the file do not.
class FileLock {
 public:
  // Opens (creating with `mode` when missing) and locks path, waiting at most
  // `wait`. "timeout" when another holder keeps it that long.
  static Result<std::unique_ptr<FileLock>> Acquire(const std::string& path, unsigned mode,
                                                   std::chrono::milliseconds wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  struct Impl;

 private:
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo::platform
