// Win32 events in the session's namespace ("Local\"): manual-reset, created
// not set; an opened one carries only the right it is opened for.
#include <windows.h>

#include "platform/namedevent.h"
#include "platform/windows/win_text.h"

namespace zarvo::platform {
namespace {

using win::LastError;
using win::Widen;

std::wstring WideName(std::string_view name) {
  if (!name.starts_with("Local\\")) return Widen("Local\\" + std::string(name));
  return Widen(name);
}

class Win32Event final : public NamedEvent {
 public:
  explicit Win32Event(HANDLE h) : h_(h) {}
  ~Win32Event() override { CloseHandle(h_); }
  Result<void> Set() override {
    if (!SetEvent(h_)) return Fail(LastError());
    return {};
  }
  Result<bool> Wait(std::chrono::milliseconds timeout) override {
    switch (WaitForSingleObject(h_, static_cast<DWORD>(timeout.count()))) {
      case WAIT_OBJECT_0:
        return true;
      case WAIT_TIMEOUT:
        return false;
      default:
        return Fail(LastError());
    }
  }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<NamedEvent>> NamedEvent::Create(std::string_view name) {
  if (!ValidEventName(name)) return Fail(Error("invalid named event name"));
  SetLastError(0);
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, WideName(name).c_str());
  if (!h) return Fail(LastError());
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return Fail(Error("named event already exists"));
  }
  return std::unique_ptr<NamedEvent>(new Win32Event(h));
}

Result<std::unique_ptr<NamedEvent>> NamedEvent::Open(std::string_view name, Access access) {
  if (!ValidEventName(name)) return Fail(Error("invalid named event name"));
  const DWORD rights = access == Access::kSet ? EVENT_MODIFY_STATE : SYNCHRONIZE;
  HANDLE h = OpenEventW(rights, FALSE, WideName(name).c_str());
  if (!h) return Fail(LastError());
  return std::unique_ptr<NamedEvent>(new Win32Event(h));
}

}  // namespace zarvo::platform
