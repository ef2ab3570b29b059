// The protocol inbounds of the `listeners` list (servers of proxy
// protocols for remote clients): the sub-records their option records
// share, with the conversions into the server records, the common inbound
// object (Listen starts the protocol server, Close stops it), and the
// shadowsocks inbound.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/listener/inbound/inbound.h"
#include "engine/listener/sing/sing.h"

namespace zarvo::linbound {

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
  static const structure::RecordInfo& Fields();
};

struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
  static const structure::RecordInfo& Fields();
};

struct ShadowTLS {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;
  ShadowTLSHandshakeOptions Handshake;
  std::optional<std::map<std::string, ShadowTLSHandshakeOptions>> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  static const structure::RecordInfo& Fields();
  // Users copied one for one (absent stays absent); the per-name map is
  // always present on the server side, possibly empty.
  sing::ShadowTLS Build() const;
  value::Value ToValue() const;
};

// The flat sub-records are their server twins plus the decoding keys.
struct ResTLS : sing::ResTLS {
  static const structure::RecordInfo& Fields();
  sing::ResTLS Build() const { return *this; }
};

struct JLSUser {
  std::string Username;
  std::string Password;
  static const structure::RecordInfo& Fields();
};

struct JLSConfig {
  bool Enable = false;
  std::vector<JLSUser> Users;
  std::string SNI;
  std::string Dest;
  std::vector<std::string> ALPN;
  std::string Proxy;
  uint64_t RateLimit = 0;
  static const structure::RecordInfo& Fields();
  sing::JLSConfig Build() const;
};

struct BrutalOptions {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static const structure::RecordInfo& Fields();
};

struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
  static const structure::RecordInfo& Fields();
  sing::MuxOption Build() const;
};

// Zero fields stay zero: the kcptun server fills its defaults.
struct KcpTun : sing::KcpTun {
  static const structure::RecordInfo& Fields();
  sing::KcpTun Build() const { return *this; }
};

struct SimpleObfs : sing::SimpleObfs {
  static const structure::RecordInfo& Fields();
  sing::SimpleObfs Build() const { return *this; }
};

// A protocol inbound: the base, the option record, and the protocol server
// once Listen has started it.
class ProtocolInbound : public Named {
 public:
  // The server's addresses joined by ","; empty before Listen.
  std::string Address() const override;
  // Stops the server; again, or without a server, succeeds doing nothing.
  Result<void> Close() override;
  // Starts the server with the option's listen configuration and the
  // additions in-name, special rules, special proxy, and logs logFormat
  // with the name and Address. The server's error comes back unchanged.
  Result<void> Listen(constant::TunnelPtr tunnel) override;

 protected:
  ProtocolInbound(Base b, std::shared_ptr<const JSONRecord> rec, const char* logFormat)
      : Named(std::move(b), std::move(rec)), logFormat_(logFormat) {}
  // Calls the protocol server's constructor with a copy of the record.
  virtual Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                         constant::TunnelPtr tunnel,
                                                         inbound::Additions additions) const = 0;

 private:
  const char* logFormat_;
  mutable std::mutex mu_;
  sing::MultiAddrListenerPtr server_;
  bool closed_ = false;
};

struct ShadowSocksOption : JSONRecord {
  BaseOption base;
  std::string Password;
  std::optional<std::map<std::string, std::string>> Users;
  std::string Cipher;
  bool UDP = true;
  linbound::MuxOption MuxOption;
  linbound::ShadowTLS ShadowTLS;
  linbound::ResTLS ResTLS;
  linbound::JLSConfig JLSConfig;
  linbound::KcpTun KcpTun;
  linbound::SimpleObfs SimpleObfs;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class ShadowSocks final : public ProtocolInbound {
 public:
  // Fails "shadowsocks: missing password" without a password and users.
  static Result<std::shared_ptr<ShadowSocks>> New(std::shared_ptr<ShadowSocksOption> opt);
  const sing::ShadowsocksServer& Server() const { return ss_; }

 private:
  ShadowSocks(Base b, std::shared_ptr<const JSONRecord> rec, sing::ShadowsocksServer ss)
      : ProtocolInbound(std::move(b), std::move(rec), "ShadowSocks[%s] proxy listening at: %s"), ss_(std::move(ss)) {}
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) const override;
  sing::ShadowsocksServer ss_;
};

}  // namespace zarvo::linbound
