// Feeds arbitrary YAML mappings to ParseProxy (the built-in kinds and the
// test SOCKS kind): every input gives a proxy or an error, nothing else.
#include <cstdint>
#include <string_view>

#include "engine/adapter/adapter.h"
#include "engine/adapter/tests/socks_type.h"
#include "engine/common/value/yaml.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    adapter::testing::RegisterTestSocks();
    return true;
  }();
  (void)registered;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = value::ParseYAML(in);
  if (!doc || !doc->IsMapping()) return 0;
  auto p = adapter::ParseProxy(doc->AsMapping(), {adapter::WithProviderName("fuzz")});
  if (p) {
    (void)(*p)->MarshalJSON();
    (void)(*p)->Close();
  }
  return 0;
}
