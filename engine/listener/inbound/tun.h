// The `tun` entry of the `listeners` list: the option record (the base keys,
// then every key of the TUN record but enable) and the inbound that starts
// a TUN (engine/listener/sing_tun) with its name, rule and proxy.
#pragma once

#include <memory>
#include <string>

#include "engine/listener/config/tun.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/listener/sing_tun/sing_tun.h"

namespace zarvo::linbound {

struct TunOption : JSONRecord {
  BaseOption base;
  lconfig::Tun tun;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class Tun final : public Named {
 public:
  static Result<std::shared_ptr<Tun>> New(std::shared_ptr<TunOption> opt);
  std::string Address() const override;
  Result<void> Close() override;
  Result<void> Listen(constant::TunnelPtr tunnel) override;
  // The record the TUN starts from (enable true).
  const lconfig::Tun& Record() const { return tun_; }

 private:
  using Named::Named;
  lconfig::Tun tun_;
  sing_tun::ListenerPtr l_;
};

}  // namespace zarvo::linbound
