// Win32 implementations of platform/safefile.h. Handles are opened with
// FILE_FLAG_OPEN_REPARSE_POINT, so a link is examined and refused, never
// followed; sharing allows other processes to rename and delete the file.
#include <windows.h>

#include "platform/safefile.h"
#include "platform/windows/win_text.h"

namespace zarvo::platform {

using win::LastError;
using win::Widen;
using win::WinError;

namespace {

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Ticks are moved from the 1601 epoch to 1970 and scaled to nanoseconds: 116444736010000000 leaves
// 10000000 ticks, which is 1000000000 ns or one second past 1970. Earlier times come out negative.
int64_t UnixNanos(FILETIME ft) {
  const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - 116444736000000000LL) * 100;  // 100 ns ticks since 1601
}

Result<FileInfo> InfoOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi)) return Fail(LastError());
  FileInfo fi;
  // Tested first because a link to a directory carries the directory attribute as well and would
  // otherwise pass as a plain directory.
  if (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    fi.kind = FileKind::kSymlink;
  } else if (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    fi.kind = FileKind::kDirectory;
  } else if (GetFileType(h) == FILE_TYPE_DISK) {
    fi.kind = FileKind::kRegular;
  }
  // Volume serial number and file index together identify the file, as device and inode do on
  // Unix.
  fi.device = bi.dwVolumeSerialNumber;
  fi.inode = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  fi.size = (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  fi.mtime_ns = UnixNanos(bi.ftLastWriteTime);
  fi.links = bi.nNumberOfLinks;
  return fi;
}

constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

const Error& NotRegularFile() {
  static const Error e("not a regular file");
  return e;
}

// ERROR_PATH_NOT_FOUND is what Windows reports when a parent folder is missing, so that counts as
// absent too.
bool IsNotExist(const Error& e) {
  return Is(e, std::errc::no_such_file_or_directory) ||
         Is(e, std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())) ||
         Is(e, std::error_code(ERROR_PATH_NOT_FOUND, std::system_category()));
}

Result<FileInfo> Lstat(const std::string& path) {
  // Reading attributes is all InfoOf needs. FILE_FLAG_BACKUP_SEMANTICS is required to open a
  // directory at all.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShare, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinError("lstat", path));
  auto fi = InfoOf(h);
  CloseHandle(h);
  if (!fi) return Fail(Errorf("lstat {}: {}", path, fi.error()));
  return fi;
}

// Creates missing parents first by calling itself on the path up to the last separator: for
// "a/b/c" it goes down to "a", then makes "a", "a/b" and "a/b/c" on the way back. The mode
// argument has no effect here.
Result<void> MkdirAll(const std::string& path, unsigned) {
  std::wstring w = Widen(path);
  DWORD attr = GetFileAttributesW(w.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(Errorf("mkdir {}: not a directory", path));
  }
  size_t slash = path.find_last_of("/\\");
  // Stops at a root: neither "C:/x" nor "/x" has a parent to create.
  if (slash != std::string::npos && slash > 0 && path[slash - 1] != ':') {
    if (auto r = MkdirAll(path.substr(0, slash), 0); !r) return r;
  }
  // Another process may create the directory after the check above, and with a trailing separator
  // the recursive call has already made it; both show up as ERROR_ALREADY_EXISTS.
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return Fail(WinError("mkdir", path));
  return {};
}

// Replaces an existing target file. MOVEFILE_COPY_ALLOWED is not given, so a move to another
// volume fails instead of becoming a copy and a delete.
Result<void> Rename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return Fail(WinError("rename", from));
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return Fail(WinError("remove", path));
  return {};
}

Result<RegularFile> RegularFile::Open(const std::string& path, Access access, bool create,
                                      unsigned) {
  DWORD want = 0;
  switch (access) {
    case Access::kRead: want = GENERIC_READ; break;
    // With FILE_APPEND_DATA but no FILE_WRITE_DATA, the system puts each write at the current end
    // of the file. Such a handle cannot be used for Truncate, which needs FILE_WRITE_DATA.
    case Access::kAppend: want = FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES; break;
    case Access::kWrite: want = GENERIC_WRITE; break;
    case Access::kReadWrite: want = GENERIC_READ | GENERIC_WRITE; break;
  }
  // OPEN_ALWAYS creates a missing file and keeps the content of an existing one.
  HANDLE h = CreateFileW(Widen(path).c_str(), want, kShare, nullptr,
                         create ? OPEN_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinError("open", path));
  // From here f owns the handle, so the error returns below close it. The kind is checked on the
  // open handle, not the path, so the file checked is the file used.
  RegularFile f(reinterpret_cast<intptr_t>(h));
  auto fi = InfoOf(h);
  if (!fi) return Fail(Errorf("stat {}: {}", path, fi.error()));
  if (fi->kind != FileKind::kRegular) return Fail(Errorf("open {}: {}", path, NotRegularFile()));
  return f;
}

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  if (this != &o) {
    if (h_ != kNone) CloseHandle(H(h_));
    h_ = o.h_;
    o.h_ = kNone;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (h_ != kNone) CloseHandle(H(h_));
}

Result<FileInfo> RegularFile::Stat() const { return InfoOf(H(h_)); }

Result<void> RegularFile::Write(std::string_view bytes) {
  DWORD n = 0;
  // Made in one call without a retry; a partial write is reported as an error.
  if (!WriteFile(H(h_), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr))
    return Fail(LastError());
  if (n != bytes.size()) return Fail(errs::ShortWrite());
  return {};
}

// Reads until n bytes or the end of the file, so a short count means the end was reached. With n =
// 10 and offset 4 in a 9-byte file, the first read gives 5 bytes, the next one at 9 finds the end,
// and 5 is returned.
Result<size_t> RegularFile::ReadAt(char* buf, size_t n, uint64_t offset) const {
  size_t got = 0;
  while (got < n) {
    // Carries the position for this read, split into two 32-bit halves.
    OVERLAPPED ov{};
    const uint64_t at = offset + got;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD r = 0;
    if (!ReadFile(H(h_), buf + got, static_cast<DWORD>(n - got), &r, &ov)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return Fail(LastError());
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

Result<void> RegularFile::Truncate(uint64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(H(h_), FileEndOfFileInfo, &info, sizeof(info)))
    return Fail(LastError());
  return {};
}

Result<void> RegularFile::Sync() {
  if (!FlushFileBuffers(H(h_))) return Fail(LastError());
  return {};
}

Result<void> RegularFile::Lock() {
  OVERLAPPED ov{};
  // Waits until the lock is granted, as LOCKFILE_FAIL_IMMEDIATELY is not set. The range starts at
  // offset 0 and has the greatest length; Unlock must name the same range.
  if (!LockFileEx(H(h_), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov))
    return Fail(LastError());
  return {};
}

Result<void> RegularFile::Unlock() {
  OVERLAPPED ov{};
  if (!UnlockFileEx(H(h_), 0, MAXDWORD, MAXDWORD, &ov)) return Fail(LastError());
  return {};
}

Result<void> RegularFile::Close() {
  if (h_ == kNone) return {};
  HANDLE h = H(h_);
  // Cleared before the handle is closed, so neither a second Close nor the destructor closes it
  // again, even after a failure.
  h_ = kNone;
  if (!CloseHandle(h)) return Fail(LastError());
  return {};
}

}  // namespace zarvo::platform
