/*
 * Turns a request's JSON into the text the engine evaluates, and checks the JSON that comes back.
 * For a run, routingScriptText checks the request's shape and limits, has sectionJSON write a
 * reduced copy of the configuration, and wraps the user's source in functions that receive this
 * copy and the options. checkedResult later takes the evaluated output, which has to carry exactly
 * the keys the wrapper writes, so the two must change together. Lookups through member treat a
 * missing member like null once isNull has looked at them. No state is kept between calls.
 */
#include "core-adapter/rulescript/script.h"

#include <algorithm>
#include <map>
#include <optional>

#include "core-adapter/protocol/line_protocol_json.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::rulescript {

namespace {

// The member of an object that encoding/json would decode into field:
// names matched without regard to case, the last one winning.
const value::Value* member(const value::Value& obj, std::string_view field) {
  const value::Value* found = nullptr;
  for (const auto& e : obj.AsMapping())
    if (e.key.IsString() && protocol::JSONKeyMatches(e.key.AsString(), field)) found = &e.value;
  return found;
}

bool isNull(const value::Value* v) { return !v || v->IsNull(); }

// Without the cast, bytes of 0x80 and above would be negative where char is signed and count as
// controls.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string json(const value::Value& v) {
  value::JSONWriteOptions o;
  o.sort_keys = true;
  return value::ToJSON(v, o).value_or("null");
}

// A list of objects, or null; anything else is a decoding failure.
bool objectsOrNull(const value::Value* v) {
  if (isNull(v)) return true;
  if (!v->IsSequence()) return false;
  return std::all_of(v->AsSequence().begin(), v->AsSequence().end(),
                     [](const value::Value& e) { return e.IsNull() || e.IsMapping(); });
}
bool stringsOrNull(const value::Value* v) {
  if (isNull(v)) return true;
  if (!v->IsSequence()) return false;
  return std::all_of(v->AsSequence().begin(), v->AsSequence().end(),
                     [](const value::Value& e) { return e.IsNull() || e.IsString(); });
}

// ^[a-zA-Z_][a-zA-Z0-9_]{0,63}$
bool optionName(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool word =
        c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!word) return false;
  }
  return true;
}

Error badRequest() { return Error("分流脚本或输入配置无效，脚本最多 128 Ki 个字符"); }

// The routing section as the script sees it, stored addresses hidden.
Result<std::string> sectionJSON(const value::Value& config) {
  const value::Value* groups = member(config, "proxy-groups");
  const value::Value* providers = member(config, "rule-providers");
  const value::Value* rules = member(config, "rules");
  const value::Value* proxies = member(config, "proxies");
  const value::Value* providerNames = member(config, "proxy-provider-names");
  if (!objectsOrNull(groups) || !stringsOrNull(rules) || !objectsOrNull(proxies) ||
      !stringsOrNull(providerNames))
    return Fail(badRequest());
  if (!isNull(providers) && !providers->IsMapping()) return Fail(badRequest());

  std::string out = "{\"proxy-groups\":";
  if (isNull(groups)) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const value::Value& g : groups->AsSequence()) {
      if (!first) out += ',';
      first = false;
      if (g.IsNull()) {
        out += "null";
        continue;
      }
      // The group is changed on a copy, as config is const; a url is replaced only where one
      // exists, so the script can still tell a group with an address from one without.
      value::Value copy = g;
      if (copy.AsMapping().Find("url")) copy.AsMapping().Set("url", value::Value(std::string(kStoredURL)));
      out += json(copy);
    }
    out += ']';
  }
  out += ",\"rule-providers\":";
  if (isNull(providers)) {
    out += "null";
  } else {
    // Collecting into a map orders the providers by name, and a name that occurs twice keeps its
    // last value, as member does for fields.
    std::map<std::string, std::string> sorted;
    for (const auto& e : providers->AsMapping()) {
      const value::Value& p = e.value;
      if (!p.IsNull() && !p.IsMapping()) return Fail(badRequest());
      std::string text = "null";
      if (p.IsMapping()) {
        value::Value copy = p;
        value::Mapping& m = copy.AsMapping();
        while (m.Erase("header")) {
        }
        while (m.Erase("headers")) {
        }
        if (m.Find("url")) m.Set("url", value::Value(std::string(kStoredURL)));
        if (m.Find("path")) m.Set("path", value::Value(std::string(kStoredPath)));
        text = json(copy);
      }
      sorted[e.key.AsString()] = std::move(text);
    }
    out += '{';
    bool first = true;
    for (const auto& [name, text] : sorted) {
      if (!first) out += ',';
      first = false;
      value::AppendQuoteJSON(out, name);
      out += ':';
      out += text;
    }
    out += '}';
  }
  out += ",\"rules\":";
  out += isNull(rules) ? std::string("null") : json(*rules);
  out += ",\"proxies\":";
  if (isNull(proxies)) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const value::Value& p : proxies->AsSequence()) {
      if (!first) out += ',';
      first = false;
      // Only the name and type of a proxy are passed on; a null entry still yields an object with
      // both empty, which keeps the positions of the list.
      std::string name, type;
      if (p.IsMapping()) {
        const value::Value* n = member(p, "name");
        const value::Value* t = member(p, "type");
        if ((!isNull(n) && !n->IsString()) || (!isNull(t) && !t->IsString())) return Fail(badRequest());
        if (!isNull(n)) name = n->AsString();
        if (!isNull(t)) type = t->AsString();
      }
      out += "{\"name\":";
      value::AppendQuoteJSON(out, name);
      out += ",\"type\":";
      value::AppendQuoteJSON(out, type);
      out += '}';
    }
    out += ']';
  }
  out += ",\"proxy-provider-names\":";
  out += isNull(providerNames) ? std::string("null") : json(*providerNames);
  out += '}';
  return out;
}

