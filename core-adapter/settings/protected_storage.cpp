#include "core-adapter/settings/protected_storage.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/settings.h"
#include "engine/common/value/json.h"
#include "platform/protect.h"

namespace zarvo::coreadapter::settings {

namespace {

Error readFailure(std::string_view text) {
  return protocol::NewAPIError("STORAGE_ERROR", "读取核心设置失败：" + std::string(text), true);
}

}  // namespace

Result<std::optional<value::Value>> readProtectedAuthentication(const std::string& dataDir) {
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
  return std::optional<value::Value>(std::move(*v));
}

Result<void> writeProtectedAuthentication(const std::string& dataDir, const std::optional<value::Value>& entries) {
  namespace fs = std::filesystem;
  if (!entries) {
    std::error_code ec;
    fs::remove(fs::path(dataDir) / kProtectedAuthFile, ec);
    if (ec)
      return Fail(protocol::NewAPIError(
          "STORAGE_ERROR", "保存" + std::string(kSettingsLabel) + "失败：" + ec.message(), true));
    return {};
  }
  auto text = value::ToJSON(*entries);
  if (!text)
    return Fail(protocol::NewAPIError(
        "STORAGE_ERROR", "保存" + std::string(kSettingsLabel) + "失败：" + text.error().Text(), true));
  auto sealed = platform::ProtectData(*text);
  if (!sealed)
    return Fail(protocol::NewAPIError(
        "STORAGE_ERROR", "保存" + std::string(kSettingsLabel) + "失败：" + sealed.error().Text(), true));
  return writeCoreState(dataDir, kProtectedAuthFile, kSettingsLabel, *sealed);
}

}  // namespace zarvo::coreadapter::settings
