// `jls-opts` of the stream outbounds: the JLS user name and password.
#pragma once

#include <memory>
#include <string>

#include "engine/common/errors/errors.h"
#include "engine/common/structure/structure.h"
#include "engine/transport/vmess/camouflage.h"

namespace zarvo::outbound {

struct JLSOptions {
  std::string Username;  // required key
  std::string Password;  // required key
  static const structure::RecordInfo& Fields();

  // None when both are empty; one without the other fails.
  Result<std::shared_ptr<const vmess::jls::Config>> Parse() const;
};

}  // namespace zarvo::outbound
