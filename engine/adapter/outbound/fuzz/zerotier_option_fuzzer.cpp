// Arbitrary option maps through the "zerotier" constructor: every map gives
// an outbound or an error, an error never quotes a private key given in
// `identity-secret`, and an outbound's record is normalised (canonical
// fallback mode, a relay, a resolved state folder) with transport settings
// the platform's checks accept.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/adapter/outbound/zerotier.h"
#include "engine/common/value/yaml.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = value::ParseYAML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc || !doc->IsMapping()) return 0;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  outbound::ZeroTierOption o;
  if (!structure::Decoder(opt).Decode(doc->AsMapping(), &o)) return 0;
  o.Planet.clear();  // no files read here
  auto z = outbound::NewZeroTier(o);
  if (!z) {
    // The identity's messages never show its secret half (other options'
    // messages may quote what was written there).
    const std::string& id = o.IdentitySecret;
    const size_t last = id.rfind(':');
    if (z.error().Text().find("identity-secret") != std::string::npos && last != std::string::npos &&
        id.size() - last > 17) {
      const std::string secret = id.substr(last + 1, 16);
      if (z.error().Text().find(secret) != std::string::npos) std::abort();
    }
    return 0;
  }
  const auto& got = (*z)->option();
  if (got.TCPFallbackMode != "auto" && got.TCPFallbackMode != "force" && got.TCPFallbackMode != "disable") std::abort();
  if (got.TCPFallbackRelay.empty() || got.StateDir.empty() || got.StateDir[0] != '/') std::abort();
  auto wire = (*z)->wireTransportConfig();
  if (!wire || !platform::zerotier::ValidateTransportConfig(*wire)) std::abort();
  if (wire->sharedUDPSockets != got.Basic.DialerProxy.empty()) std::abort();
  (void)(*z)->Close();
  return 0;
}
