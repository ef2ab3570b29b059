// Redaction, then the line writer's form: bounded, never a torn character
// where the input had a whole one, never a CR or LF inside the line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/windows/host/startup_log.h"
#include "engine/common/text/unicode.h"

using namespace zarvo::desktophost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Redactor redactor;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string redacted = redactor.Redact(text);
  std::string line = FormatLogLine(redacted, LogLevel::kWarning);
  if (line.size() > kLogTextLimit + 11) __builtin_trap();
  if (line.back() != '\n' || line.find_first_of("\r\n") != line.size() - 1) __builtin_trap();
  if (zarvo::text::ValidUTF8(text) && !zarvo::text::ValidUTF8(line)) __builtin_trap();
  return 0;
}
