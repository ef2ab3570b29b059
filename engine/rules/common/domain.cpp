/*
 * Tests the host of a flow against one text or compiled pattern fixed when the rule is built, and
 * hands the outcome with the rule's adapter to Answer. The text kinds share one template, whose
 * parameter selects the branch in Test; the regular expression has its own class because its
 * pattern must compile before a rule can exist.
 */
#include "engine/rules/common/domain.h"

#include "engine/component/wildcard/wildcard.h"
#include "engine/log/log.h"

namespace zarvo::rules::common {

namespace {

bool Test(Kind kind, std::string_view text, std::string_view host) {
  switch (kind) {
    case Kind::Domain:
      return host == text;
    case Kind::DomainSuffix:
      return host == text ||
             (host.size() > text.size() && host.ends_with(text) && host[host.size() - text.size() - 1] == '.');
    case Kind::DomainKeyword:
      return host.find(text) != std::string_view::npos;
    // Of the kinds instantiated below, DomainWildcard alone gets here; a new kind without its own
    // case would be treated as a wildcard.
    default:
      return wildcard::Match(text, host);
  }
}

}  // namespace

template <Kind K>
RuleMatch HostText<K>::Match(Metadata& m, const RuleMatchHelper&) const {
  return Answer(Test(K, text_, m.RuleHost()), adapter_);
}

// Match is defined in this file, so a further kind needs its own instantiation here to link
// elsewhere.
template class HostText<Kind::Domain>;
template class HostText<Kind::DomainSuffix>;
template class HostText<Kind::DomainKeyword>;
template class HostText<Kind::DomainWildcard>;

RuleMatch DomainRegex::Match(Metadata& m, const RuleMatchHelper&) const {
  return Answer(regex_.MatchString(m.RuleHost()), adapter_);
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
  // Compiling once here makes a bad pattern fail the rule's creation instead of a later match.
  auto re = regex::Regexp::Compile(pattern, {.ignore_case = true, .on_bound = log::LineSink(log::LogLevel::Debug)});
  if (!re) return Fail(re.error());
  return std::make_shared<DomainRegex>(std::move(*re), std::string(adapter));
}

}  // namespace zarvo::rules::common
