// Authorize answers of any text: never a crash, and a token is never empty
// nor made of other characters than the token alphabet.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/transport/sudoku/tunnel/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = zarvo::sudokutunnel::ParseAuthorizeResponse(body);
  if (!r) return 0;
  if (r->token.empty()) __builtin_trap();
  for (char c : r->token)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      __builtin_trap();
  return 0;
}
