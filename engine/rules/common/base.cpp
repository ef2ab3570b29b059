/*
 * Splits a rule line at its commas into type, payload, target and parameters, and turns parameters
 * into flags. The fields are first trimmed views into the caller's line; the type then decides
 * which field goes where, and the result gets its own copies. ParseParams() can then be run on the
 * params it returns.
 */
#include "engine/rules/common/base.h"

#include <algorithm>
#include <array>

#include "engine/common/text/unicode.h"

namespace zarvo::rules::common {

const Error& ErrPayload() {
  // Built on the first call and kept, so the reference stays valid.
  static const Error e("payloadRule error");
  return e;
}

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string Join(std::span<const std::string_view> fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += fields[i];
  }
  return out;
}

// Compares exactly, so the type must already be upper-case.
bool KeepsCommas(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kinds = {
      "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
  return std::find(kinds.begin(), kinds.end(), type) != kinds.end();
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool need_target) {
  std::vector<std::string_view> fields;
  fields.reserve(1 + static_cast<size_t>(std::count(line.begin(), line.end(), ',')));
  for (size_t start = 0;;) {
    size_t comma = line.find(',', start);
    fields.push_back(TrimBlanks(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  RulePayload out;
  out.type = text::ToUpper(fields[0]);
  if (fields.size() == 1) return out;
  std::span<const std::string_view> rest(fields.begin() + 1, fields.end());

  // "AND,((DOMAIN,a),(NETWORK,udp)),DIRECT" with a target wanted gives the payload
  // "((DOMAIN,a),(NETWORK,udp))" and the target DIRECT. A single field after the type becomes the
  // target and leaves the payload empty.
  if (KeepsCommas(out.type)) {
    if (need_target) {
      out.target = std::string(rest.back());
      out.payload = Join(rest.first(rest.size() - 1));
    } else {
      out.payload = Join(rest);
    }
    return out;
  }
  if (out.type == "MATCH") {
    out.target = std::string(rest[0]);
    return out;
  }
  out.payload = std::string(rest[0]);
  if (rest.size() == 1) return out;
  // "DOMAIN,a.lan,DIRECT,src" gives the target DIRECT and the parameter src; without a wanted
  // target both become parameters.
  if (need_target) {
    out.target = std::string(rest[1]);
    out.params.assign(rest.begin() + 2, rest.end());
  } else {
    out.params.assign(rest.begin() + 1, rest.end());
  }
  return out;
}

Params ParseParams(std::span<const std::string> params) {
  Params p;
  for (const auto& s : params) {
    if (s == "src") p.is_src = true;
    if (s == "no-resolve") p.no_resolve = true;
  }
  p.no_resolve = p.no_resolve || p.is_src;
  return p;
}

}  // namespace zarvo::rules::common
