// Rules on the process that owns the flow. The helper's FindProcess (when
// the tunnel gives one) fills the process fields first; without an owner
// the fields stay empty and only a pattern that matches empty text fits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/regex/regex.h"
#include "engine/rules/common/base.h"

namespace zarvo::rules::common {

// ProcessName and ProcessPath compare ignoring letter case (Unicode simple
// case folding); the regex kinds search case-insensitively; the wildcard
// kinds match after lower-casing both sides.
class Process final : public Base {
 public:
  Process(std::string pattern, std::string adapter, constant::RuleType type, std::optional<regex::Regexp> re);
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  std::string pattern_;
  std::string adapter_;
  constant::RuleType type_;
  std::optional<regex::Regexp> regexp_;  // the two regex kinds
  std::string lowered_;                  // the two wildcard kinds
};

// type is one of the six process kinds; the regex kinds fail with the
// pattern compiler's error.
Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string_view adapter,
                                            constant::RuleType type);

// User-id rules are refused on every platform, so a configuration loads (or
// fails) alike everywhere: "uid rule not support this platform".
Result<constant::RulePtr> NewUid(std::string_view payload, std::string_view adapter);

}  // namespace zarvo::rules::common
