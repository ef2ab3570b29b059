#include <time.h>

#include <cerrno>
#include <mutex>

#include "platform/systime.h"

namespace zarvo::platform {

namespace {
std::mutex g_mu;
SystemTimeSetter g_setter;  // empty: the OS setter
}  // namespace

Result<void> OSSetSystemTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  if (::clock_settime(CLOCK_REALTIME, &ts) != 0) return Fail(Error::FromErrno(errno));
  return {};
}

Result<void> SetSystemTime(std::chrono::system_clock::time_point t) {
  SystemTimeSetter setter;
  {
    std::lock_guard lock(g_mu);
    setter = g_setter;
  }
  if (setter) return setter(t);
  return OSSetSystemTime(t);
}

SystemTimeSetter ReplaceSystemTimeSetter(SystemTimeSetter setter) {
  std::lock_guard lock(g_mu);
  std::swap(g_setter, setter);
  return setter;
}

}  // namespace zarvo::platform
