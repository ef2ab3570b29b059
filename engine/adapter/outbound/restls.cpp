/*
 * Reads the Restls settings of a proxy entry through a field table and turns them into a shared,
 * read-only client config, or into none.
 */
#include "engine/adapter/outbound/restls.h"

#include "engine/transport/restls/restls.h"

namespace zarvo::outbound {

const structure::RecordInfo& RestlsOptions::Fields() {
  using S = RestlsOptions;
  static const structure::RecordInfo info(
      "RestlsOptions",
      {
          structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
          structure::Field<&S::VersionHint>("VersionHint", R"(proxy:"version-hint,omitempty")"),
          structure::Field<&S::RestlsScript>("RestlsScript", R"(proxy:"restls-script,omitempty")"),
      });
  return info;
}

// One non-empty field is enough to switch Restls on: a version hint alone still goes to
// NewRestlsConfig, whose error comes back unchanged.
Result<std::shared_ptr<const vmess::restls::Config>> RestlsOptions::Parse(
    std::string serverName, std::string clientFingerprint) const {
  if (Password.empty() && VersionHint.empty() && RestlsScript.empty()) return nullptr;
  auto c = restls::NewRestlsConfig(std::move(serverName), Password, VersionHint, RestlsScript,
                                   std::move(clientFingerprint));
  if (!c) return Fail(c.error());
  return std::make_shared<const vmess::restls::Config>(std::move(*c));
}

}  // namespace zarvo::outbound
