// `reality-opts` of the stream outbounds: the REALITY server's public key
// and short id.
#pragma once

#include <memory>
#include <string>

#include "engine/common/errors/errors.h"
#include "engine/common/structure/structure.h"
#include "engine/component/tls/reality.h"

namespace zarvo::outbound {

struct RealityOptions {
  std::string PublicKey;  // required key; empty switches REALITY off
  std::string ShortID;
  bool SupportX25519MLKEM768 = false;
  static const structure::RecordInfo& Fields();

  // None when off.
  Result<std::shared_ptr<const tls::RealityConfig>> Parse() const;
};

}  // namespace zarvo::outbound
