#include "engine/common/structure/structure.h"

#include <algorithm>
#include <deque>

#include "engine/common/text/encoding.h"
#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"

namespace zarvo::structure {

const KeyRewriterFn& DashKeyRewriter() {
  static const KeyRewriterFn rewriter = [](std::string_view key) {
    std::string out(key);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
  };
  return rewriter;
}

namespace detail {
namespace {

// The value of `name` in a struct tag (`a:"x" b:"y,omitempty"`), read the
// way struct tags are: space-separated name:"quoted value" pairs.
std::optional<std::string> LookupTag(std::string_view tag, std::string_view name) {
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && tag[i] > ' ' && tag[i] != ':' && tag[i] != '"' && tag[i] != 0x7f) ++i;
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string_view key = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    std::string_view quoted = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);
    if (key == name) {
      auto v = text::Unquote(quoted);
      if (!v) break;
      return *v;
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(',');
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::string NumberText(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::kInt:
      return text::FormatInt(v.AsInt());
    case value::Kind::kUint:
      return text::FormatUint(v.AsUint());
    case value::Kind::kFloat:
      return text::FormatFloat(v.AsFloat(), 'g', -1, 64);
    default:
      return KeyText(v);
  }
}

}  // namespace

std::string_view InputKind(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::kNull:
      return "invalid";
    case value::Kind::kBool:
      return "bool";
    case value::Kind::kInt:
      return "int";
    case value::Kind::kUint:
      return "uint64";
    case value::Kind::kFloat:
      return "float64";
    case value::Kind::kString:
      return "string";
    case value::Kind::kSequence:
      return "slice";
    case value::Kind::kMapping:
      return "map";
  }
  return "invalid";
}

std::string KeyText(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::kString:
      return v.AsString();
    case value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case value::Kind::kInt:
    case value::Kind::kUint:
    case value::Kind::kFloat:
      return NumberText(v);
    case value::Kind::kNull:
      return "<nil>";
    default:
      // GCC 12 false positive (GCC bug 105329): a string built as
      // `"literal" + std::string` is reported as an overlapping memcpy of 2^63 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      return "<" + std::string(InputKind(v)) + ">";
#pragma GCC diagnostic pop
  }
}

Error ExpectedType(std::string_view name, const std::string& target, const value::Value& in) {
  return Error(
      fmt::format("'{}' expected type '{}', got unconvertible type '{}'", name, target, InputKind(in)));
}
Error CannotParseInt(std::string_view name, const Error& cause) {
  return Error::Wrapping(fmt::format("cannot parse '{}' as int: {}", name, cause.Text()), {cause});
}
Error OutOfRange(std::string_view name, const value::Value& in, const std::string& target) {
  return Error(fmt::format("'{}' value {} out of range for type '{}'", name, NumberText(in), target));
}
Error NotNullable(std::string_view name) { return Error(fmt::format("'{}' can not be null", name)); }
Error NotSlice(std::string_view name) { return Error(fmt::format("'{}' is not a slice", name)); }
Error ExpectedMap(std::string_view name, const value::Value& in) {
  return Error(fmt::format("'{}' expected a map, got '{}'", name, InputKind(in)));
}
Error Base64Failure(std::string_view name, const Error& cause) {
  return Errorf("try decode '{}' by base64 error: {}", name, cause);
}
Error NotSupported(const std::string& kind) { return Error(fmt::format("type {} not support", kind)); }
Error CannotParseAs(std::string_view name, const std::string& type, const Error& cause) {
  return Error::Wrapping(fmt::format("cannot parse '{}' as {}: {}", name, type, cause.Text()), {cause});
}

Error JoinComma(std::vector<Error> errs) {
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += ',';
    text += errs[i].Text();
  }
  return Error::Wrapping(std::move(text), std::move(errs));
}

Result<int64_t> ParseIntText(std::string_view s, int bits) { return text::ParseInt(s, 0, bits); }
Result<uint64_t> ParseUintText(std::string_view s, int bits) { return text::ParseUint(s, 0, bits); }
Result<double> ParseFloatText(std::string_view s, int bits) { return text::ParseFloat(s, bits); }
Result<std::string> Base64Std(std::string_view s) { return text::StdEncoding.DecodeString(s); }
std::string FloatText(double f) { return text::FormatFloat(f, 'E', -1, 64); }

}  // namespace detail

