#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/filewatch.h"

namespace zarvo::platform {

namespace {
using SteadyClock = std::chrono::steady_clock;

std::wstring Widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
}  // namespace

// One overlapped ReadDirectoryChangesW per folder, all waited on by one
// thread together with a stop event.
struct FileWatcher::Impl {
  struct Dir {
    HANDLE h = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
    alignas(DWORD) char buf[16384];
    std::map<std::wstring, std::string> files;  // lower-case base name -> path
  };
  std::vector<std::unique_ptr<Dir>> dirs;
  HANDLE stop = nullptr;
  std::thread thread;
  Callback cb;
  std::chrono::milliseconds quiet{};

  ~Impl() {
    if (thread.joinable()) {
      SetEvent(stop);
      thread.join();
    }
    for (auto& d : dirs) {
      if (d->h != INVALID_HANDLE_VALUE) {
        CancelIoEx(d->h, &d->ov);
        CloseHandle(d->h);
      }
      if (d->ov.hEvent) CloseHandle(d->ov.hEvent);
    }
    if (stop) CloseHandle(stop);
  }

  bool Arm(Dir& d) {
    return ReadDirectoryChangesW(d.h, d.buf, sizeof d.buf, FALSE,
                                 FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE,
                                 nullptr, &d.ov, nullptr) != 0;
  }

  void Run() {
    std::map<std::string, SteadyClock::time_point> due;
    std::vector<HANDLE> handles{stop};
    for (auto& d : dirs) handles.push_back(d->ov.hEvent);
    for (;;) {
      DWORD timeout = INFINITE;
      auto now = SteadyClock::now();
      for (auto& [p, t] : due) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
        if (ms < 0) ms = 0;
        if (timeout == INFINITE || static_cast<DWORD>(ms) < timeout) timeout = static_cast<DWORD>(ms);
      }
      DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
      if (r == WAIT_OBJECT_0) return;
      if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) {
        Dir& d = *dirs[r - WAIT_OBJECT_0 - 1];
        DWORD got = 0;
        if (GetOverlappedResult(d.h, &d.ov, &got, FALSE) && got > 0) {
          for (char* p = d.buf;;) {
            auto* info = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(p);
            std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
            CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
            if (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED ||
                info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
              auto f = d.files.find(name);
              if (f != d.files.end()) due[f->second] = SteadyClock::now() + quiet;
            }
            if (info->NextEntryOffset == 0) break;
            p += info->NextEntryOffset;
          }
        }
        ResetEvent(d.ov.hEvent);
        if (!Arm(d)) return;
      }
      now = SteadyClock::now();
      for (auto it = due.begin(); it != due.end();) {
        if (it->second <= now) {
          std::string path = it->first;
          it = due.erase(it);
          cb(path);
        } else {
          ++it;
        }
      }
    }
  }
};

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(std::vector<std::string> paths, Callback cb,
                                                        std::chrono::milliseconds quiet) {
  auto impl = std::make_unique<Impl>();
  impl->cb = std::move(cb);
  impl->quiet = quiet;
  impl->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::map<std::wstring, Impl::Dir*> byDir;
  for (auto& path : paths) {
    std::wstring w = Widen(path);
    auto slash = w.find_last_of(L"\\/");
    std::wstring dir = slash == std::wstring::npos ? L"." : w.substr(0, slash);
    std::wstring base = slash == std::wstring::npos ? w : w.substr(slash + 1);
    CharLowerBuffW(base.data(), static_cast<DWORD>(base.size()));
    Impl::Dir*& d = byDir[dir];
    if (!d) {
      auto nd = std::make_unique<Impl::Dir>();
      nd->h = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
      if (nd->h == INVALID_HANDLE_VALUE)
        return Fail(Error::FromCode(std::error_code(static_cast<int>(GetLastError()), std::system_category()),
                                    "watch folder"));
      nd->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (!impl->Arm(*nd))
        return Fail(Error::FromCode(std::error_code(static_cast<int>(GetLastError()), std::system_category()),
                                    "ReadDirectoryChangesW"));
      d = nd.get();
      impl->dirs.push_back(std::move(nd));
    }
    d->files[base] = path;
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatcher::~FileWatcher() = default;

}  // namespace zarvo::platform
