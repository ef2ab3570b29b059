// The per-user named pipe \\.\pipe\zarvo-<user SID>: byte mode, 64 KiB
// buffers each way, remote clients rejected, an access list that denies
// network logons and grants SYSTEM and the user, and the first instance
// created with FILE_FLAG_FIRST_PIPE_INSTANCE so a second server of the user
// fails. I/O is overlapped so that closing the listener wakes a waiting
// accept.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/localipc.h"
#include "platform/windows/win_text.h"

namespace zarvo::platform {
namespace {

using win::LastError;
using win::Widen;

constexpr DWORD kBuffer = 65536;

std::wstring WideLocalPath() { return Widen(LocalChannelPath()); }

// Waits for one overlapped operation on h; false with the last error set
// when it failed.
// Waits for an overlapped operation, at most `timeout_ms` (INFINITE for
// none); one that runs out is cancelled and reports ERROR_TIMEOUT.
bool Finish(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD& n, DWORD timeout_ms = INFINITE) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  if (timeout_ms != INFINITE && WaitForSingleObject(ov.hEvent, timeout_ms) != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &n, TRUE);
    SetLastError(ERROR_TIMEOUT);
    return false;
  }
  return GetOverlappedResult(h, &ov, &n, TRUE) != FALSE;
}

class PipeChannel final : public ByteChannel {
 public:
  PipeChannel(HANDLE h, bool server) : h_(h), server_(server) {}
  ~PipeChannel() override {
    Close();
    CloseHandle(h_);
  }
  Result<size_t> Read(std::span<char> buf) override {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    BOOL ok = ReadFile(h_, buf.data(), static_cast<DWORD>(buf.size()), &n, &ov);
    bool done = Finish(h_, ov, ok, n, timeout_ms_.load());
    DWORD err = GetLastError();
    CloseHandle(ov.hEvent);
    if (done) return static_cast<size_t>(n);
    if (err == ERROR_TIMEOUT) return Fail(errs::DeadlineExceeded());
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return size_t{0};
    SetLastError(err);
    return Fail(LastError());
  }
  Result<void> WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      DWORD n = 0;
      BOOL ok = WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, &ov);
      bool done = Finish(h_, ov, ok, n, timeout_ms_.load());
      DWORD err = GetLastError();
      CloseHandle(ov.hEvent);
      if (!done && err == ERROR_TIMEOUT) return Fail(errs::DeadlineExceeded());
      if (!done) {
        SetLastError(err);
        return Fail(LastError());
      }
      bytes.remove_prefix(n);
    }
    // The reply has reached the client once it has read it.
    if (server_) FlushFileBuffers(h_);
    return {};
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    CancelIoEx(h_, nullptr);
    if (server_) DisconnectNamedPipe(h_);
  }
  bool PeerGone() override {
    if (!server_) return false;
    // A pipe whose client closed its end answers a peek with a broken pipe
    // once what it sent has been read.
    DWORD avail = 0;
    if (PeekNamedPipe(h_, nullptr, 0, nullptr, &avail, nullptr)) return false;
    const DWORD err = GetLastError();
    return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
  }
  void SetIoTimeout(std::chrono::milliseconds timeout) override {
    timeout_ms_.store(static_cast<DWORD>(std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1)));
  }
  uint32_t PeerProcessId() override {
    ULONG pid = 0;
    if (server_ || !GetNamedPipeServerProcessId(h_, &pid)) return 0;
    return pid;
  }

 private:
  HANDLE h_;
  bool server_;
  std::atomic<bool> closed_{false};
  std::atomic<DWORD> timeout_ms_{INFINITE};
};

class StdChannel final : public ByteChannel {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    DWORD n = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
      return Fail(LastError());
    }
    return static_cast<size_t>(n);
  }
  Result<void> WriteAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD n = 0;
      if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr))
        return Fail(LastError());
      bytes.remove_prefix(n);
    }
    return {};
  }
  void Close() override {}
};

