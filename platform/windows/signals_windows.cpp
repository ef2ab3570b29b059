// Windows has no signals of this kind: console events (interrupt, break,
// close, log-off, shut-down) reach a handler routine, which sets the event
// the watcher waits on.
#include "platform/signals.h"

#include <windows.h>

namespace zarvo::platform {
namespace {

HANDLE ConsoleEvent() {
  static HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return h;
}

BOOL WINAPI OnConsole(DWORD) {
  SetEvent(ConsoleEvent());
  return TRUE;
}

}  // namespace

void BlockTerminationSignals() { SetConsoleCtrlHandler(OnConsole, TRUE); }
void UnblockTerminationSignals() { SetConsoleCtrlHandler(OnConsole, FALSE); }
int WaitTerminationSignal() {
  WaitForSingleObject(ConsoleEvent(), INFINITE);
  return 2;
}

}  // namespace zarvo::platform
