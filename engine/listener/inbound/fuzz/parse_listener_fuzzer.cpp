// `listeners` entries and `tunnels` short forms from arbitrary text: parsed
// or refused with an error, never a crash; nothing listens.
#include <cstdint>
#include <string_view>

#include "engine/common/value/yaml.h"
#include "engine/listener/config/config.h"
#include "engine/listener/inbound/inbound.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto t = lconfig::ParseTunnelShort(in)) {
    if (t->Network.empty() || t->Address.empty() || t->Target.empty()) std::abort();
  }
  auto v = value::ParseYAML(in);
  if (!v || !v->IsMapping()) return 0;
  auto l = linbound::ParseListener(v->AsMapping());
  if (l) {
    (void)(*l)->RawAddress();
    (void)(*l)->Config()->Equal(*(*l)->Config());
  }
  return 0;
}
