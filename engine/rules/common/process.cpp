#include "engine/rules/common/process.h"

#include "engine/common/text/unicode.h"
#include "engine/component/wildcard/wildcard.h"
#include "engine/log/log.h"

namespace zarvo::rules::common {

namespace {
bool IsWildcard(Kind t) { return t == Kind::ProcessNameWildcard || t == Kind::ProcessPathWildcard; }
bool IsRegex(Kind t) { return t == Kind::ProcessNameRegex || t == Kind::ProcessPathRegex; }
}  // namespace

Process::Process(std::string pattern, std::string adapter, constant::RuleType type, std::optional<regex::Regexp> re)
    : pattern_(std::move(pattern)), adapter_(std::move(adapter)), type_(type), regexp_(std::move(re)) {
  if (IsWildcard(type_)) lowered_ = text::ToLower(pattern_);
}

RuleMatch Process::Match(Metadata& m, const RuleMatchHelper& h) const {
  if (h.FindProcess) h.FindProcess();
  const bool by_name =
      type_ == Kind::ProcessName || type_ == Kind::ProcessNameRegex || type_ == Kind::ProcessNameWildcard;
  const std::string& field = by_name ? m.Process : m.ProcessPath;
  bool matched = false;
  if (IsRegex(type_)) {
    matched = regexp_ && regexp_->MatchString(field);
  } else if (IsWildcard(type_)) {
    matched = wildcard::Match(lowered_, text::ToLower(field));
  } else {
    matched = text::EqualFold(field, pattern_);
  }
  return Answer(matched, adapter_);
}

Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string_view adapter, Kind type) {
  std::optional<regex::Regexp> re;
  if (IsRegex(type)) {
    auto compiled = regex::Regexp::Compile(pattern, {.ignore_case = true, .on_bound = log::LineSink(log::LogLevel::Debug)});
    if (!compiled) return Fail(compiled.error());
    re = std::move(*compiled);
  }
  return std::make_shared<Process>(std::string(pattern), std::string(adapter), type, std::move(re));
}

Result<constant::RulePtr> NewUid(std::string_view, std::string_view) {
  return Fail(Error("uid rule not support this platform"));
}

}  // namespace zarvo::rules::common
