// File change notification: watches the folders of a few files and reports a
// file once it has been left alone for a quiet time (a new write within that
// time restarts the wait), so a file that is rewritten in several steps is
// reported once, after the last step. Reports run on the watcher's own
// thread, never on an I/O thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

class FileWatcher {
 public:
  // Called with the changed file, as it was given to Start.
  using Callback = std::function<void(const std::string& path)>;

  // Watches writes to, and creation (also by rename) of, exactly the given
  // files. A folder holding several of them is watched once.
  static Result<std::unique_ptr<FileWatcher>> Start(std::vector<std::string> paths, Callback cb,
                                                    std::chrono::milliseconds quiet = std::chrono::milliseconds(100));
  // Stops the watcher and waits for a report in progress.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  struct Impl;

 private:
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo::platform
