// The named inbounds of the local proxy types and port forwards, and
// ParseListener, which turns one `listeners` entry into a ready (not yet
// listening) inbound.
#pragma once

#include "engine/listener/inbound/base.h"
#include "engine/listener/shell/shell.h"
#include "engine/listener/socks/socks.h"

namespace zarvo::linbound {

struct HTTPOption : JSONRecord {
  BaseOption base;
  AuthUsers Users;
  TLSOptions TLS;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

// "socks" and "mixed".
struct SocksOption : JSONRecord {
  BaseOption base;
  AuthUsers Users;
  bool UDP = true;
  TLSOptions TLS;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};
using MixedOption = SocksOption;

struct RedirOption : JSONRecord {
  BaseOption base;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override { return base.ToValue(); }
};

struct TProxyOption : JSONRecord {
  BaseOption base;
  bool UDP = true;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

struct TunnelOption : JSONRecord {
  BaseOption base;
  std::vector<std::string> Network;
  std::string Target;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

// What the kinds below share: the base, the option record, and Close
// collecting the failures of every server.
class Named : public constant::InboundListener {
 public:
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return config_; }

 protected:
  Named(Base base, std::shared_ptr<const JSONRecord> rec)
      : base_(std::move(base)), config_(std::make_shared<linbound::Config>(std::move(rec), base_.Name())) {}
  Base base_;
  constant::InboundConfigPtr config_;
};

enum class Kind { HTTP, Socks, Mixed };

// The HTTP, SOCKS and mixed inbounds: one server per address, and for
// SOCKS and mixed (udp on) a UDP relay on each server's port.
class LocalProxy final : public Named {
 public:
  static Result<std::shared_ptr<LocalProxy>> NewHTTP(std::shared_ptr<HTTPOption> opt);
  static Result<std::shared_ptr<LocalProxy>> NewSocks(Kind kind, std::shared_ptr<SocksOption> opt);
  std::string Address() const override;
  Result<void> Close() override;
  Result<void> Listen(constant::TunnelPtr tunnel) override;

 private:
  LocalProxy(Base b, std::shared_ptr<const JSONRecord> rec, Kind k) : Named(std::move(b), std::move(rec)), kind_(k) {}
  Kind kind_;
  AuthUsers users_;
  TLSOptions tls_;
  bool udp_on_ = false;
  std::vector<shell::ListenerPtr> tcp_;
  std::vector<socks::UDPListenerPtr> udp_;
};

class Redir final : public Named {
 public:
  static Result<std::shared_ptr<Redir>> New(std::shared_ptr<RedirOption> opt);
  std::string Address() const override;
  Result<void> Close() override;
  Result<void> Listen(constant::TunnelPtr tunnel) override;

 private:
  using Named::Named;
  struct Servers;
  std::shared_ptr<Servers> s_;
};

class TProxy final : public Named {
 public:
  static Result<std::shared_ptr<TProxy>> New(std::shared_ptr<TProxyOption> opt);
  std::string Address() const override;
  Result<void> Close() override;
  Result<void> Listen(constant::TunnelPtr tunnel) override;

 private:
  using Named::Named;
  struct Servers;
  std::shared_ptr<Servers> s_;
};

class Tunnel final : public Named {
 public:
  static Result<std::shared_ptr<Tunnel>> New(std::shared_ptr<TunnelOption> opt);
  // "tcp://a,...,udp://b,..."
  std::string Address() const override;
  Result<void> Close() override;
  Result<void> Listen(constant::TunnelPtr tunnel) override;

 private:
  using Named::Named;
  struct Servers;
  std::shared_ptr<Servers> s_;
};

// One entry of the `listeners` list.
Result<constant::InboundListenerPtr> ParseListener(const value::Mapping& entry);

}  // namespace zarvo::linbound
