// Files opened and examined without following links: for data the process
// keeps in folders where a planted link or special file must not redirect,
// block or truncate anything. Every handle is close-on-exec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

enum class FileKind : uint8_t { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kOther;
  uint64_t device = 0;  // with inode: the file's identity
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // last modification, nanoseconds since 1970
  uint64_t links = 0;    // names the file has; 0 once removed from its folder

  bool SameFile(const FileInfo& o) const { return device == o.device && inode == o.inode; }
};

// "not a regular file": what Open refuses.
const Error& NotRegularFile();
// True for the errors of a path that does not exist.
bool IsNotExist(const Error& e);

// The entry at path itself (a final link is described, not followed).
Result<FileInfo> Lstat(const std::string& path);
// Creates path and its missing parents with mode (less the umask).
Result<void> MkdirAll(const std::string& path, unsigned mode);
// Renames an entry, replacing `to` when it is a file.
Result<void> Rename(const std::string& from, const std::string& to);
// Removes a file (a link itself, never its target).
Result<void> RemoveFile(const std::string& path);

// A regular file, open.
class RegularFile {
 public:
  enum class Access : uint8_t {
    kRead,       // reading
    kAppend,     // writing, every write at the end
    kWrite,      // writing (truncation)
    kReadWrite,  // reading and writing (lock files)
  };
  // Opens path; a final link, a folder, a pipe, a device or a socket is
  // refused (NotRegularFile, or the system's error for a link) without
  // waiting on it. With `create` a missing file is made with mode (less the
  // umask).
  static Result<RegularFile> Open(const std::string& path, Access access, bool create,
                                  unsigned mode = 0600);

  RegularFile() = default;
  RegularFile(RegularFile&& o) noexcept : h_(o.h_) { o.h_ = kNone; }
  RegularFile& operator=(RegularFile&& o) noexcept;
  ~RegularFile();

  bool IsOpen() const { return h_ != kNone; }
  Result<FileInfo> Stat() const;
  // One write call; a short write is an error.
  Result<void> Write(std::string_view bytes);
  // Reads up to n bytes at offset; fewer only at the end of the file.
  Result<size_t> ReadAt(char* buf, size_t n, uint64_t offset) const;
  Result<void> Truncate(uint64_t size);
  // Flushes what was written to the disk.
  Result<void> Sync();
  // An exclusive lock on the whole file that other processes honour,
  // waited for without a time limit; closing the file releases it too.
  Result<void> Lock();
  Result<void> Unlock();
  Result<void> Close();

 private:
  static constexpr intptr_t kNone = -1;
  explicit RegularFile(intptr_t h) : h_(h) {}
  intptr_t h_ = kNone;
};

}  // namespace zarvo::platform
