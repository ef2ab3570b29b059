/*
 * Converts the core settings between a CoreSettings record, its JSON object and the settings file,
 * and checks them on the way in. Loading decodes the file over the defaults, fills gaps, cleans
 * the free-form mappings and validates the result. Saving splits the record: authentication
 * entries go to protected storage paired with the settings text they belong to, and the rest goes
 * to the file. That pairing fixes the write order, protected storage first and settings file
 * second. Nothing is kept in memory between calls; the data folder is the shared state.
 */
#include "core-adapter/settings/settings.h"

#include "core-adapter/release/version.h"

namespace zarvo::coreadapter::settings {

// The interval is written as 72.0 because numbers in the free-form mappings are floating-point; an
// integer here would differ in kind from the same value read back from the file. finishLoaded
// walks this mapping to fill gaps, so an entry added here also reaches records loaded from
// existing files.
value::Mapping defaultCoreOverrides() {
  value::Mapping m;
  m.Set("etag-support", value::Value(false));
  m.Set("geodata-loader", value::Value("memconservative"));
  m.Set("geo-auto-update", value::Value(true));
  m.Set("geo-update-interval", value::Value(72.0));
  return m;
}

// IPv6, FindProcessMode, DNS and Tun stay unset and are written as null. Overrides must be set
// here: loadSettings dereferences it without a check when the settings file is missing.
CoreSettings defaultSettings() {
  CoreSettings s;
  s.SubscriptionUserAgent = release::DefaultUserAgent();
  s.TestURL = std::string(kDefaultTestURL);
  s.TestTimeout = 5000;
  s.LogLevel = "warning";
  s.TCPConcurrent = true;
  s.UnifiedDelay = true;
  s.Overrides = defaultCoreOverrides();
  return s;
}

// The match is exact, so "Warning" gives -1. validateSettings uses the negative result to refuse a
// level, which makes this list the set of accepted names as well.
int logLevelNumber(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "info") return 1;
  if (level == "warning") return 2;
  if (level == "error") return 3;
  if (level == "silent") return 4;
  return -1;
}

}  // namespace zarvo::coreadapter::settings

// ---------------------------------------------------------------------------

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core-adapter/settings/dns_settings.h"
#include "core-adapter/settings/overrides.h"
#include "core-adapter/settings/protected_storage.h"
#include "core-adapter/settings/settings_values.h"
#include "core-adapter/settings/tun_settings.h"
#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"
#include "engine/common/value/json.h"
#include "platform/fileio.h"

namespace zarvo::coreadapter::settings {

namespace {

Error invalidSettings(std::string message) {
  return protocol::NewAPIError("INVALID_SETTINGS", std::move(message), false);
}

// The cast to unsigned char is required: std::tolower is undefined for negative values other than
// EOF, which a plain char can hold for bytes from 0x80 up.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The default branch covers the integer, unsigned and floating-point kinds, which share one JSON
// name.
std::string_view jsonKind(const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::kNull:
      return "null";
    case value::Kind::kBool:
      return "bool";
    case value::Kind::kString:
      return "string";
    case value::Kind::kSequence:
      return "array";
    case value::Kind::kMapping:
      return "object";
    default:
      return "number";
  }
}

// A string given for testTimeout reads "json: cannot unmarshal string into Go struct field
// CoreSettings.testTimeout of type int64". setSettings and decodeCompleteSettings append this text
// to their own messages.
Error typeError(const value::Value& v, std::string_view field, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(jsonKind(v)) + " into Go struct field " + std::string(field) +
               " of type " + std::string(type));
}

// Numbers of the free-form mappings are floating-point, as a JSON reader
// gives them to an untyped value.
void intsToFloats(value::Value& v) {
  // Recurses through sequences and mapping values and leaves keys alone. Whole numbers beyond 2^53
  // may be rounded by the conversion to double.
  if (v.kind() == value::Kind::kInt) {
    v = value::Value(static_cast<double>(v.AsInt()));
  } else if (v.kind() == value::Kind::kUint) {
    v = value::Value(static_cast<double>(v.AsUint()));
  } else if (v.IsSequence()) {
    for (auto& e : v.AsSequence()) intsToFloats(e);
  } else if (v.IsMapping()) {
    for (auto& e : v.AsMapping()) intsToFloats(e.value);
  }
}

