// The shapes the protocol servers plug into: their server records (with
// the JSON texts the listener manager compares and reports), the URL forms
// of the legacy "ss-config" and "vmess-config" settings, and the server
// constructors the manager calls. The servers not built yet fail with an
// "unsupported" error (the Shadowsocks server lives in
// engine/listener/sing_shadowsocks). Each
// server's stream side will accept on the listener shell
// (engine/listener/shell/listener.h), filled with its per-connection
// handler and its record's String() as the config text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/value/value.h"
#include "engine/constant/listener.h"

namespace zarvo::sing {

// The server-side twins of the inbounds' shared sub-records; each has the
// fields of its option record in the same order.
struct ShadowTLSUser {
  std::string Name;
  std::string Password;
};

struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
};

struct ShadowTLS {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::map<std::string, ShadowTLSHandshakeOptions> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
};

struct ResTLS {
  bool Enable = false;
  std::string Dest;
  std::string Password;
  std::string RestlsScript;
  int MinRecordLen = 0;
  uint64_t RateLimit = 0;
  std::string Proxy;
};

struct JLSUser {
  std::string Username;
  std::string Password;
};

struct JLSConfig {
  bool Enable = false;
  std::vector<JLSUser> Users;
  std::string SNI;
  std::string Dest;
  std::vector<std::string> ALPN;
  std::string Proxy;
  uint64_t RateLimit = 0;
};

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};

// The multiplex settings a server hands to the shared flow handler.
struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
};

// Enable plus the kcptun server settings; zero fields take the kcptun
// server's defaults when it is created.
struct KcpTun {
  bool Enable = false;
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;
};

struct SimpleObfs {
  bool Enable = false;
  std::string Mode;
};

// The JSON texts of the sub-records (fields by name, in order).
value::Value ToValue(const ShadowTLS& v);
value::Value ToValue(const ResTLS& v);
value::Value ToValue(const JLSConfig& v);
value::Value ToValue(const MuxOption& v);
value::Value ToValue(const KcpTun& v);
value::Value ToValue(const SimpleObfs& v);

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  std::string Password;
  std::optional<std::map<std::string, std::string>> Users;
  std::string Cipher;
  bool Udp = false;
  sing::MuxOption MuxOption;
  sing::ShadowTLS ShadowTLS;
  sing::ResTLS ResTLS;
  sing::JLSConfig JLSConfig;
  sing::KcpTun KcpTun;
  sing::SimpleObfs SimpleObfs;
  // Every field by name, in order; absent users as null.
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
  // Kept out of String(): the general setting has none of these keys.
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxDatagramFrameSize = 0;  // not consulted: the relay size decides
  std::string BBRProfile;
  sing::MuxOption MuxOption;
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

}  // namespace zarvo::sing
