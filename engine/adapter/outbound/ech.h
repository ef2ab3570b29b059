// `ech-opts` of the stream outbounds (also read with the tag "obfs" from the
// Shadowsocks plug-in options): Encrypted ClientHello from a fixed list or
// from the DNS HTTPS records at every handshake.
#pragma once

#include <memory>
#include <string>

#include "engine/common/errors/errors.h"
#include "engine/common/structure/structure.h"
#include "engine/component/ech/ech.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::outbound {

struct ECHOptions {
  bool Enable = false;
  std::string Config;  // ECHConfigList, standard base64 with padding
  std::string QueryServerName;
  static const structure::RecordInfo& Fields();

  // None when off. Without a fixed list the ECH settings look the list up
  // at each handshake through the resolver held by `resolver` (read at
  // that time, so a later change of the slot counts); the slot must
  // outlive the settings.
  Result<std::shared_ptr<const ech::Config>> Parse(
      resolver::ResolverSlot& resolver = resolver::ProxyServerAddrResolver()) const;
};

}  // namespace zarvo::outbound