Result<void> decodeInt(const value::Value& v, std::string_view field, int64_t& out) {
  // Returning success without touching out is what makes null keep the value already in the
  // record, such as a default.
  if (v.IsNull()) return {};
  // Only the signed integer kind passes; a value parsed as floating-point is refused even when it
  // is whole.
  if (v.kind() != value::Kind::kInt) return Fail(typeError(v, field, "int64"));
  out = v.AsInt();
  return {};
}
Result<void> decodeText(const value::Value& v, std::string_view field, std::string& out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail(typeError(v, field, "string"));
  out = v.AsString();
  return {};
}
Result<void> decodeBool(const value::Value& v, std::string_view field, bool& out) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return Fail(typeError(v, field, "bool"));
  out = v.AsBool();
  return {};
}
// Null is handled before decode runs, because the plain decoders would treat it as "leave alone"
// instead of "clear". Decoding goes into a local first, so a type error leaves out as it was.
template <class T, class F>
Result<void> decodeOptional(const value::Value& v, std::optional<T>& out, F decode) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  T t{};
  if (auto r = decode(v, t); !r) return r;
  out = std::move(t);
  return {};
}
Result<void> decodeMapping(const value::Value& v, std::string_view field, std::optional<value::Mapping>& out) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  if (!v.IsMapping()) return Fail(typeError(v, field, "map[string]interface {}"));
  // The conversion works on a copy because the parsed object is still needed: loadSettings hands
  // it to moveClearEntries, which writes it back with its numbers as they were read.
  value::Value copy = v;
  intsToFloats(copy);
  out = std::move(copy.AsMapping());
  return {};
}

// Ports not named in the object keep their current value, and so do ports given as null. When two
// keys differ only in case, the later one wins. Range and conflicts are left to validatePorts.
Result<void> decodePorts(const value::Value& v, PortSettings& p) {
  if (v.IsNull()) return {};
  if (!v.IsMapping()) return Fail(typeError(v, "CoreSettings.ports", "coreadapter.PortSettings"));
  for (const auto& e : v.AsMapping()) {
    if (!e.key.IsString()) continue;
    std::string_view k = e.key.AsString();
    int64_t* slot = asciiEqualFold(k, "mixed")    ? &p.Mixed
                    : asciiEqualFold(k, "http")   ? &p.HTTP
                    : asciiEqualFold(k, "socks")  ? &p.Socks
                    : asciiEqualFold(k, "redir")  ? &p.Redir
                    : asciiEqualFold(k, "tproxy") ? &p.TProxy
                                                  : nullptr;
    if (!slot) continue;
    if (auto r = decodeInt(e.value, "CoreSettings.ports." + std::string(k), *slot); !r) return r;
  }
  return {};
}

