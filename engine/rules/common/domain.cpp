#include "engine/rules/common/domain.h"

#include "engine/component/wildcard/wildcard.h"

namespace zarvo::rules::common {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;

RuleMatch Domain::Match(Metadata& m, const RuleMatchHelper&) const {
  return Answer(m.RuleHost() == domain_, adapter_);
}

RuleMatch DomainSuffix::Match(Metadata& m, const RuleMatchHelper&) const {
  std::string_view host = m.RuleHost();
  bool matched = host == suffix_;
  if (!matched && host.size() > suffix_.size() && host.ends_with(suffix_)) {
    matched = host[host.size() - suffix_.size() - 1] == '.';
  }
  return Answer(matched, adapter_);
}

RuleMatch DomainKeyword::Match(Metadata& m, const RuleMatchHelper&) const {
  return Answer(m.RuleHost().find(keyword_) != std::string::npos, adapter_);
}

RuleMatch DomainRegex::Match(Metadata& m, const RuleMatchHelper&) const {
  return Answer(regex_.MatchString(m.RuleHost()), adapter_);
}

RuleMatch DomainWildcard::Match(Metadata& m, const RuleMatchHelper&) const {
  return Answer(wildcard::Match(pattern_, m.RuleHost()), adapter_);
}

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter) {
  return std::make_shared<Domain>(std::string(domain), std::string(adapter));
}

std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter) {
  return std::make_shared<DomainSuffix>(std::string(suffix), std::string(adapter));
}

std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string_view adapter) {
  return std::make_shared<DomainKeyword>(std::string(keyword), std::string(adapter));
}

std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string_view pattern, std::string_view adapter) {
  return std::make_shared<DomainWildcard>(std::string(pattern), std::string(adapter));
}

Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view pattern, std::string_view adapter) {
  auto re = regex::Regexp::Compile(pattern, {.ignore_case = true});
  if (!re) return Fail(re.error());
  return std::make_shared<DomainRegex>(std::move(*re), std::string(adapter));
}

}  // namespace zarvo::rules::common