// The text as encoding/json reads it: an escaped lone surrogate stands for
// U+FFFD (the value model's reader refuses it).
std::string lonesReplaced(std::string_view in) {
  auto unit = [&](size_t at) -> int {
    if (at + 6 > in.size() || in[at] != '\\' || in[at + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const char c = in[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  out.reserve(in.size());
  bool inString = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (!inString) {
      inString = c == '"';
      out += c;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      continue;
    }
    const int u = unit(i);
    if (u >= 0xd800 && u <= 0xdbff) {
      const int low = unit(i + 6);
      if (low >= 0xdc00 && low <= 0xdfff) {
        out.append(in.substr(i, 12));
        i += 11;
      } else {
        out += "\\ufffd";
        i += 5;
      }
      continue;
    }
    if (u >= 0xdc00 && u <= 0xdfff) {
      out += "\\ufffd";
      i += 5;
      continue;
    }
    out += c;
    out += in[i + 1];
    ++i;
  }
  return out;
}

}  // namespace

size_t utf16Units(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xc0) == 0x80) continue;  // continuation byte
    // A lead byte of 0xf0 or more opens a four-byte character, which is a surrogate pair in
    // UTF-16: U+00E9 counts 1, U+1F600 counts 2.
    n += c >= 0xf0 ? 2 : 1;
  }
  return n;
}

bool safeName(std::string_view name) {
  if (text::TrimSpace(name).empty() || utf16Units(name) > kMaxNameUnits) return false;
  if (name.find(',') != std::string_view::npos || hasControl(name)) return false;
  return name != "__proto__" && name != "constructor" && name != "prototype";
}

Result<std::string> syntaxSource(std::string_view payload) {
  const Error bad("需要有效的 JavaScript 源码，最多 128 Ki 个字符");
  // An empty payload is read as {} and then fails for want of a source, with the same message as
  // broken JSON. A source that is present but empty passes, unlike in routingScriptText.
  auto doc = value::ParseJSON(payload.empty() ? std::string_view("{}") : payload);
  if (!doc || !(doc->IsMapping() || doc->IsNull())) return Fail(bad);
  const value::Value* source = doc->IsMapping() ? member(*doc, "source") : nullptr;
  if (isNull(source) || !source->IsString() || utf16Units(source->AsString()) > kMaxSourceUnits)
    return Fail(bad);
  return source->AsString();
}

Result<std::string> routingScriptText(std::string_view payload) {
  auto doc = value::ParseJSON(payload.empty() ? std::string_view("{}") : payload);
  if (!doc || !(doc->IsMapping() || doc->IsNull()) || doc->IsNull()) return Fail(badRequest());
  const value::Value* source = member(*doc, "source");
  const value::Value* options = member(*doc, "options");
  const value::Value* config = member(*doc, "config");
  if (!isNull(source) && !source->IsString()) return Fail(badRequest());
  if (!isNull(options) && !options->IsMapping()) return Fail(badRequest());
  if (isNull(config) || !config->IsMapping()) return Fail(badRequest());
  if (!isNull(options)) {
    for (const auto& e : options->AsMapping())
      if (!e.value.IsNull() && !e.value.IsBool()) return Fail(badRequest());
  }
  const std::string text = isNull(source) ? std::string() : source->AsString();
  if (text::TrimSpace(text).empty() || utf16Units(text) > kMaxSourceUnits) return Fail(badRequest());
  if (isNull(options) || options->AsMapping().size() > kMaxOptions)
    return Fail(Error("分流脚本需要有效的布尔选项"));

  std::map<std::string, bool> opts;
  for (const auto& e : options->AsMapping()) {
    const std::string& name = e.key.AsString();
    // optionName alone would let __proto__, constructor and prototype through; safeName stops
    // them.
    if (e.value.IsNull() || !optionName(name) || !safeName(name))
      return Fail(Error("分流脚本选项名称或类型无效"));
    opts[name] = e.value.AsBool();
  }
  auto section = sectionJSON(*config);
  if (!section) return Fail(std::move(section.error()));
  std::string optionsJSON = "{";
  for (const auto& [name, on] : opts) {
    if (optionsJSON.size() > 1) optionsJSON += ',';
    value::AppendQuoteJSON(optionsJSON, name);
    optionsJSON += on ? ":true" : ":false";
  }
  optionsJSON += '}';

  std::string out;
  out.reserve(text.size() + section->size() * 2 + 1024);
  out += "(function (config, options, stringify) {\n";
  // The source sits in a function of its own, so its declarations, main among them, stay local to
  // it and don't clash with the names of the outer wrapper.
  out += "const zarvoRoutingResult = (function (config, options) {\n";
  out += text;
  // The newline ends a // comment on the source's last line, which would otherwise swallow the
  // check; the semicolon closes a statement left open there.
  out +=
      "\n;if (typeof main !== \"function\") { throw new TypeError(\"脚本需要定义 main(config, options)\"); "
      "}\n";
  out += "return main(config, options);\n";
  out += "})(config, options);\n";
  // main may change config in place and return nothing: both functions hold the same object, so
  // the outer config shows the changes.
  out += "const zarvoRoutingOut = zarvoRoutingResult === undefined ? config : zarvoRoutingResult;\n";
  // typeof null is "object", hence the separate test; a then function marks a promise, whose value
  // would not be there yet when stringify runs.
  out += "if (zarvoRoutingOut === null || typeof zarvoRoutingOut !== \"object\" ||\n";
  out +=
      "    typeof zarvoRoutingOut.then === \"function\") { throw new TypeError(\"脚本需要同步返回配置\"); "
      "}\n";
  out += "return stringify({groups: zarvoRoutingOut.groups ?? zarvoRoutingOut[\"proxy-groups\"],\n";
  out += "  providers: zarvoRoutingOut.providers ?? zarvoRoutingOut[\"rule-providers\"],\n";
  out += "  rules: zarvoRoutingOut.rules});\n";
  out += "})(JSON.parse(";
  // Passed as a quoted string through JSON.parse, since an object literal would take a "__proto__"
  // key as the prototype instead of as an ordinary member.
  value::AppendQuoteJSON(out, *section, false);
  out += "), JSON.parse(";
  value::AppendQuoteJSON(out, optionsJSON, false);
  out += "), JSON.stringify);\n";
  return out;
}