// Go's rules of reading a JSON object into the record: keys matched without
// regard to case, unknown keys ignored, null leaves plain fields alone and
// clears optional ones.
Result<void> decodeOver(CoreSettings& s, const value::Value& obj) {
  if (!obj.IsMapping()) return Fail(typeError(obj, "CoreSettings", "coreadapter.CoreSettings"));
  // The depth check comes before the loop because intsToFloats and the key sorting later descend
  // into these mappings; it bounds that descent.
  if (deeperThan(obj, kMaxSettingsDepth)) return Fail(Error("json: exceeded max depth"));
  // Fields are written as they are met, so a failure part way leaves s partly changed. Callers
  // must drop the record when this returns an error, as those in this code do.
  for (const auto& e : obj.AsMapping()) {
    if (!e.key.IsString()) continue;
    std::string_view k = e.key.AsString();
    const value::Value& v = e.value;
    // Starts as success, so a key that matches no branch passes the check at the end of the loop
    // body and is ignored.
    Result<void> r;
    auto is = [&](std::string_view name) { return asciiEqualFold(k, name); };
    if (is("ports")) {
      r = decodePorts(v, s.Ports);
    } else if (is("_portsConfigured")) {
      r = decodeBool(v, "CoreSettings._portsConfigured", s.PortsConfigured);
    } else if (is("subscriptionUserAgent")) {
      r = decodeText(v, "CoreSettings.subscriptionUserAgent", s.SubscriptionUserAgent);
    } else if (is("testUrl")) {
      r = decodeText(v, "CoreSettings.testUrl", s.TestURL);
    } else if (is("testTimeout")) {
      r = decodeInt(v, "CoreSettings.testTimeout", s.TestTimeout);
    } else if (is("logLevel")) {
      r = decodeText(v, "CoreSettings.logLevel", s.LogLevel);
    } else if (is("ipv6") || is("tcpConcurrent") || is("unifiedDelay")) {
      // The three switches share one branch. The field name in an error repeats the key as the
      // input spelled it, while the slot is chosen without regard to case.
      std::optional<bool>& slot = is("ipv6") ? s.IPv6 : is("tcpConcurrent") ? s.TCPConcurrent : s.UnifiedDelay;
      std::string field = "CoreSettings." + std::string(k);
      r = decodeOptional(v, slot, [&](const value::Value& x, bool& out) { return decodeBool(x, field, out); });
    } else if (is("findProcessMode")) {
      r = decodeOptional(v, s.FindProcessMode, [](const value::Value& x, std::string& out) {
        return decodeText(x, "CoreSettings.findProcessMode", out);
      });
    } else if (is("dns")) {
      r = decodeMapping(v, "CoreSettings.dns", s.DNS);
    } else if (is("overrides")) {
      r = decodeMapping(v, "CoreSettings.overrides", s.Overrides);
    } else if (is("tun")) {
      r = decodeMapping(v, "CoreSettings.tun", s.Tun);
    }
    if (!r) return r;
  }
  return {};
}

value::Value optionalValue(const std::optional<bool>& b) { return b ? value::Value(*b) : value::Value(); }

// Sorts a copy, so the record keeps its own key order while the written text does not depend on
// the order in which keys were set.
value::Value sortedMapping(const std::optional<value::Mapping>& m) {
  if (!m) return value::Value();
  value::Value v(*m);
  sortMappingKeys(v);
  return v;
}

// The record as a JSON object in field order.
value::Mapping settingsObject(const CoreSettings& s) {
  // The keys set here are also the ones setSettings accepts in a patch: it looks each patched key
  // up in this object and refuses those it cannot find. That is why unset options are written as
  // null and not left out. A new field needs an entry here as well as a branch in decodeOver.
  value::Mapping ports;
  ports.Set("mixed", value::Value(s.Ports.Mixed));
  ports.Set("http", value::Value(s.Ports.HTTP));
  ports.Set("socks", value::Value(s.Ports.Socks));
  ports.Set("redir", value::Value(s.Ports.Redir));
  ports.Set("tproxy", value::Value(s.Ports.TProxy));
  value::Mapping m;
  m.Set("ports", value::Value(std::move(ports)));
  if (s.PortsConfigured) m.Set("_portsConfigured", value::Value(true));
  m.Set("subscriptionUserAgent", value::Value(s.SubscriptionUserAgent));
  m.Set("testUrl", value::Value(s.TestURL));
  m.Set("testTimeout", value::Value(s.TestTimeout));
  m.Set("logLevel", value::Value(s.LogLevel));
  m.Set("ipv6", optionalValue(s.IPv6));
  m.Set("tcpConcurrent", optionalValue(s.TCPConcurrent));
  m.Set("unifiedDelay", optionalValue(s.UnifiedDelay));
  m.Set("findProcessMode", s.FindProcessMode ? value::Value(*s.FindProcessMode) : value::Value());
  m.Set("dns", sortedMapping(s.DNS));
  m.Set("overrides", sortedMapping(s.Overrides));
  m.Set("tun", sortedMapping(s.Tun));
  return m;
}

