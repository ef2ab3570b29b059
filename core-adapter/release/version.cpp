/*
 * Parses the built-in release record once and serves its values and the user agent made from them.
 * The accessors call Init themselves, and call_once lets the first caller do the parsing while
 * others wait for it. MigrateUserAgent swaps old default agents for the current one.
 */
#include "core-adapter/release/version.h"

#include <mutex>

#include "engine/common/value/json.h"

namespace zarvo::release {

namespace {

// Written at packaging time; the core reads "display" and "build" only.
constexpr std::string_view kRecord =
    R"({"display":"v2026.1217.000001","build":1,"windowsVersion":"2026.1217.1.0",)"
    R"("storeVersion":"2026.1217.1.0","sequence":1,"appleBuild":"1"})";

struct State {
  std::once_flag once;
  Record record;
  bool ok = false;
};

// Built on first use, so it is ready even for a caller that runs during static initialisation.
State& state() {
  static State s;
  return s;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ^Zarvo/Harlun/v[0-9]{4}\.[0-9]{4}\.[0-9]{6}$
bool OldReleaseForm(std::string_view s) {
  constexpr std::string_view prefix = "Zarvo/Harlun/v";
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  // The length check comes first and keeps s[4] and s[9] in range: 16 characters, as in
  // "2025.0101.000123".
  if (s.size() != 4 + 1 + 4 + 1 + 6 || s[4] != '.' || s[9] != '.') return false;
  return AllDigits(s.substr(0, 4)) && AllDigits(s.substr(5, 4)) && AllDigits(s.substr(10, 6));
}

}  // namespace

Result<Record> ParseRecord(std::string_view json) {
  auto v = value::ParseJSON(json);
  if (!v || !v->IsMapping()) return Fail(Error(std::string(kInvalidRelease)));
  Record r;
  const value::Value& display = (*v)["display"];
  const value::Value& build = (*v)["build"];
  if (!display.IsString() || display.AsString().empty()) return Fail(Error(std::string(kInvalidRelease)));
  // The kind is tested before the value is read, so 1.5 and "2" are refused rather than converted.
  if (build.kind() != value::Kind::kInt || build.AsInt() <= 0) return Fail(Error(std::string(kInvalidRelease)));
  r.display = display.AsString();
  r.build = build.AsInt();
  return r;
}

std::string_view BuiltinRecordText() { return kRecord; }

Result<void> Init() {
  State& s = state();
  // A failed parse is remembered, not tried again: ok stays false and record keeps its empty
  // defaults.
  std::call_once(s.once, [&] {
    if (auto r = ParseRecord(kRecord)) {
      s.record = std::move(*r);
      s.ok = true;
    }
  });
  if (!s.ok) return Fail(Error(std::string(kInvalidRelease)));
  return {};
}

const std::string& DisplayVersion() {
  (void)Init();
  return state().record.display;
}

int64_t Build() {
  (void)Init();
  return state().record.build;
}

std::string DefaultUserAgentFor(std::string_view display) {
  std::string ua = "harlun.zarvo/Windows/";
  ua.append(display).append(" (plenk.orvo)");
  return ua;
}

std::string DefaultUserAgent() { return DefaultUserAgentFor(DisplayVersion()); }

std::string MigrateUserAgent(std::string_view saved) {
  // The whole text must match; a longer agent that merely contains an old one is the user's own
  // and is kept.
  if (saved == "Zarvo/v0.1.0" || OldReleaseForm(saved)) return DefaultUserAgent();
  return std::string(saved);
}

}  // namespace zarvo::release
