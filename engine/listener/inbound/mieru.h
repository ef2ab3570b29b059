// The `mieru` entry of the `listeners` list: the option record and the
// inbound that runs a mieru server (engine/transport/mieru) and hands each
// accepted session to the mieru session handler (engine/listener/sing_mieru).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/listener/inbound/inbound.h"
#include "engine/transport/mieru/mieru.h"

namespace zarvo::linbound {

struct MieruOption : JSONRecord {
  BaseOption base;
  std::string Transport;
  std::map<std::string, std::string> Users;
  std::string TrafficPattern;
  bool UserHintIsMandatory = false;
  int64_t TCPIdleTimeoutSecond = 0;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

// The checks of the constructor, in order; the first failure.
Result<void> validateMieruOption(const MieruOption& option);
// The server configuration from the record and the base's port ranges.
Result<mieru::ServerConfig> buildMieruServerConfig(const MieruOption& option,
                                                   const utils::IntRanges<uint16_t>& ports);

class Mieru final : public Named {
 public:
  static Result<std::shared_ptr<Mieru>> New(std::shared_ptr<MieruOption> opt);
  // The configured addresses.
  std::string Address() const override;
  Result<void> Close() override;
  Result<void> Listen(constant::TunnelPtr tunnel) override;
  const mieru::Server& Server() const { return *server_; }

 private:
  Mieru(Base b, std::shared_ptr<const JSONRecord> rec, std::shared_ptr<mieru::Server> s)
      : Named(std::move(b), std::move(rec)), server_(std::move(s)) {}
  std::shared_ptr<mieru::Server> server_;
  std::mutex mu_;
};

}  // namespace zarvo::linbound
