// The autostart entry's Exec: any text survives the string escapes, any
// entry file reads without harm, and a written entry reads back its Exec.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core-adapter/system/startup.h"

using namespace zarvo::coreadapter::system;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)DesktopEntryExec(in);
  (void)UnescapeDesktopString(in);
  if (UnescapeDesktopString(EscapeDesktopString(in)) != in) std::abort();
  const std::string command = QuoteExecArgument(in);
  if (DesktopEntryExec(DesktopEntryText(command)) != command) std::abort();
  return 0;
}