// One server instance of the pipe, with the access list.
HANDLE NewInstance(bool first, DWORD& err) {
  std::wstring sddl = L"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;" + Widen(LocalUserIdentity()) + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    err = GetLastError();
    return INVALID_HANDLE_VALUE;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE h = CreateNamedPipeW(WideLocalPath().c_str(), open,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, kBuffer, kBuffer, 0, &sa);
  err = GetLastError();
  LocalFree(sd);
  return h;
}

class PipeListener final : public LocalListener {
 public:
  explicit PipeListener(HANDLE first) : next_(first), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeListener() override {
    Close();
    if (next_ != INVALID_HANDLE_VALUE) CloseHandle(next_);
    CloseHandle(stop_);
  }
  Result<std::unique_ptr<ByteChannel>> Accept() override {
    std::lock_guard lock(accept_mu_);
    while (true) {
      if (closed_.load()) return Fail(ErrListenerClosed());
      if (next_ == INVALID_HANDLE_VALUE) {
        DWORD err = 0;
        next_ = NewInstance(false, err);
        if (next_ == INVALID_HANDLE_VALUE) {
          SetLastError(err);
          return Fail(LastError());
        }
      }
      OVERLAPPED ov{};
      ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      BOOL ok = ConnectNamedPipe(next_, &ov);
      DWORD err = GetLastError();
      bool connected = ok || err == ERROR_PIPE_CONNECTED;
      if (!connected && err == ERROR_IO_PENDING) {
        HANDLE waits[2] = {ov.hEvent, stop_};
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0) {
          CancelIoEx(next_, &ov);
          DWORD n = 0;
          GetOverlappedResult(next_, &ov, &n, TRUE);
          CloseHandle(ov.hEvent);
          return Fail(ErrListenerClosed());
        }
        DWORD n = 0;
        connected = GetOverlappedResult(next_, &ov, &n, FALSE) != FALSE;
        err = GetLastError();
      }
      CloseHandle(ov.hEvent);
      if (!connected) {
        CloseHandle(next_);
        next_ = INVALID_HANDLE_VALUE;
        SetLastError(err);
        return Fail(LastError());
      }
      HANDLE h = next_;
      next_ = INVALID_HANDLE_VALUE;
      return std::unique_ptr<ByteChannel>(new PipeChannel(h, true));
    }
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    SetEvent(stop_);
  }

 private:
  std::mutex accept_mu_;
  HANDLE next_;
  HANDLE stop_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<ByteChannel> StdioChannel() { return std::make_unique<StdChannel>(); }

std::string LocalUserIdentity() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  std::string out;
  if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    LPSTR text = nullptr;
    if (ConvertSidToStringSidA(user->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

std::string LocalChannelPath() { return "\\\\.\\pipe\\zarvo-" + LocalUserIdentity(); }

const Error& ErrLocalNotExist() {
  static const Error* e = new Error("file does not exist");
  return *e;
}

const Error& ErrListenerClosed() {
  static const Error* e = new Error("use of closed network connection");
  return *e;
}

Result<std::unique_ptr<LocalListener>> LocalListener::Listen() {
  if (LocalUserIdentity().empty()) return Fail(LastError());
  DWORD err = 0;
  HANDLE first = NewInstance(true, err);
  if (first == INVALID_HANDLE_VALUE) {
    SetLastError(err);
    return Fail(Errorf("open {}: {}", LocalChannelPath(), LastError()));
  }
  return std::unique_ptr<LocalListener>(new PipeListener(first));
}

Result<std::unique_ptr<ByteChannel>> DialLocal(std::chrono::milliseconds wait, std::chrono::milliseconds) {
  std::wstring path = WideLocalPath();
  auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::unique_ptr<ByteChannel>(new PipeChannel(h, false));
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return Fail(ErrLocalNotExist());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (err != ERROR_PIPE_BUSY || left.count() <= 0) {
      SetLastError(err);
      return Fail(LastError());
    }
    WaitNamedPipeW(path.c_str(), static_cast<DWORD>(left.count()));
  }
}

}  // namespace zarvo::platform
