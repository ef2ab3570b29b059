// The matching structure behind a rule provider: a list of classical rules,
// a succinct domain set or an IP range set, and the reading of rule-set
// content (YAML, text, an inline list) into it.
//
// A strategy is filled by one task, then published and never changed: the
// provider swaps in a whole new strategy on every load.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/component/cidr/cidr.h"
#include "engine/component/trie/domain_set.h"
#include "engine/constant/provider/provider.h"
#include "engine/constant/rule.h"
#include "engine/rules/logic/logic.h"

namespace zarvo::rules::provider {

using constant::provider::RuleBehavior;
using constant::provider::RuleFormat;

// The rule parser classical rule sets use (rules::ParseRule).
using ParseFunc = logic::ParseFunc;

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  // Entries accepted since the last Reset (a "+." domain counts once).
  virtual int64_t Count() const = 0;
  // After the last Insert: builds the matching structure.
  virtual void FinishInsert() = 0;
  // A bad entry is logged and skipped.
  virtual void Insert(std::string_view entry) = 0;
  virtual bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const = 0;
  virtual void Reset() = 0;
};
using RuleStrategyPtr = std::shared_ptr<RuleStrategy>;

// The domain and IP-range strategies also read and write HRS payloads.
class HrsRuleStrategy : public RuleStrategy {
 public:
  // Every entry as text (the listing order of the HRS form), until f
  // returns false; nothing without a set.
  virtual void DumpHrs(const std::function<bool(std::string_view)>& f) const = 0;
  // Reads the payload; on success the set is the one read and the count
  // `count`; on error nothing changes.
  virtual Result<void> FromHrs(std::istream& in, int64_t count) = 0;
  // "nil domainSet" / "nil cidrSet" without a set.
  virtual Result<void> WriteHrs(std::ostream& out) const = 0;
};

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(ParseFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::Classical; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override {}
  void Insert(std::string_view entry) override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;

 private:
  std::vector<constant::RulePtr> rules_;
  int64_t count_ = 0;
  ParseFunc parse_;
};

class DomainStrategy final : public HrsRuleStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view entry) override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  void DumpHrs(const std::function<bool(std::string_view)>& f) const override;
  Result<void> FromHrs(std::istream& in, int64_t count) override;
  Result<void> WriteHrs(std::ostream& out) const override;
  const trie::DomainSetPtr& Set() const { return set_; }

 private:
  int64_t count_ = 0;
  trie::DomainSetBuilder builder_;
  trie::DomainSetPtr set_;
};

class IpCidrStrategy final : public HrsRuleStrategy {
 public:
  IpCidrStrategy() : set_(std::make_shared<cidr::IpCidrSet>()) {}
  RuleBehavior Behavior() const override { return RuleBehavior::IPCIDR; }
  int64_t Count() const override { return count_; }
  void FinishInsert() override;
  void Insert(std::string_view entry) override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  void DumpHrs(const std::function<bool(std::string_view)>& f) const override;
  Result<void> FromHrs(std::istream& in, int64_t count) override;
  Result<void> WriteHrs(std::ostream& out) const override;
  // The range set, for the TUN listener's route address sets.
  std::shared_ptr<const cidr::IpCidrSet> ToIpCidr() const { return set_; }

 private:
  int64_t count_ = 0;
  cidr::IpCidrSetPtr set_;
};

// An empty strategy of the behaviour (classical ones get parse); none for
// an unknown behaviour.
RuleStrategyPtr NewStrategy(RuleBehavior behavior, ParseFunc parse);

// Fills s from file content: Reset, then the entries, then FinishInsert
// (HRS content goes to RulesHrsParse instead). "file must have a `payload`
// field" for YAML without a header line whose last line has no line feed;
// "invalid format" for an unknown format.
Result<void> RulesParse(std::string_view content, RuleStrategy& s, RuleFormat format);
// Fills s from an inline list: every non-empty element as it is.
void RulesParseInline(std::span<const std::string> payload, RuleStrategy& s);

}  // namespace zarvo::rules::provider