// Success with exists false means there is no file, and the text is empty. An empty file also
// gives an empty text but sets exists, so loadSettings passes it to the JSON parser and does not
// fall back to the defaults.
Result<std::string> readSettingsFile(const std::string& dataDir, bool& exists) {
  namespace fs = std::filesystem;
  fs::path path = fs::path(dataDir) / kSettingsFile;
  std::error_code ec;
  auto st = fs::status(path, ec);
  exists = false;
  // Tested before ec, since status may set ec for a missing path too. In the other order a first
  // start without a settings file could fail with STORAGE_ERROR. A missing parent folder counts as
  // not found as well.
  if (st.type() == fs::file_type::not_found) return std::string();
  auto failure = [](std::string text) {
    return Fail(protocol::NewAPIError("STORAGE_ERROR", "读取核心设置失败：" + std::move(text), true));
  };
  if (ec) return failure(ec.message());
  // On some platforms a directory opens as a stream and fails only when read, so it is refused by
  // type.
  if (st.type() == fs::file_type::directory) return failure("read " + path.string() + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure("open " + path.string() + ": permission denied or unreadable");
  std::ostringstream buf;
  // Copying an empty file sets failbit on buf and not on in, so the check below still lets it
  // through as an empty text.
  buf << in.rdbuf();
  if (in.bad()) return failure("read " + path.string() + " failed");
  exists = true;
  return buf.str();
}

// Steps 4 to 8 of the load, over a record decoded from the file.
Result<void> finishLoaded(CoreSettings& s) {
  // Expects a record already decoded over the defaults. The defaults cannot cover everything: a
  // null in the file clears an optional field, and the steps below set it again. A stored false is
  // a set value and is kept.
  s.SubscriptionUserAgent = release::MigrateUserAgent(s.SubscriptionUserAgent);
  if (!s.TCPConcurrent) s.TCPConcurrent = true;
  if (!s.UnifiedDelay) s.UnifiedDelay = true;
  // Must come before the loop, which dereferences Overrides.
  if (!s.Overrides) s.Overrides = value::Mapping();
  for (const auto& d : defaultCoreOverrides()) {
    const value::Value* cur = s.Overrides->Find(d.key.AsString());
    // A default fills a key that is absent or that emptyDNSValue counts as empty; other stored
    // values win.
    if (!cur || emptyDNSValue(*cur)) s.Overrides->Set(d.key.AsString(), d.value);
  }
  // These keys are dropped without an error, and before cleaning, so a file that holds them is
  // judged without them.
  for (auto k : {"global-client-fingerprint", "global-ua", "external-controller", "secret", "external-controller-cors"})
    s.Overrides->Erase(k);
  // s is moved from here and gets a value back only on success, so callers must not use it after
  // an error.
  auto cleaned = cleanSettingsCandidate(std::move(s));
  if (!cleaned) return Fail(cleaned.error());
  s = std::move(*cleaned);
  return {};
}

// Moves the credentials of an older file into protected storage: the
// protected file first, then the settings file as it was read without them.
// A crash or failure in between leaves the clear entries, which the next
// load (or the next save) moves again; the load itself goes on either way,
// as it did before the entries were protected.
Result<void> moveClearEntries(const std::string& dataDir, const CoreSettings& s, const value::Value& fileObject) {
  // The entries come from the finished record, after cleaning, while the new file text comes from
  // the raw object. Defaults and cleaned values are therefore not written to disk by a mere load,
  // and keys unknown to the decoder stay in the file.
  std::optional<value::Value> entries;
  if (s.Overrides)
    if (const value::Value* a = s.Overrides->Find(std::string_view("authentication"))) entries = *a;
  value::Value rewritten = fileObject;
  for (auto& e : rewritten.AsMapping())
    if (e.key.IsString() && asciiEqualFold(e.key.AsString(), "overrides") && e.value.IsMapping())
      e.value.AsMapping().Erase("authentication");
  // Encoded once, and the same text goes into the pair and into the file. loadSettings looks the
  // protected entries up by the text it read, so the two must match.
  auto out = value::ToJSON(rewritten);
  if (!out) return Fail(out.error());
  // Until the rewrite lands the clear entries on disk still win.
  if (auto r = writeProtectedAuthentication(dataDir, AuthPair{*out, entries}, std::nullopt); !r) return r;
  return writeCoreState(dataDir, kSettingsFile, kSettingsLabel, *out);
}

}  // namespace

