// Key material named in configuration by a file path: the path is resolved
// (relative paths under the home folder) and must lie inside the safe paths;
// the files are then watched and reloaded, and a failed reload keeps the
// last good value. Used for key pairs here and for ECH keys.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "platform/filewatch.h"

namespace zarvo::ca {

// The whole file; "open PATH: no such file or directory".
Result<std::string> ReadWholeFile(const std::string& path);

// The texts resolved as paths, in order; the first one outside the safe
// paths fails with path::ErrNotSafePath.
Result<std::vector<std::string>> ResolveSafePaths(const std::vector<std::string>& texts);

// "parse WHAT failed, maybe format error:FORMAT, or path error: PATH",
// wrapping the path error.
Error ParseFailed(std::string_view what, std::string_view formatErr, const Error& pathErr);

template <class T>
using FileLoadFn = std::function<Result<T>(const std::vector<std::string>& paths)>;

// Loads T from the files named by texts (see ResolveSafePaths) and returns
// a getter of the current value, reloaded when a file changes. The error is
// the path error as is. Without a watcher the value simply never reloads.
template <class T>
Result<std::function<std::shared_ptr<const T>()>> LoadWatchedFiles(const std::vector<std::string>& texts,
                                                                   FileLoadFn<T> load) {
  struct Holder {
    std::vector<std::string> paths;
    FileLoadFn<T> load;
    mutable std::shared_mutex mu;
    std::shared_ptr<const T> current;  // replaced, never changed in place
    // Last member: stopped (and its thread joined) before the rest goes.
    std::unique_ptr<platform::FileWatcher> watcher;

    void Reload() {
      std::unique_lock lk(mu);
      if (auto v = load(paths)) current = std::make_shared<const T>(std::move(*v));
    }
    std::shared_ptr<const T> Get() const {
      std::shared_lock lk(mu);
      return current;
    }
  };
  auto paths = ResolveSafePaths(texts);
  if (!paths) return Fail(paths.error());
  auto first = load(*paths);
  if (!first) return Fail(first.error());
  auto holder = std::make_shared<Holder>();
  holder->paths = std::move(*paths);
  holder->load = std::move(load);
  holder->current = std::make_shared<const T>(std::move(*first));
  Holder* raw = holder.get();
  if (auto w = platform::FileWatcher::Start(holder->paths, [raw](const std::string&) { raw->Reload(); }))
    holder->watcher = std::move(*w);
  return [holder] { return holder->Get(); };
}

}  // namespace zarvo::ca
