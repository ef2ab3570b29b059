/*
 * Checks a flow's port or DSCP value against ranges parsed when the rule is made. Parsing and
 * limits are settled in the factory functions, so matching is a single range check.
 */
#include "engine/rules/common/port.h"

#include "engine/common/text/format.h"

namespace zarvo::rules::common {

RuleMatch Port::Match(Metadata& m, const RuleMatchHelper&) const {
  // The destination port is the default for any type not named below.
  uint16_t port = m.DstPort;
  if (type_ == Kind::SrcPort) port = m.SrcPort;
  if (type_ == Kind::InPort) port = m.InPort;
  return Answer(ranges_.Check(port), adapter_);
}

RuleMatch DSCP::Match(Metadata& m, const RuleMatchHelper&) const {
  return Answer(ranges_.Check(m.DSCP), adapter_);
}

Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string_view adapter, Kind type) {
  auto ranges = utils::NewUnsignedRanges<uint16_t>(port);
  if (!ranges) return Fail(text::Errorf("%w, %w", ErrPayload(), ranges.error()));
  // "*" parses to no ranges; it is refused for ports but accepted for DSCP.
  if (ranges->Empty()) return Fail(ErrPayload());
  return std::make_shared<Port>(std::string(adapter), std::string(port), type, std::move(*ranges));
}

Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string_view adapter) {
  auto ranges = utils::NewUnsignedRanges<uint8_t>(payload);
  if (!ranges) return Fail(text::Errorf("parse DSCP rule fail: %w", ranges.error()));
  for (const auto& r : ranges->Ranges()) {
    // The uint8_t parser admits values up to 255, so "60-70" parses and is refused here.
    if (r.end > 63) return Fail(Error("DSCP couldn't be negative or exceed 63"));
  }
  return std::make_shared<DSCP>(std::move(*ranges), std::string(payload), std::string(adapter));
}

}  // namespace zarvo::rules::common
