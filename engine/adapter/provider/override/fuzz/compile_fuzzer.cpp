// Compiles arbitrary text. A text that compiles must give back its source
// and compile again from it to the same statements.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/adapter/provider/override/override.h"

using namespace zarvo::override;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto e = NewOverrideExpr(in);
  if (!e) {
    if (e.error().Text().empty()) std::abort();
    return 0;
  }
  if (e->MarshalText() != in) std::abort();
  auto again = NewOverrideExpr(e->MarshalText());
  if (!again || again->Dump() != e->Dump()) std::abort();
  OverrideExpr kept = *e;
  if (kept.UnmarshalText(std::string(in) + "\x01").has_value() && kept.Dump() != e->Dump()) std::abort();
  return 0;
}
