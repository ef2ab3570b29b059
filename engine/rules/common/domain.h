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

// The four kinds that hold one lower-cased text and test the host with it:
// Domain (the host equals it), DomainSuffix (the host is it or ends with "."
// and it), DomainKeyword (it occurs in the host) and DomainWildcard (a
// wildcard pattern, "*" any bytes and "?" one byte, over the host).
template <constant::RuleType K>
class HostText final : public Base {
 public:
  HostText(std::string text, std::string adapter) : text_(std::move(text)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return text_; }
  constant::RuleType RuleType() const override { return K; }

 private:
  std::string text_;
  std::string adapter_;
};

using Domain = HostText<constant::RuleType::Domain>;
using DomainSuffix = HostText<constant::RuleType::DomainSuffix>;
using DomainKeyword = HostText<constant::RuleType::DomainKeyword>;
using DomainWildcard = HostText<constant::RuleType::DomainWildcard>;
// Made once, in domain.cpp.
extern template class HostText<constant::RuleType::Domain>;
extern template class HostText<constant::RuleType::DomainSuffix>;
extern template class HostText<constant::RuleType::DomainKeyword>;
extern template class HostText<constant::RuleType::DomainWildcard>;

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

// The four plain kinds store their arguments and cannot fail.
std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter);
std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter);
std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string_view adapter);
std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string_view pattern, std::string_view adapter);
// The pattern compiler's error, unchanged.
Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view pattern, std::string_view adapter);

}  // namespace zarvo::rules::common
