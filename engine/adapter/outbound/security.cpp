/*
 * Parses the security records an outbound offers into one settings object, then names the single
 * camouflage layer that is on. Each record goes through the same helper, and a record may parse to
 * null, which counts as off in the mode check.
 */
#include "engine/adapter/outbound/security.h"

#include <vector>

#include "engine/common/text/format.h"

namespace zarvo::outbound {

namespace {

// An empty result means no error. A missing record leaves out as it was, which is null for fresh
// settings.
template <class R, class P, class T>
std::optional<Error> Take(const R* record, P&& parse, T& out) {
  if (!record) return std::nullopt;
  auto r = parse(*record);
  if (!r) return r.error();
  out = std::move(*r);
  return std::nullopt;
}

}  // namespace

Result<SecuritySettings> ParseSecurityOptions(const SecurityOptions& o) {
  SecuritySettings s;
  resolver::ResolverSlot& slot = o.ECHResolver ? *o.ECHResolver : resolver::ProxyServerAddrResolver();
  if (auto e = Take(
          o.ECH, [&](const ECHOptions& r) { return r.Parse(slot); }, s.ECH))
    return Fail(*e);
  if (auto e = Take(
          o.ShadowTLS, [](const ShadowTLSOptions& r) { return r.Parse(); }, s.ShadowTLS))
    return Fail(*e);
  if (auto e = Take(
          o.Restls, [&](const RestlsOptions& r) { return r.Parse(o.ServerName, o.ClientFingerprint); },
          s.Restls))
    return Fail(*e);
  if (auto e = Take(
          o.JLS, [](const JLSOptions& r) { return r.Parse(); }, s.JLS))
    return Fail(*e);
  if (auto e = Take(
          o.Reality, [](const RealityOptions& r) { return r.Parse(); }, s.Reality))
    return Fail(*e);
  return s;
}

Result<std::string> SecurityMode(const SecuritySettings& s, bool tlsMirror, bool tlsOptionalAndOff) {
  std::vector<std::string> on;
  if (s.ShadowTLS) on.push_back("ShadowTLS");
  if (s.Restls) on.push_back("Restls");
  if (s.JLS) on.push_back("JLS");
  if (s.Reality) on.push_back("REALITY");
  if (tlsMirror) on.push_back("TLSMirror");
  // Exclusivity is tested before the TLS rule, so two layers without TLS report the conflict.
  // Restls with REALITY ends in "Restls, REALITY", in the order of the tests above.
  if (on.size() > 1) {
    std::string names;
    for (size_t i = 0; i < on.size(); ++i) names += (i ? ", " : "") + on[i];
    return Fail(Error("security modes are mutually exclusive: " + names));
  }
  if (on.empty()) return std::string();
  if (tlsOptionalAndOff) return Fail(text::Errorf("%s requires TLS", on[0]));
  return on[0];
}

}  // namespace zarvo::outbound
