#include "core-adapter/settings/protected_storage.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/profile_normalize.h"
#include "core-adapter/settings/settings.h"
#include "engine/common/value/json.h"
#include "platform/protect.h"

namespace zarvo::coreadapter::settings {

namespace {

// The sealed record: {"pairs":[{"settings":<SHA-256 hex>,"authentication":
// <entries or null>}, ...]}, newest first.
constexpr std::string_view kPairsKey = "pairs";
constexpr std::string_view kDigestKey = "settings";
constexpr std::string_view kEntriesKey = "authentication";

Error readFailure(std::string_view text) {
  return protocol::NewAPIError("STORAGE_ERROR", "读取核心设置失败：" + std::string(text), true);
}

Error saveFailure(std::string_view text) {
  return protocol::NewAPIError("STORAGE_ERROR",
                               "保存" + std::string(kSettingsLabel) + "失败：" + std::string(text), true);
}

}  // namespace

Result<std::optional<value::Value>> readProtectedAuthentication(const std::string& dataDir,
                                                                std::string_view settingsBytes) {
  namespace fs = std::filesystem;
  fs::path path = fs::path(dataDir) / kProtectedAuthFile;
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    if (st.type() == fs::file_type::not_found) return std::optional<value::Value>();
    return Fail(readFailure(ec.message()));
  }
  if (st.type() != fs::file_type::regular) return Fail(readFailure(path.string() + " is not a regular file"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(readFailure("open " + path.string() + " failed"));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(readFailure("read " + path.string() + " failed"));
  auto plain = platform::UnprotectData(buf.str());
  if (!plain) return Fail(readFailure(plain.error().Text()));
  auto v = value::ParseJSON(*plain);
  if (!v) return Fail(readFailure(v.error().Text()));
  const value::Value* pairs = v->IsMapping() ? v->Find(std::string_view(kPairsKey)) : nullptr;
  if (!pairs) return std::optional<value::Value>(std::move(*v));  // an older release's file
  if (!pairs->IsSequence() || pairs->AsSequence().empty())
    return Fail(readFailure(path.string() + " holds no settings pair"));
  const std::string digest = sha256Hex(settingsBytes);
  const value::Value* chosen = nullptr;
  for (const value::Value& p : pairs->AsSequence()) {
    if (!p.IsMapping()) return Fail(readFailure(path.string() + " holds a damaged settings pair"));
    const value::Value* d = p.Find(std::string_view(kDigestKey));
    if (d && d->IsString() && d->AsString() == digest) {
      chosen = &p;
      break;  // newest first
    }
  }
  if (!chosen) chosen = &pairs->AsSequence().front();
  const value::Value* entries = chosen->Find(std::string_view(kEntriesKey));
  if (!entries || entries->IsNull()) return std::optional<value::Value>();
  return std::optional<value::Value>(*entries);
}

Result<void> writeProtectedAuthentication(const std::string& dataDir, const AuthPair& next,
                                          const std::optional<AuthPair>& previous) {
  auto pair = [](const AuthPair& p) {
    value::Mapping m;
    m.Set(std::string(kDigestKey), value::Value(sha256Hex(p.settingsBytes)));
    m.Set(std::string(kEntriesKey), p.entries ? *p.entries : value::Value());
    return value::Value(std::move(m));
  };
  value::Sequence pairs{pair(next)};
  if (previous) pairs.push_back(pair(*previous));
  value::Mapping record;
  record.Set(std::string(kPairsKey), value::Value(std::move(pairs)));
  auto text = value::ToJSON(value::Value(std::move(record)));
  if (!text) return Fail(saveFailure(text.error().Text()));
  auto sealed = platform::ProtectData(*text);
  if (!sealed) return Fail(saveFailure(sealed.error().Text()));
  return writeCoreState(dataDir, kProtectedAuthFile, kSettingsLabel, *sealed);
}

Result<void> removeProtectedAuthentication(const std::string& dataDir) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(dataDir) / kProtectedAuthFile, ec);
  if (ec) return Fail(saveFailure(ec.message()));
  return {};
}

bool protectedAuthenticationExists(const std::string& dataDir) {
  std::error_code ec;
  return std::filesystem::symlink_status(std::filesystem::path(dataDir) / kProtectedAuthFile, ec).type() !=
         std::filesystem::file_type::not_found;
}

}  // namespace zarvo::coreadapter::settings
