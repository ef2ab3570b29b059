// Named inbounds of the configuration's `listeners` list: the options every
// type shares (BaseOption), the common base of the running objects, the
// user stores, and the option records of the local proxy types (http,
// socks, mixed, redir, tproxy) and of port forwards (tunnel). Two records
// are the same configuration when their JSON texts are equal.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/structure/structure.h"
#include "engine/common/utils/ranges.h"
#include "engine/common/value/value.h"
#include "engine/constant/listener.h"
#include "engine/listener/config/config.h"

namespace zarvo::linbound {

// The JSON text of a record: fields in record order, embedded records
// flattened, map keys sorted.
class JSONRecord {
 public:
  virtual ~JSONRecord() = default;
  virtual value::Mapping ToValue() const = 0;
  std::string JSONText() const;
};

struct BaseOption {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;
  int RoutingMark = 0;
  // How long a protocol server holds a client that has not authenticated
  // (a duration text, "60s" when empty) and how many such clients one
  // listener holds at once (1024 when 0; beyond it the oldest is closed).
  std::string AuthTimeout;
  int MaxUnauthenticated = 0;
  // Supplied by callers inside the program; never read from a document.
  std::shared_ptr<constant::InboundListenConfig> ListenConfigForAPI;

  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const;

  std::string Name() const { return NameStr; }
  inbound::Additions Additions() const;
  // The hold of unauthenticated clients the two keys above describe.
  Result<net::AuthHoldOptions> AuthHold() const;
  std::shared_ptr<constant::InboundListenConfig> ListenConfig() const;
};

// An option record as the listener manager compares it.
class Config : public constant::InboundConfig {
 public:
  explicit Config(std::shared_ptr<const JSONRecord> rec, std::string name) : rec_(std::move(rec)), name_(std::move(name)) {}
  bool Equal(const constant::InboundConfig& other) const override;
  std::string Name() const override { return name_; }
  std::string JSONText() const { return rec_->JSONText(); }

 private:
  std::shared_ptr<const JSONRecord> rec_;
  std::string name_;
};

struct AuthUser {
  std::string Username;
  std::string Password;
  static const structure::RecordInfo& Fields();
};
using AuthUsers = std::optional<std::vector<AuthUser>>;

// The JSON form of a user list: null when absent.
value::Value UsersValue(const AuthUsers& u);

// Absent: the engine-wide store; empty: no authentication; else a new
// store of these users (a new one per call).
lconfig::AuthStorePtr GetAuthStore(const AuthUsers& users);

struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  static const structure::RecordInfo& Fields();
};

struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
  static const structure::RecordInfo& Fields();
  lconfig::RealityConfig Build() const;
};

// The TLS keys of the local proxy types.
struct TLSOptions {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityConfig Reality;
  static const structure::RecordInfo& Fields();
  void AppendTo(value::Mapping& m) const;
};

// The common part of every named inbound.
class Base {
 public:
  static Result<Base> New(std::shared_ptr<BaseOption> opt);
  const std::string& Name() const { return name_; }
  // One "ip:port" per port of the list, joined by ","; port 0 without list.
  std::string RawAddress() const;
  std::vector<std::string> Addresses() const;
  const BaseOption& Option() const { return *opt_; }
  // The parsed `port` list and listen address.
  const utils::IntRanges<uint16_t>& Ports() const { return ports_; }
  const netip::Addr& ListenAddr() const { return listenAddr_; }

 private:
  std::shared_ptr<BaseOption> opt_;
  std::string name_;
  netip::Addr listenAddr_;
  utils::IntRanges<uint16_t> ports_;
};

}  // namespace zarvo::linbound
