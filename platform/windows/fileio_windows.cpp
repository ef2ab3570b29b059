// Win32 implementations of platform/fileio.h.
#include <windows.h>

#include <filesystem>
#include <random>
#include <thread>

#include "platform/fileio.h"
#include "platform/windows/win_text.h"

namespace zarvo::platform {

using win::Widen;
using win::WinError;

Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned) {
  namespace fs = std::filesystem;
  fs::path target = fs::u8path(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp" + std::to_string(rng() % 1000000000))).string();
  std::wstring wtmp = Widen(tmp);
  HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinError("open", tmp));
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + off, chunk, &n, nullptr)) {
      Error e = WinError("write", tmp);
      CloseHandle(h);
      DeleteFileW(wtmp.c_str());
      return Fail(e);
    }
    off += n;
  }
  if (!FlushFileBuffers(h)) {
    Error e = WinError("sync", tmp);
    CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    return Fail(e);
  }
  CloseHandle(h);
  if (!MoveFileExW(wtmp.c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = WinError("rename", path);
    DeleteFileW(wtmp.c_str());
    return Fail(e);
  }
  return {};
}

struct FileLock::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::~FileLock() = default;

Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::string& path, unsigned,
                                                    std::chrono::milliseconds wait) {
  auto impl = std::make_unique<Impl>();
  impl->h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->h == INVALID_HANDLE_VALUE) return Fail(WinError("open", path));
  auto deadline = std::chrono::steady_clock::now() + wait;
  // A byte range far past any data: Windows locks are mandatory, so locking
  // real bytes would block the file's own readers.
  for (;;) {
    OVERLAPPED ov{};
    ov.Offset = 0;
    ov.OffsetHigh = 0x40000000;
    if (LockFileEx(impl->h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) break;
    if (std::chrono::steady_clock::now() >= deadline) return Fail(Error("timeout"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unique_ptr<FileLock>(new FileLock(std::move(impl)));
}

}  // namespace zarvo::platform
