// `shadow-tls-opts` of the stream outbounds: password and protocol version.
#pragma once

#include <memory>
#include <string>

#include "engine/common/errors/errors.h"
#include "engine/common/structure/structure.h"
#include "engine/transport/vmess/camouflage.h"

namespace zarvo::outbound {

struct ShadowTLSOptions {
  std::string Password;
  int Version = 0;  // 0 means 2
  static const structure::RecordInfo& Fields();

  // None when the password is empty and the version 0; a version outside
  // 1 to 3 fails.
  Result<std::shared_ptr<const vmess::shadowtls::Config>> Parse() const;
};

// The ShadowTLS settings of a password and version (0 becomes 2).
Result<std::shared_ptr<const vmess::shadowtls::Config>> NewShadowTLSConfig(std::string password, int version);

}  // namespace zarvo::outbound
