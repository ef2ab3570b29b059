// Token checks on arbitrary header values: never a crash, and a value
// accepted at one clock is refused a window later.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/transport/sudoku/tunnel/auth.h"

using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto auth = zarvo::sudokutunnel::NewTunnelAuth("fuzz key", 0s);
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto now = zarvo::sudokutunnel::TunnelAuth::Clock::time_point(1'800'000'000s);
  if (auth->VerifyValue(value, "ws", "GET", "/ws", now) &&
      auth->VerifyValue(value, "ws", "GET", "/ws", now + 3600s))
    __builtin_trap();
  return 0;
}
