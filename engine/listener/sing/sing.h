// The shapes the protocol servers plug into: their server records (with
// the JSON texts the listener manager compares and reports), the URL forms
// of the legacy "ss-config" and "vmess-config" settings, and the server
// constructors the manager calls. The servers themselves are not part of
// this build: their constructors fail with an "unsupported" error. Each
// server's stream side will accept on the listener shell
// (engine/listener/shell/listener.h), filled with its per-connection
// handler and its record's String() as the config text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"

namespace zarvo::sing {

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  // {"Enable":..,"Listen":..,"Password":..,"Cipher":..,"Udp":..}
  std::string String() const;
};

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
};

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VmessUser> Users;
  std::string String() const;
};

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::vector<std::pair<std::string, std::string>> Users;  // UUID -> password, sorted by UUID in the text
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int CWND = 0;
  std::string String() const;
};

// The host:port, user name and password of a URL of any scheme (both
// empty without user part), or the URL parser's error.
struct URLParts {
  std::string addr, user, password;
};
Result<URLParts> ParseSSURL(std::string_view text);
Result<URLParts> ParseVmessURL(std::string_view text);

// A server on one or more addresses.
using MultiAddrListenerPtr = std::shared_ptr<constant::MultiAddrListener>;

// "unsupported: ... server is not built yet"
Result<MultiAddrListenerPtr> NewShadowsocks(const ShadowsocksServer& cfg,
                                           std::shared_ptr<constant::InboundListenConfig> lc,
                                           constant::TunnelPtr tunnel, inbound::Additions additions);
Result<MultiAddrListenerPtr> NewVmess(const VmessServer& cfg, std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, inbound::Additions additions);
Result<MultiAddrListenerPtr> NewTuic(const TuicServer& cfg, std::shared_ptr<constant::InboundListenConfig> lc,
                                     constant::TunnelPtr tunnel, inbound::Additions additions);

}  // namespace zarvo::sing
