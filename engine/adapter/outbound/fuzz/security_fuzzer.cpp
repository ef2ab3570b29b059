// Feeds arbitrary YAML mappings to the security options: decode the records,
// parse them in order, apply the one-mode rule and build the TLS mirror's
// settings. Every input gives settings or an error, nothing else.
#include <cstdint>
#include <string_view>

#include "engine/adapter/outbound/security.h"
#include "engine/adapter/outbound/tests/security_entry.h"
#include "engine/common/value/yaml.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = value::ParseYAML(in);
  if (!doc || !doc->IsMapping()) return 0;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  outbound::testing::Entry e;
  if (!structure::Decoder(opt).Decode(doc->AsMapping(), &e)) return 0;
  resolver::ResolverSlot none;
  outbound::SecurityOptions o;
  o.ECH = e.ECH ? &*e.ECH : nullptr;
  o.ShadowTLS = e.ShadowTLS ? &*e.ShadowTLS : nullptr;
  o.Restls = e.Restls ? &*e.Restls : nullptr;
  o.JLS = e.JLS ? &*e.JLS : nullptr;
  o.Reality = e.Reality ? &*e.Reality : nullptr;
  o.ECHResolver = &none;
  auto s = outbound::ParseSecurityOptions(o);
  if (!s) return 0;
  auto mirror = e.TLSMirror ? e.TLSMirror->Build() : nullptr;
  (void)outbound::SecurityMode(*s, mirror != nullptr, !e.TLS);
  return 0;
}