// Checks shape first, then counts, then names and rules, and the exact top-level keys last; the
// message comes from the first stage that fails. Parsing uses the text with lone surrogates
// replaced, but the original output is what goes out.
Result<std::string> checkedResult(std::string_view output) {
  const Error invalid("脚本需返回有效的 proxy-groups、rule-providers 和 rules");
  auto doc = value::ParseJSON(lonesReplaced(output));
  if (!doc || !doc->IsMapping()) return Fail(invalid);
  const value::Value* groups = member(*doc, "groups");
  const value::Value* providers = member(*doc, "providers");
  const value::Value* rules = member(*doc, "rules");
  if (isNull(groups) || isNull(providers) || isNull(rules) || !groups->IsSequence() ||
      !providers->IsMapping() || !rules->IsSequence())
    return Fail(invalid);
  for (const auto& g : groups->AsSequence()) {
    if (!g.IsNull() && !g.IsMapping()) return Fail(invalid);
    if (g.IsMapping()) {
      const value::Value* n = member(g, "name");
      if (!isNull(n) && !n->IsString()) return Fail(invalid);
    }
  }
  for (const auto& r : rules->AsSequence())
    if (!r.IsNull() && !r.IsString()) return Fail(invalid);
  if (groups->AsSequence().size() > kMaxGroups || providers->AsMapping().size() > kMaxProviders ||
      rules->AsSequence().size() > kMaxRules)
    return Fail(invalid);
  // Null elements passed the shape loop; they end here, as each group needs a name. That loop also
  // made sure that a name is a string.
  for (const auto& g : groups->AsSequence()) {
    const value::Value* n = g.IsMapping() ? member(g, "name") : nullptr;
    if (isNull(n) || !safeName(n->AsString())) return Fail(Error("脚本返回的策略组名称无效"));
  }
  for (const auto& e : providers->AsMapping())
    if (!safeName(e.key.AsString()) || !e.value.IsMapping()) return Fail(Error("脚本返回的规则集无效"));
  for (const auto& r : rules->AsSequence())
    if (r.IsNull() || utf16Units(r.AsString()) > kMaxRuleUnits || hasControl(r.AsString()))
      return Fail(Error("脚本返回的规则过长或包含控制字符"));
  // member would take "Groups" for groups, so the keys are compared exactly here. With n at 3 and
  // all three flags set, each key occurs once and nothing else is present.
  const auto& top = doc->AsMapping();
  size_t n = 0;
  bool g = false, p = false, r = false;
  for (const auto& e : top) {
    ++n;
    const std::string& k = e.key.AsString();
    g |= k == "groups";
    p |= k == "providers";
    r |= k == "rules";
  }
  if (n != 3 || !g || !p || !r) return Fail(Error("脚本返回了分流之外的字段"));
  return std::string(output);
}

std::string exceptionText(std::string_view text) {
  // The cut can split a character: 319 ASCII bytes followed by a two-byte one leave a stray lead
  // byte, which becomes the three-byte U+FFFD, so the result runs to 322 bytes.
  std::string_view cut = text.substr(0, std::min(text.size(), kMaxExceptionBytes));
  return text::ToValidUTF8(cut, "\xEF\xBF\xBD");
}

}  // namespace zarvo::coreadapter::rulescript