// Cleaning comes first, so the rules are checked on the values that will be stored. The record is
// taken by value: on failure the caller gets only the error, not a half-cleaned record.
Result<CoreSettings> cleanSettingsCandidate(CoreSettings s) {
  auto dns = cleanDNSOverrides(s.DNS);
  if (!dns) return Fail(dns.error());
  s.DNS = std::move(*dns);
  auto ov = cleanCoreOverrides(s.Overrides);
  if (!ov) return Fail(ov.error());
  s.Overrides = std::move(*ov);
  auto tun = cleanTunSettings(s.Tun);
  if (!tun) return Fail(tun.error());
  s.Tun = std::move(*tun);
  if (auto r = validateSettings(s); !r) return Fail(r.error());
  return s;
}

Result<void> validateTestURL(std::string_view raw) {
  auto bad = [] { return Fail(invalidSettings("测速地址必须为不含账号密码的 HTTP 或 HTTPS 地址")); };
  // The length is checked before parsing, so an overlong text does not reach the parser.
  if (raw.size() > 2048) return bad();
  auto u = url::Parse(raw);
  if (!u) return bad();
  if (u->scheme != "http" && u->scheme != "https") return bad();  // the parser lower-cases schemes
  if (u->Hostname().empty() || u->user) return bad();
  return {};
}

Result<void> validatePorts(const PortSettings& p) {
  const std::pair<std::string_view, int64_t> table[] = {
      {"mixed", p.Mixed}, {"http", p.HTTP}, {"socks", p.Socks}, {"redir", p.Redir}, {"tproxy", p.TProxy}};
  // Each port is compared with those before it in the table, so a pair is reported once, earlier
  // name first. With mixed and socks both 7890, the loop stops at socks (i = 2, j = 0) and names
  // mixed, then socks.
  for (size_t i = 0; i < std::size(table); ++i) {
    auto [name, port] = table[i];
    if (port < 0 || port > 65535)
      return Fail(
          protocol::NewAPIError("INVALID_PORT", std::string(name) + " 端口必须为 0～65535 的整数", false));
    // 0 means off, so several ports may be 0 without clashing.
    if (port == 0) continue;
    for (size_t j = 0; j < i; ++j)
      if (table[j].second == port)
        return Fail(protocol::NewAPIError(
            "INVALID_PORT",
            std::string(table[j].first) + " 与 " + std::string(name) + " 不能使用同一个非零端口", false));
  }
  // Comes after the loop, so a redir of 70000 is reported as INVALID_PORT, while 7892, used by no
  // other port, gets as far as UNSUPPORTED_CAPABILITY.
  if (p.Redir != 0)
    return Fail(protocol::NewAPIError("UNSUPPORTED_CAPABILITY",
                                      "当前运行环境不支持 Redir 或无 /dev/pf 权限，请保持端口为 0", false));
  if (p.TProxy != 0)
    return Fail(
        protocol::NewAPIError("UNSUPPORTED_CAPABILITY", "当前运行环境不支持 TProxy，请保持端口为 0", false));
  return {};
}

