#include "engine/adapter/outbound/restls.h"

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

Result<std::shared_ptr<const vmess::restls::Config>> RestlsOptions::Parse(std::string, std::string) const {
  if (Password.empty() && VersionHint.empty() && RestlsScript.empty()) return nullptr;
  // The library that would check and hold these settings is not built in.
  return Fail(Error("restls: not available in this build"));
}

}  // namespace zarvo::outbound
