// Rules on numbers of the flow: its source, destination or inbound port,
// and its DSCP mark. Payloads are range lists ("443/8000-9000"; inside a
// rule line only "/" separates, commas end the field).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/utils/ranges.h"
#include "engine/rules/common/base.h"

namespace zarvo::rules::common {

// SrcPort, DstPort or InPort: the selected port lies in one of the ranges.
class Port final : public Base {
 public:
  Port(std::string adapter, std::string port, constant::RuleType type, utils::IntRanges<uint16_t> ranges)
      : adapter_(std::move(adapter)), port_(std::move(port)), type_(type), ranges_(std::move(ranges)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  std::string adapter_;
  std::string port_;
  constant::RuleType type_;
  utils::IntRanges<uint16_t> ranges_;
};

// The flow's DSCP value (0-63) lies in one of the ranges; no ranges ("*")
// match every flow.
class DSCP final : public Base {
 public:
  DSCP(utils::IntRanges<uint8_t> ranges, std::string payload, std::string adapter)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }

 private:
  utils::IntRanges<uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};

// type is SrcPort, DstPort or InPort. A payload that does not parse fails
// with "payloadRule error, <range error>"; one that gives no range ("*")
// with "payloadRule error".
Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string_view adapter, constant::RuleType type);
// "parse DSCP rule fail: <range error>"; a value above 63 fails with
// "DSCP couldn't be negative or exceed 63".
Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string_view adapter);

}  // namespace zarvo::rules::common
