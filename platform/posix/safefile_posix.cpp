/*
 * Works on files by path and through RegularFile, which holds one descriptor and is handed out
 * only after fstat has shown a regular file. Its methods act on that descriptor, so a later rename
 * of the path does not affect them. Failures of path calls name the operation and the path, while
 * those on an open file carry only the system error.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/safefile.h"

namespace zarvo::platform {

namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, Error::FromErrno(err));
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  if (S_ISREG(st.st_mode)) {
    fi.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    fi.kind = FileKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    fi.kind = FileKind::kSymlink;
  } else {
    fi.kind = FileKind::kOther;
  }
  fi.device = static_cast<uint64_t>(st.st_dev);
  fi.inode = static_cast<uint64_t>(st.st_ino);
  fi.size = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005.
  fi.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  fi.links = static_cast<uint64_t>(st.st_nlink);
  return fi;
}

int Fd(intptr_t h) { return static_cast<int>(h); }

}  // namespace

const Error& NotRegularFile() {
  static const Error e("not a regular file");
  return e;
}

bool IsNotExist(const Error& e) { return Is(e, std::errc::no_such_file_or_directory); }

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  return InfoOf(st);
}

// Creates the missing parents first by calling itself on the path before the last slash, and stops
// at the first folder that exists.
Result<void> MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Fail(SysError("mkdir", path, ENOENT));
  struct stat st{};
  // stat follows links, so a link to a folder is accepted as a folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') slash--;
  // "/a//b" finds the slash at 3, steps back over the double one to 2 and recurses with "/a".
  // There the slash is at 0, which ends the recursion, as the root needs no creating.
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Made meanwhile by someone else: fine when it is a folder.
    if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, err));
  }
  return {};
}

Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysError("rename", from, errno));
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
  return {};
}

Result<RegularFile> RegularFile::Open(const std::string& path, Access access, bool create,
                                      unsigned mode) {
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NOCTTY keeps a terminal from
  // becoming the controlling one before the type is checked.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  switch (access) {
    case Access::kRead: flags |= O_RDONLY; break;
    case Access::kAppend: flags |= O_WRONLY | O_APPEND; break;
    case Access::kWrite: flags |= O_WRONLY; break;
    case Access::kReadWrite: flags |= O_RDWR; break;
  }
  if (create) flags |= O_CREAT;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A pipe without a reader, or a socket, opened for writing.
    if (errno == ENXIO) return Fail(Errorf("open {}: {}", path, NotRegularFile()));
    return Fail(SysError("open", path, errno));
  }
  // From here on f owns the descriptor, so the error returns below close it.
  RegularFile f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: {}", path, NotRegularFile()));
  // O_NONBLOCK only kept the open from waiting on a pipe; on a regular file
  // it changes nothing, but leave the descriptor as an ordinary one.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return f;
}

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  // Without this test, assigning an object to itself would close its descriptor and lose it.
  if (this != &o) {
    if (h_ != kNone) ::close(Fd(h_));
    h_ = o.h_;
    o.h_ = kNone;
  }
  return *this;
}

RegularFile::~RegularFile() {
  // A file that was closed or moved from holds kNone, so no descriptor is closed twice.
  if (h_ != kNone) ::close(Fd(h_));
}

Result<FileInfo> RegularFile::Stat() const {
  struct stat st{};
  if (::fstat(Fd(h_), &st) != 0) return Fail(Error::FromErrno(errno));
  return InfoOf(st);
}

// Repeats only when a signal came before any byte was written. A partial write is reported as
// ShortWrite and its bytes stay in the file.
Result<void> RegularFile::Write(std::string_view bytes) {
  ssize_t n;
  do {
    n = ::write(Fd(h_), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::FromErrno(errno));
  if (static_cast<size_t>(n) != bytes.size()) return Fail(errs::ShortWrite());
  return {};
}

// Keeps reading until n bytes are there or the file ends, so a count below n means the end: 20
// bytes wanted at offset 90 of a 100-byte file give 10. pread leaves the file position alone.
Result<size_t> RegularFile::ReadAt(char* buf, size_t n, uint64_t offset) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(Fd(h_), buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

Result<void> RegularFile::Truncate(uint64_t size) {
  if (::ftruncate(Fd(h_), static_cast<off_t>(size)) != 0) return Fail(Error::FromErrno(errno));
  return {};
}

Result<void> RegularFile::Sync() {
  if (::fsync(Fd(h_)) != 0) return Fail(Error::FromErrno(errno));
  return {};
}

// Blocks until no other open of the file holds the lock. The lock is advisory, so it binds only
// those who call flock too, and it ends with Unlock or when the file is closed.
Result<void> RegularFile::Lock() {
  while (::flock(Fd(h_), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno));
  }
  return {};
}

Result<void> RegularFile::Unlock() {
  if (::flock(Fd(h_), LOCK_UN) != 0) return Fail(Error::FromErrno(errno));
  return {};
}

Result<void> RegularFile::Close() {
  if (h_ == kNone) return {};
  int fd = Fd(h_);
  // Cleared before close, so that even a failed close is not tried again by the destructor. The
  // number may by then belong to another file.
  h_ = kNone;
  // On Linux the descriptor is released even when close is interrupted, so EINTR counts as closed.
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno(errno));
  return {};
}

}  // namespace zarvo::platform
