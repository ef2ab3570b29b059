#include "engine/adapter/outbound/shadowtls.h"

#include "engine/common/text/format.h"

namespace zarvo::outbound {

const structure::RecordInfo& ShadowTLSOptions::Fields() {
  using S = ShadowTLSOptions;
  static const structure::RecordInfo info(
      "ShadowTLSOptions", {
                              structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
                              structure::Field<&S::Version>("Version", R"(proxy:"version,omitempty")"),
                          });
  return info;
}

Result<std::shared_ptr<const vmess::shadowtls::Config>> NewShadowTLSConfig(std::string password,
                                                                           int version) {
  if (version == 0) version = 2;
  if (version < 1 || version > 3)
    return Fail(text::Errorf("shadow-tls: unknown protocol version: %d", version));
  return std::make_shared<const vmess::shadowtls::Config>(
      vmess::shadowtls::Config{std::move(password), version});
}

Result<std::shared_ptr<const vmess::shadowtls::Config>> ShadowTLSOptions::Parse() const {
  if (Password.empty() && Version == 0) return nullptr;
  return NewShadowTLSConfig(Password, Version);
}

}  // namespace zarvo::outbound
