/*
 * Sets the system clock through a replaceable setter or, when none is installed, through
 * kernel32's SetSystemTime. The setter is shared by all threads, so it is read and swapped under
 * one mutex.
 */
#include <windows.h>

#include <mutex>
#include <system_error>

#include "platform/systime.h"

namespace zarvo::platform {

namespace {
std::mutex g_mu;
SystemTimeSetter g_setter;  // empty: the OS setter

using SetSystemTimeFn = BOOL(WINAPI*)(const SYSTEMTIME*);

Error LastError() {
  return Error::FromCode(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}
}  // namespace

Result<void> OSSetSystemTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = time_point_cast<milliseconds>(t);
  // Rounds down, not toward zero, so the time of day is never negative: 1 ms before 1970 becomes
  // 31 December 1969, 23:59:59.999.
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  // The fields are in UTC. The day of the week stays 0, as SetSystemTime ignores it.
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
  st.wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
  st.wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
  st.wHour = static_cast<WORD>(hms.hours().count());
  st.wMinute = static_cast<WORD>(hms.minutes().count());
  st.wSecond = static_cast<WORD>(hms.seconds().count());
  st.wMilliseconds = static_cast<WORD>(hms.subseconds().count());
  // kernel32 from the system folder only.
  HMODULE k32 = ::LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (k32 == nullptr) return Fail(LastError());
  auto fn =
      reinterpret_cast<SetSystemTimeFn>(reinterpret_cast<void*>(::GetProcAddress(k32, "SetSystemTime")));
  if (fn == nullptr) {
    // Read before FreeLibrary, which may change it.
    auto e = LastError();
    ::FreeLibrary(k32);
    return Fail(e);
  }
  if (!fn(&st)) {
    auto e = LastError();
    ::FreeLibrary(k32);
    return Fail(e);
  }
  ::FreeLibrary(k32);
  return {};
}

Result<void> SetSystemTime(std::chrono::system_clock::time_point t) {
  SystemTimeSetter setter;
  {
    std::lock_guard lock(g_mu);
    // Copied so that the setter runs without the lock and may itself call ReplaceSystemTimeSetter.
    setter = g_setter;
  }
  if (setter) return setter(t);
  return OSSetSystemTime(t);
}

// Returns the previous setter, so a caller can put it back; an empty one restores the OS setter.
SystemTimeSetter ReplaceSystemTimeSetter(SystemTimeSetter setter) {
  std::lock_guard lock(g_mu);
  std::swap(g_setter, setter);
  return setter;
}

}  // namespace zarvo::platform
