// `restls-opts` of the stream outbounds: the Restls client settings the TLS
// layer hands to the Restls client for each connection.
#pragma once

#include <memory>
#include <string>

#include "engine/common/errors/errors.h"
#include "engine/common/structure/structure.h"
#include "engine/transport/vmess/camouflage.h"

namespace zarvo::outbound {

struct RestlsOptions {
  std::string Password;
  std::string VersionHint;
  std::string RestlsScript;
  static const structure::RecordInfo& Fields();

  // None when all three are empty. serverName and clientFingerprint are
  // the outbound's own (either may be empty).
  Result<std::shared_ptr<const vmess::restls::Config>> Parse(std::string serverName,
                                                             std::string clientFingerprint) const;
};

}  // namespace zarvo::outbound
