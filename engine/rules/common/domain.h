// Rules on the flow's host name (the sniffed host when there is one, else
// the host), compared as it is: payloads arrive lower-cased from the
// parser, hosts are not changed. Host names may hold any bytes (NUL and
// invalid UTF-8 included); every test here is plain byte work or the
// bounded regular-expression engine.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/common/regex/regex.h"
#include "engine/rules/common/base.h"

namespace zarvo::rules::common {

// The host equals the domain.
class Domain final : public Base {
 public:
  Domain(std::string domain, std::string adapter) : domain_(std::move(domain)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  std::string domain_;
  std::string adapter_;
};

// The host is the suffix or ends with "." and the suffix.
class DomainSuffix final : public Base {
 public:
  DomainSuffix(std::string suffix, std::string adapter) : suffix_(std::move(suffix)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string suffix_;
  std::string adapter_;
};

// The keyword occurs anywhere in the host.
class DomainKeyword final : public Base {
 public:
  DomainKeyword(std::string keyword, std::string adapter)
      : keyword_(std::move(keyword)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }

 private:
  std::string keyword_;
  std::string adapter_;
};

// A case-insensitive .NET-dialect pattern found anywhere in the host.
class DomainRegex final : public Base {
 public:
  DomainRegex(regex::Regexp re, std::string adapter) : regex_(std::move(re)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return regex_.String(); }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }

 private:
  regex::Regexp regex_;
  std::string adapter_;
};

// A wildcard pattern ("*" any bytes, "?" one byte) over the host.
class DomainWildcard final : public Base {
 public:
  DomainWildcard(std::string pattern, std::string adapter)
      : pattern_(std::move(pattern)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainWildcard; }

 private:
  std::string pattern_;
  std::string adapter_;
};

// The four plain kinds store their arguments and cannot fail.
std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter);
std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter);
std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string_view adapter);
std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string_view pattern, std::string_view adapter);
// The pattern compiler's error, unchanged.
Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view pattern, std::string_view adapter);

}  // namespace zarvo::rules::common