Result<void> validateSettings(const CoreSettings& s) {
  if (auto r = validatePorts(s.Ports); !r) return r;
  const std::string& ua = s.SubscriptionUserAgent;
  if (ua.empty() || ua.size() > 512 || text::TrimSpace(ua) != ua)
    return Fail(invalidSettings("订阅 User-Agent 必须为 1～512 字符且不能包含首尾空格"));
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they
  // would be negative and count as control characters.
  for (unsigned char c : ua)
    if (c < 0x20 || c == 0x7f) return Fail(invalidSettings("订阅 User-Agent 不能包含换行或控制字符"));
  if (auto r = validateTestURL(s.TestURL); !r) return r;
  // Both limits are accepted: 1000 and 30000 pass, 999 and 30001 do not.
  if (s.TestTimeout < 1000 || s.TestTimeout > 30000) return Fail(invalidSettings("测速超时必须在 1000～30000 毫秒之间"));
  if (logLevelNumber(s.LogLevel) < 0) return Fail(invalidSettings("不支持的日志等级"));
  if (s.FindProcessMode && *s.FindProcessMode != "off" && *s.FindProcessMode != "strict" &&
      *s.FindProcessMode != "always")
    return Fail(invalidSettings("进程匹配仅支持 off、strict、always 或 null"));
  // The cleaners run here only for their errors and their results are dropped, since the record is
  // const. This lets the function judge a record that has not been through cleanSettingsCandidate.
  if (auto r = cleanDNSOverrides(s.DNS); !r) return Fail(r.error());
  if (auto r = cleanCoreOverrides(s.Overrides); !r) return Fail(r.error());
  if (auto r = cleanTunSettings(s.Tun); !r) return Fail(r.error());
  return {};
}

Result<void> decodeSettingsOver(CoreSettings& s, const value::Value& obj) { return decodeOver(s, obj); }

// Protected storage is not consulted, so authentication entries appear in the result only if the
// text itself holds them. Parse and decode failures share one message, while errors from
// finishLoaded are passed on as they are.
Result<CoreSettings> decodeSettingsFile(std::string_view text) {
  CoreSettings s = defaultSettings();
  auto obj = value::ParseJSON(text);
  if (!obj || !decodeOver(s, *obj)) return Fail(invalidSettings("核心设置文件损坏，请修复后重试"));
  if (auto r = finishLoaded(s); !r) return Fail(r.error());
  return s;
}

Result<CoreSettings> loadSettings(const std::string& dataDir) {
  bool exists = false;
  auto text = readSettingsFile(dataDir, exists);
  if (!text) return Fail(text.error());
  // Looked up before the branch on exists, because protected entries are merged in both cases. A
  // failure here fails the whole load, so the caller does not get settings that silently lack
  // their credentials.
  auto stored = readProtectedAuthentication(dataDir, *text);
  if (!stored) return Fail(stored.error());
  if (!exists) {
    CoreSettings s = defaultSettings();
    if (*stored) s.Overrides->Set("authentication", **stored);
    if (auto r = finishLoaded(s); !r) return Fail(r.error());
    return s;
  }
  CoreSettings s = defaultSettings();
  auto obj = value::ParseJSON(*text);
  if (!obj || !decodeOver(s, *obj)) return Fail(invalidSettings("核心设置文件损坏，请修复后重试"));
  // Entries still in the clear come from an older file: they win and are
  // moved below. Otherwise the protected ones are merged back.
  const value::Value* clear = s.Overrides ? s.Overrides->Find(std::string_view("authentication")) : nullptr;
  // Kept as a bool because the pointer leads into s.Overrides, which finishLoaded moves and
  // replaces. An empty authentication value does not count as clear entries, so the protected ones
  // are still merged.
  bool clearEntries = clear && !emptyDNSValue(*clear);
  if (!clearEntries && *stored) {
    // An overrides of null in the file has cleared the optional, so it is created again before the
    // entry is set.
    if (!s.Overrides) s.Overrides = value::Mapping();
    value::Value entries = **stored;
    // These entries bypass decodeMapping, so their numbers are converted here to match the rest of
    // the mapping.
    intsToFloats(entries);
    s.Overrides->Set("authentication", std::move(entries));
  }
  if (auto r = finishLoaded(s); !r) return Fail(r.error());
  // Runs only after finishLoaded has succeeded, so a file that fails the checks is left on disk
  // unchanged.
  if (clearEntries) (void)moveClearEntries(dataDir, s, *obj);
  return s;
}

