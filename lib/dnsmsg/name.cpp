/*
 * Converts domain names between their escaped text and raw labels, and checks them on the way.
 * SplitLabels is the core: it decodes escapes and enforces the length limits, and IsDomainName,
 * EqualNames and SprintName build on it. It accepts only names ending in an unescaped dot, so
 * those callers add the dot first. EscapeLabel is the way back from a raw label to text.
 */
#include "lib/dnsmsg/name.h"

#include "lib/dnsmsg/errors.h"

namespace zarvo::dnsmsg {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool LabelSpecial(uint8_t b) {
  switch (b) {
    case '.':
    case ' ':
    case '\'':
    case '@':
    case ';':
    case '(':
    case ')':
    case '"':
    case '\\':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsFqdn(std::string_view s) {
  if (s.empty() || s.back() != '.') return false;
  s.remove_suffix(1);
  // The dot is escaped when an odd number of backslashes stands before it.
  size_t slashes = 0;
  while (slashes < s.size() && s[s.size() - 1 - slashes] == '\\') ++slashes;
  // For a\. the count is 1 and the dot belongs to the label; for a\\. it is 2, the backslashes
  // pair up and the dot ends the name.
  return slashes % 2 == 0;
}

std::string Fqdn(std::string_view s) {
  std::string out(s);
  if (!IsFqdn(s)) out.push_back('.');
  return out;
}

std::string CanonicalName(std::string_view s) {
  std::string out = Fqdn(s);
  // Escapes are lower-cased as text and not decoded, so \065 and a stay different here. EqualNames
  // treats them as equal.
  for (char& c : out) c = Lower(c);
  return out;
}

Result<std::vector<std::string>> SplitLabels(std::string_view name) {
  if (!IsFqdn(name)) return Fail(ErrFqdn());
  std::vector<std::string> labels;
  if (name == ".") return labels;
  std::string label;
  size_t wire = 1;  // the root label's zero byte
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return Fail(ErrEscape());
      if (IsDigit(name[i + 1])) {
        if (i + 3 >= name.size() || !IsDigit(name[i + 2]) || !IsDigit(name[i + 3])) return Fail(ErrEscape());
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return Fail(ErrEscape());
        // The decoded byte goes straight into the label, so \046 adds a dot without ending the
        // label.
        label.push_back(static_cast<char>(v));
        i += 3;
      } else {
        label.push_back(name[i + 1]);
        i += 1;
      }
      if (label.size() > kMaxLabelLen) return Fail(ErrLabelLen());
      continue;
    }
    if (c == '.') {
      if (label.empty()) return Fail(ErrEmptyLabel());
      // Each label costs its length byte plus its octets. Labels of 63, 63, 63 and 61 give 1 + 3 *
      // 64 + 62 = 255, exactly the limit.
      wire += 1 + label.size();
      if (wire > kMaxNameWireLen) return Fail(ErrLongDomain());
      labels.push_back(std::move(label));
      label.clear();
      continue;
    }
    label.push_back(c);
    if (label.size() > kMaxLabelLen) return Fail(ErrLabelLen());
  }
  // IsFqdn guaranteed the name ends with an unescaped dot, so label is empty.
  return labels;
}

std::string EscapeLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char ch : label) {
    auto b = static_cast<uint8_t>(ch);
    if (LabelSpecial(b)) {
      out.push_back('\\');
      out.push_back(ch);
    } else if (b < ' ' || b > '~') {
      out.push_back('\\');
      // Always three digits, as SplitLabels requires: byte 9 becomes \009.
      out.push_back(static_cast<char>('0' + b / 100));
      out.push_back(static_cast<char>('0' + b / 10 % 10));
      out.push_back(static_cast<char>('0' + b % 10));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string SprintName(std::string_view name) {
  bool fqdn = IsFqdn(name);
  auto labels = SplitLabels(fqdn ? std::string(name) : std::string(name) + ".");
  // A name that does not parse is printed as it came.
  if (!labels) return std::string(name);
  if (labels->empty()) return fqdn ? "." : "";
  std::string out;
  for (const std::string& l : *labels) {
    out += EscapeLabel(l);
    out.push_back('.');
  }
  if (!fqdn) out.pop_back();
  return out;
}

std::optional<int> IsDomainName(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto labels = SplitLabels(Fqdn(s));
  if (!labels) return std::nullopt;
  // The root gives 0, which callers must keep apart from the empty optional of an invalid name.
  return static_cast<int>(labels->size());
}

bool EqualNames(std::string_view a, std::string_view b) {
  auto la = SplitLabels(Fqdn(a));
  auto lb = SplitLabels(Fqdn(b));
  // If either name is malformed, both are compared as lower-cased text instead.
  if (!la || !lb) return CanonicalName(a) == CanonicalName(b);
  if (la->size() != lb->size()) return false;
  for (size_t i = 0; i < la->size(); ++i) {
    const std::string& x = (*la)[i];
    const std::string& y = (*lb)[i];
    if (x.size() != y.size()) return false;
    for (size_t j = 0; j < x.size(); ++j)
      if (Lower(x[j]) != Lower(y[j])) return false;
  }
  return true;
}

}  // namespace zarvo::dnsmsg
