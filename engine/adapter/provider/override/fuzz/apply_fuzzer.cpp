// Compiles the first line of the input and applies it, under low bounds, to
// a mapping read from the rest (YAML), or built from it when that is no
// mapping. Any outcome is fine as long as it ends within the bounds.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/adapter/provider/override/override.h"
#include "engine/common/value/yaml.h"

using namespace zarvo;
using namespace zarvo::override;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view text = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto e = NewOverrideExpr(text);
  if (!e) return 0;

  value::Mapping m;
  auto doc = value::ParseYAML(rest);
  if (doc && doc->IsMapping()) {
    m = doc->AsMapping();
  } else {
    value::Sequence bytes;
    for (unsigned char c : rest.substr(0, 64)) bytes.emplace_back(static_cast<int64_t>(c));
    m.Set("name", value::Value(std::string(rest)));
    m.Set("port", value::Value(static_cast<int64_t>(size)));
    m.Set("l", value::Value(std::move(bytes)));
    m.Set("m", value::Value(value::Mapping{{value::Value("a"), value::Value(1.5)}, {value::Value("b"), value::Value()}}));
  }
  Limits low;
  low.max_string_bytes = 1 << 20;
  low.max_sequence_length = 10'000;
  low.max_steps = 100'000;
  low.max_value_bytes = 16 << 20;
  low.max_pattern_bytes = 4 << 10;
  (void)e->Apply(m, low);
  (void)value::ToYAML(value::Value(m));
  return 0;
}
