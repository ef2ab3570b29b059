#include "engine/common/text/format.h"
#include "engine/common/utils/utils.h"
#include "engine/common/value/value.h"

namespace zarvo::utils {

Result<std::vector<std::string>> ToStringSlice(const value::Value& v) {
  if (v.IsString()) return std::vector<std::string>{v.AsString()};
  if (!v.IsSequence()) return Fail(Error("value format error, must be string or array"));
  std::vector<std::string> out;
  out.reserve(v.AsSequence().size());
  for (const auto& e : v.AsSequence()) {
    out.push_back(e.IsString() ? e.AsString() : text::Sprintf("%v", e));
  }
  return out;
}

}  // namespace zarvo::utils
