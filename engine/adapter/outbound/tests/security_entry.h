// A proxy entry holding every security record under its key, as the VMess
// outbound offers them; shared by the tests and the fuzz target.
#pragma once

#include <optional>

#include "engine/adapter/outbound/security.h"
#include "engine/common/structure/structure.h"

namespace zarvo::outbound::testing {

struct Entry {
  bool TLS = true;
  std::optional<ECHOptions> ECH;
  std::optional<RealityOptions> Reality;
  std::optional<ShadowTLSOptions> ShadowTLS;
  std::optional<RestlsOptions> Restls;
  std::optional<JLSOptions> JLS;
  std::optional<TLSMirrorOptions> TLSMirror;
  static const structure::RecordInfo& Fields() {
    using S = Entry;
    static const structure::RecordInfo info(
        "Entry", {
                     structure::Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
                     structure::Field<&S::ECH>("ECH", R"(proxy:"ech-opts,omitempty")"),
                     structure::Field<&S::Reality>("Reality", R"(proxy:"reality-opts,omitempty")"),
                     structure::Field<&S::ShadowTLS>("ShadowTLS", R"(proxy:"shadow-tls-opts,omitempty")"),
                     structure::Field<&S::Restls>("Restls", R"(proxy:"restls-opts,omitempty")"),
                     structure::Field<&S::JLS>("JLS", R"(proxy:"jls-opts,omitempty")"),
                     structure::Field<&S::TLSMirror>("TLSMirror", R"(proxy:"tlsmirror-opts,omitempty")"),
                 });
    return info;
  }
};

}  // namespace zarvo::outbound::testing
