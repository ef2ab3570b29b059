// The Shadowsocks outbound ("ss" proxies): TCP flows in a Shadowsocks
// stream to the server, UDP flows as native Shadowsocks datagrams to the
// server's UDP port or framed as UDP over TCP (versions 1 and 2) inside a
// Shadowsocks stream to the protocol's sentinel destination.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/ech.h"
#include "engine/common/value/value.h"
#include "engine/transport/gost/relay.h"
#include "engine/transport/jls/jls.h"
#include "engine/transport/restls/restls.h"
#include "engine/transport/shadowtls/shadowtls.h"
#include "engine/transport/v2ray-plugin/v2rayplugin.h"

namespace zarvo::kcptun {
class Client;
}

namespace zarvo::outbound {

struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  std::map<std::string, value::Value> PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
  static const structure::RecordInfo& Fields();
};

// The host name the disguise plugins show when their options name none: a
// public web site's.
inline constexpr std::string_view kDefaultCamouflageHost = "bing.com";

// `plugin-opts` of plugin "obfs" (tag "obfs").
struct SimpleObfsOption {
  std::string Mode;
  std::string Host{kDefaultCamouflageHost};
  static const structure::RecordInfo& Fields();
};

// `plugin-opts` of plugin "gost-plugin" (tag "obfs"); the TLS keys are
// read only with `tls` on.
struct GostObfsOption {
  std::string Mode;
  std::string Host{kDefaultCamouflageHost};
  std::string Path;
  bool TLS = false;
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  bool Mux = true;
  static const structure::RecordInfo& Fields();
};

// `plugin-opts` of plugin "v2ray-plugin" (tag "obfs"): the gost-plugin's
// keys and the two upgrade flags.
struct V2rayObfsOption {
  GostObfsOption WS;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static const structure::RecordInfo& Fields();
};

// `plugin-opts` of plugin "kcptun" (tag "obfs"): the kcptun client's
// settings, zero or absent for its defaults.
struct KcpTunOption {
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
  static const structure::RecordInfo& Fields();
};

// `plugin-opts` of plugin "shadow-tls" (tag "obfs"): the cover server and
// its certificate checks, the password and protocol version (2 when
// absent), and the ALPN offered ("h2", "http/1.1" when absent).
struct ShadowTLSPluginOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  int Version = 2;
  std::optional<std::vector<std::string>> ALPN;
  static const structure::RecordInfo& Fields();
};

// The ShadowTLS client settings of a "shadow-tls" plugin-opts map (the
// Snell outbound's obfs-opts take the same keys); the decoder's error
// unwrapped.
Result<std::shared_ptr<const shadowtls::ShadowTLSOption>> NewShadowTLSPlugin(
    const std::map<std::string, value::Value>& opts, const std::string& clientFingerprint);

// `plugin-opts` of plugin "jls" (tag "obfs"): the cover site's name, the
// user, and the ALPN offered (the default list when absent).
struct JLSPluginOption {
  std::string Host;      // required key
  std::string Username;  // required key
  std::string Password;  // required key
  std::optional<std::vector<std::string>> ALPN;
  static const structure::RecordInfo& Fields();
};

// The JLS client settings of a "jls" plugin-opts map (the Snell outbound's
// obfs-opts take the same keys), with the entry's client fingerprint.
Result<std::shared_ptr<const jls::ClientConfig>> NewJLSPlugin(const std::map<std::string, value::Value>& opts,
                                                              const std::string& clientFingerprint);

// `plugin-opts` of plugin "restls" (tag "obfs"): the real site's name, the
// password and version hint, the script, and the certificate checks.
struct RestlsPluginOption {
  std::string Password;     // required key
  std::string Host;         // required key
  std::string VersionHint;  // required key
  std::string RestlsScript;
  std::string Fingerprint;  // certificate pin
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  bool ForceTLS12 = false;
  static const structure::RecordInfo& Fields();
};

// The Restls client settings of a "restls" plugin-opts map (the Snell
// outbound's obfs-opts take the same keys), with the entry's client
// fingerprint; decoder, settings and pin errors unwrapped.
Result<std::shared_ptr<const restls::Config>> NewRestlsPlugin(const std::map<std::string, value::Value>& opts,
                                                              const std::string& clientFingerprint);

// The plugin layer an outbound puts under the Shadowsocks layer: Mode is
// "tls" or "http" (simple-obfs, with Obfs), "websocket" (the v2ray plugin,
// with V2ray, or the gost-plugin, with Gost), "shadow-tls" (the ShadowTLS
// client with ShadowTLS), "kcptun" (streams of Kcptun instead of TCP
// connections) or empty for none.
struct ShadowSocksPlugin {
  std::string Mode;
  SimpleObfsOption Obfs;
  std::shared_ptr<const v2rayplugin::Option> V2ray;
  std::shared_ptr<const gost::Option> Gost;
  std::shared_ptr<const shadowtls::ShadowTLSOption> ShadowTLS;
  std::shared_ptr<kcptun::Client> Kcptun;
  std::shared_ptr<const jls::ClientConfig> JLS;  // "jls"
  std::shared_ptr<const restls::Config> Restls;  // "restls"
};

namespace detail {
// A Shadowsocks method as the outbound lays it over connections: the
// "none", AEAD and 2022 methods of lib/shadowsocks, or a classic stream
// cipher of the engine's cipher table.
class SsMethod {
 public:
  virtual ~SsMethod() = default;
  // The request to dst is written now; fails with the write's error.
  virtual Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, netip::Destination dst) const = 0;
  // The request goes with the first write (an empty write sends it alone).
  virtual net::ConnPtr DialEarlyConn(net::ConnPtr c, const netip::Destination& dst) const = 0;
  // Datagrams over udp, every one sent to server with its destination
  // inside; reads report the source the server names.
  virtual net::PacketConnPtr DialPacketConn(net::PacketConnPtr udp, netip::AddrPort server) const = 0;
};
using SsMethodPtr = std::shared_ptr<const SsMethod>;

// The method of a name, exact and case-sensitive ("unknown method: " +
// name otherwise). now stamps and checks the 2022 timestamps.
Result<SsMethodPtr> NewSsMethod(std::string_view name, std::string_view password,
                                std::function<std::chrono::system_clock::time_point()> now);
}  // namespace detail

class ShadowSocks final : public Base {
 public:
  ShadowSocks(const BaseOption& base, ShadowSocksOption option, detail::SsMethodPtr method,
              ShadowSocksPlugin plugin = {});

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  // Closes the kcptun client when there is one.
  Result<void> Close() override;

  // Puts the Shadowsocks layer (for metadata's destination, or the UDP over
  // TCP sentinel for a UDP flow with udp-over-tcp on) on an open connection
  // to the server. On failure c is left for the caller to close.
  Task<Result<net::ConnPtr>> StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata);

  const ShadowSocksOption& Option() const { return option_; }
  const ShadowSocksPlugin& Plugin() const { return plugin_; }

 private:
  Task<Result<net::ConnPtr>> dialContext(Context ctx);
  // A UDP socket towards the server (the kcptun client's sessions).
  Task<Result<std::pair<net::PacketConnPtr, netip::AddrPort>>> listenPacketContext(Context ctx);

  // The plugin layer on a fresh connection to the server.
  Task<Result<net::ConnPtr>> pluginLayer(Context ctx, net::ConnPtr c);

  ShadowSocksOption option_;
  detail::SsMethodPtr method_;
  ShadowSocksPlugin plugin_;
};

// Builds the outbound: method, plugin, UDP-over-TCP version, base, dialer,
// in this order; the first failure ends it.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace zarvo::outbound