Result<std::string> Decoder::DecodeString(const std::string& name, const value::Value& in) const {
  switch (in.kind()) {
    case value::Kind::kString:
      return in.AsString();
    case value::Kind::kInt:
      if (opt_->WeakTyping || opt_->YamlScalars) return text::FormatInt(in.AsInt());
      break;
    case value::Kind::kUint:
      if (opt_->WeakTyping || opt_->YamlScalars) return text::FormatUint(in.AsUint());
      break;
    case value::Kind::kFloat:
      if (opt_->WeakTyping) return detail::FloatText(in.AsFloat());
      if (opt_->YamlScalars) return text::FormatFloat(in.AsFloat(), 'g', -1, 64);
      break;
    case value::Kind::kBool:
      if (opt_->YamlScalars) return std::string(in.AsBool() ? "true" : "false");
      break;
    default:
      break;
  }
  return Fail(detail::ExpectedType(name, "string", in));
}

Result<bool> Decoder::DecodeBool(const std::string& name, const value::Value& in) const {
  switch (in.kind()) {
    case value::Kind::kBool:
      return in.AsBool();
    case value::Kind::kInt:
    case value::Kind::kUint:
      if (opt_->WeakTyping) return in.AsUint() != 0;
      break;
    default:
      break;  // text is never a boolean, with or without weak typing
  }
  return Fail(detail::ExpectedType(name, "bool", in));
}

std::optional<Error> Decoder::DecodeStructFromMap(const std::string& name, const value::Mapping& in,
                                                  const RecordInfo& info, void* record) const {
  const auto& entries = in.entries();
  std::vector<bool> used(entries.size(), false);
  std::vector<Error> errs;

  struct Target {
    const FieldDesc* f;
    void* record;
  };
  std::vector<Target> fields;
  std::optional<Target> remain;

  // Gather the fields breadth first: squashed member records join the end.
  std::deque<std::pair<const RecordInfo*, void*>> queue{{&info, record}};
  while (!queue.empty()) {
    auto [ri, rec] = queue.front();
    queue.pop_front();
    for (const FieldDesc& f : ri->fields) {
      void* sub = f.record_ptr(rec);
      bool squash = f.embedded && sub != nullptr;
      bool is_remain = false;
      std::string tag = detail::LookupTag(f.tag, opt_->Tag).value_or("");
      auto parts = detail::SplitComma(tag);
      for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "squash") {
          squash = true;
          break;
        }
        if (parts[i] == "remain") {
          is_remain = true;
          break;
        }
      }
      if (squash) {
        if (sub == nullptr)
          errs.push_back(Error(fmt::format("{}: unsupported type for squash: {}", f.name, f.kind())));
        else
          queue.emplace_back(f.record_info(), sub);
        continue;
      }
      if (is_remain)
        remain = Target{&f, rec};
      else
        fields.push_back(Target{&f, rec});
    }
  }

  std::vector<std::string> unset;
  for (const Target& t : fields) {
    std::string tag = detail::LookupTag(t.f->tag, opt_->Tag).value_or("");
    auto parts = detail::SplitComma(tag);
    if (parts[0] == "-") continue;
    bool optional = false;
    for (size_t i = 1; i < parts.size(); ++i)
      if (parts[i] == "omitempty") optional = true;
    std::string key(parts[0].empty() ? t.f->name : parts[0]);

    size_t idx = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].key.IsString() && entries[i].key.AsString() == key) {
        idx = i;
        break;
      }
    }
    if (idx == entries.size()) {
      std::string rkey = opt_->KeyRewriter ? opt_->KeyRewriter(key) : key;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].key.IsString()) continue;
        const std::string& k = entries[i].key.AsString();
        if (text::EqualFold(opt_->KeyRewriter ? opt_->KeyRewriter(k) : k, rkey)) {
          idx = i;
          break;
        }
      }
      if (idx == entries.size()) {
        if (!optional) unset.push_back(rkey);
        continue;
      }
      key = std::move(rkey);
    }
    used[idx] = true;
    if (!t.f->exported) continue;
    std::string field_name = name.empty() ? key : name + "." + key;
    if (auto err = t.f->decode(*this, field_name, entries[idx].value, t.record)) errs.push_back(*err);
  }

  if (remain) {
    value::Mapping rest;
    for (size_t i = 0; i < entries.size(); ++i)
      if (!used[i]) rest.entries().push_back(entries[i]);
    if (!rest.empty()) {
      if (auto err = remain->f->decode(*this, name, value::Value(std::move(rest)), remain->record))
        errs.push_back(*err);
    }
  }

  if (!unset.empty()) {
    std::sort(unset.begin(), unset.end());
    std::optional<Error> own = info.unset ? info.unset(record, unset) : std::nullopt;
    if (own) {
      errs.push_back(std::move(*own));
    } else {
      std::string keys;
      for (size_t i = 0; i < unset.size(); ++i) {
        if (i > 0) keys += ", ";
        keys += unset[i];
      }
      errs.push_back(Error(fmt::format("'{}' has unset fields: {}", name, keys)));
    }
  }
  if (!errs.empty()) return detail::JoinComma(std::move(errs));
  return std::nullopt;
}

}  // namespace zarvo::structure