Result<std::string> encodeSettings(const CoreSettings& s) { return value::ToJSON(value::Value(settingsObject(s))); }

Result<void> saveSettings(const std::string& dataDir, const CoreSettings& s) {
  // Works on a copy, since the caller's record must keep its authentication entries.
  CoreSettings clear = s;
  std::optional<value::Value> entries;
  if (clear.Overrides) {
    if (const value::Value* a = clear.Overrides->Find(std::string_view("authentication"))) entries = *a;
    clear.Overrides->Erase("authentication");
  }
  // Encoded before the first write, so a record that cannot be encoded changes no file.
  auto text = encodeSettings(clear);
  if (!text)
    return Fail(protocol::NewAPIError("STORAGE_ERROR", "保存核心设置失败：" + text.error().Text(), true));
  // The secrets first, beside the pair on disk: a crash in between leaves
  // the old settings file with its own entries, and no clear secret.
  std::optional<AuthPair> previous;
  bool exists = false;
  // An error in either read does not stop the save; previous just stays unset. A missing settings
  // file is not an error and gives a pair with an empty text.
  if (auto cur = readSettingsFile(dataDir, exists); cur)
    if (auto had = readProtectedAuthentication(dataDir, *cur); had)
      previous = AuthPair{std::move(*cur), *had};
  // Nothing to protect now or before: the settings file alone.
  const bool none = !entries && (!previous || !previous->entries) && !protectedAuthenticationExists(dataDir);
  // With new credentials, the pair of new text and entries is written first, then the settings
  // file. When credentials are dropped, a pair without entries is written first, then the settings
  // file, and the protected file is removed last.
  if (!none)
    if (auto r = writeProtectedAuthentication(dataDir, AuthPair{*text, entries}, previous); !r) return r;
  // If this write fails, the protected file already holds the new pair, but it was also given the
  // previous one, which belongs to the settings text still on disk.
  if (auto r = writeCoreState(dataDir, kSettingsFile, kSettingsLabel, *text); !r) return r;
  // The new pair names no entries: the file is no longer needed.
  if (!none && !entries) (void)removeProtectedAuthentication(dataDir);
  return {};
}

// label is used only in the message shown to the user. Both failure texts carry the STORAGE_ERROR
// code and differ in whether the temporary file could be created.
Result<void> writeCoreState(const std::string& dir, std::string_view name, std::string_view label,
                            std::string_view bytes) {
  std::string path = (std::filesystem::path(dir) / name).string();
  auto r = platform::WriteFileAtomic(path, bytes, 0600);
  if (r) return {};
  const std::string& text = r.error().Text();
  // The writer names the step that failed; creating the temporary file is
  // its only "open".
  if (text.starts_with("open "))
    return Fail(
        protocol::NewAPIError("STORAGE_ERROR", "无法创建" + std::string(label) + "临时文件：" + text, true));
  return Fail(protocol::NewAPIError("STORAGE_ERROR", "保存" + std::string(label) + "失败：" + text, true));
}

value::Mapping settingsJSONObject(const CoreSettings& s) { return settingsObject(s); }

value::Mapping settingsView(const CoreSettings& s, bool requiresReconnect) {
  value::Mapping m = settingsObject(s);
  // settingsObject sets this key only when the flag is true; the replacement below is present
  // either way, so a reader gets an explicit true or false.
  m.Erase("_portsConfigured");
  m.Set("portsConfigured", value::Value(s.PortsConfigured));
  m.Set("requiresReconnect", value::Value(requiresReconnect));
  value::Value v(std::move(m));
  // Sorting comes last so that the two added keys take their sorted place too.
  sortMappingKeys(v);
  return std::move(v.AsMapping());
}

}  // namespace zarvo::coreadapter::settings
