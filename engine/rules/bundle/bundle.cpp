/*
 * Reads single files out of a 7z archive through libarchive, as a forward-only stream. Open()
 * walks the headers to the wanted path and hands the archive handle, standing at that entry's
 * data, to a File, which owns it from then on. Until that point each failing path in Open() frees
 * the handle itself. MakeBundleFile() only remembers a path; the archive is opened when the opener
 * is called.
 */
#include "engine/rules/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include "engine/common/text/format.h"
#include "engine/constant/path/path.h"

namespace zarvo::rules::bundle {
namespace {

// libarchive may have no message, hence the fallback. The text belongs to the handle, so this must
// be called before archive_read_free.
Error ArchiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  return Error(s ? s : "archive error");
}

}  // namespace

// A destructor cannot report a failure; a caller who wants it calls Close() first.
File::~File() { (void)Close(); }

Result<size_t> File::Read(std::span<char> out) {
  if (!archive_) return Fail(errs::Closed());
  la_ssize_t n = archive_read_data(archive_, out.data(), out.size());
  // Must precede the cast, which would turn a negative status into a huge size.
  if (n < 0) return Fail(ArchiveError(archive_));
  return static_cast<size_t>(n);
}

// Starts where earlier reads stopped, so a second call returns an empty string.
Result<std::string> File::ReadAll() {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    auto n = Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    data.append(buf, *n);
  }
}

Result<void> File::Close() {
  if (!archive_) return {};
  struct archive* a = archive_;
  // Cleared first, so a second Close() succeeds without freeing twice and a later Read() reports
  // closed.
  archive_ = nullptr;
  // The entry has nothing of its own to release (libarchive reads entries
  // from the archive's own stream); only the archive can fail here.
  std::vector<Error> errs;
  if (archive_read_close(a) != ARCHIVE_OK) errs.push_back(ArchiveError(a));
  archive_read_free(a);
  if (auto joined = Join(std::move(errs))) return Fail(*joined);
  return {};
}

Result<std::unique_ptr<File>> Open(std::string_view path_in_bundle) {
  const std::string archive_path = path::Path().BundleHRS();
  struct archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  if (archive_read_open_filename(a, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    Error cause = ArchiveError(a);
    archive_read_free(a);
    return Fail(text::Errorf("open bundle file error: %w", cause));
  }
  struct archive_entry* e = nullptr;
  int r;
  // A warning still leaves a usable header, so the walk goes on; r keeps the status that ended it.
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname(e);
    if (name && std::string_view(name) == path_in_bundle && archive_entry_filetype(e) == AE_IFREG) {
      if (archive_entry_is_encrypted(e)) {
        archive_read_free(a);
        return Fail(text::Errorf("open path in bundle file error: %w",
                                 text::Errorf("open %s: entry is encrypted", path_in_bundle)));
      }
      auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(archive_entry_mtime(e)) +
                                                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                             std::chrono::nanoseconds(archive_entry_mtime_nsec(e))));
      return std::make_unique<File>(a, archive_entry_size(e), mtime);
    }
  }
  // Reaching the end means the path was not found; another status is a failure of the archive
  // itself.
  Error cause = r == ARCHIVE_EOF ? text::Errorf("open %s: file does not exist", path_in_bundle) : ArchiveError(a);
  archive_read_free(a);
  return Fail(text::Errorf("open path in bundle file error: %w", cause));
}

constant::provider::BundleOpener MakeBundleFile(std::string_view path_in_bundle) {
  if (path_in_bundle.empty()) return nullptr;
  // Keeps its own copy of the path, since the view may be gone when the opener runs.
  return [path = std::string(path_in_bundle)]() -> Result<std::unique_ptr<constant::provider::BundleEntry>> {
    auto f = Open(path);
    if (!f) return Fail(f.error());
    return std::unique_ptr<constant::provider::BundleEntry>(std::move(*f));
  };
}

}  // namespace zarvo::rules::bundle
