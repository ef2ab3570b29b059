// The rule-set bundle: a 7z archive (BundleHRS.7z in the home directory,
// found in any letter case) carrying ready copies of rule sets that seed
// providers before their first download. Entries are opened by their path
// in the archive; the archive is opened anew for every entry and never
// kept open, so any number of tasks may read at once.
#pragma once

#include <chrono>
#include <span>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/constant/provider/provider.h"

struct archive;
struct archive_entry;

namespace zarvo::rules::bundle {

// One open entry and the archive it belongs to.
class File final : public constant::provider::BundleEntry {
 public:
  File(struct archive* a, int64_t size, std::chrono::system_clock::time_point mtime)
      : archive_(a), size_(size), mtime_(mtime) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Up to out.size() bytes; 0 at the end.
  Result<size_t> Read(std::span<char> out);
  Result<std::string> ReadAll() override;
  int64_t Size() const { return size_; }
  std::chrono::system_clock::time_point ModTime() const override { return mtime_; }
  // Closes the entry, then the archive; both failures joined, the entry's
  // first.
  Result<void> Close() override;

 private:
  struct archive* archive_;
  int64_t size_;
  std::chrono::system_clock::time_point mtime_;
};

// "open bundle file error: %w" (the archive cannot be opened), "open path in
// bundle file error: %w" (no such entry, or it cannot be read).
Result<std::unique_ptr<File>> Open(std::string_view path_in_bundle);

// An opener of that entry; none for an empty path.
constant::provider::BundleOpener MakeBundleFile(std::string_view path_in_bundle);

}  // namespace zarvo::rules::bundle
