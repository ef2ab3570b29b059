// The Trojan server behind the "trojan" inbound: a client proves itself
// with the key of one user's password, then asks for a TCP stream, a UDP
// association or (command 127) a multiplexed session. TLS, the security
// modes, the HTTP transports and listening are the protocol server shell's
// (engine/listener/servershell); an optional Shadowsocks AEAD layer sits
// between the transport and the request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/listener/config/config.h"
#include "engine/listener/sing/sing.h"

namespace zarvo::sing_trojan {

struct TrojanUser {
  std::string Username;
  std::string Password;
};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};

// The server record, fields in the order the record's text lists them.
struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  sing::ShadowTLS ShadowTLS;
  sing::ResTLS ResTLS;
  sing::JLSConfig JLSConfig;
  lconfig::RealityConfig RealityConfig;
  sing::MuxOption MuxOption;
  sing_trojan::TrojanSSOption TrojanSSOption;
  // Every field by name, in order.
  std::string String() const;
};

// Starts the server on every address of cfg.Listen. Without additions
// flows carry the in-name "DEFAULT-TROJAN" and empty special rules. On
// failure nothing stays open.
Result<sing::MultiAddrListenerPtr> New(const TrojanServer& cfg,
                                       std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions);

}  // namespace zarvo::sing_trojan
