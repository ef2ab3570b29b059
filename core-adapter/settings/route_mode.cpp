#include "core-adapter/settings/route_mode.h"

#include <cerrno>
#include <cstdio>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/line_protocol_json.h"

namespace zarvo::coreadapter::settings {

bool ValidRouteMode(std::string_view mode) { return mode == "rule" || mode == "global" || mode == "direct"; }

Result<std::string> readRouteMode(std::string_view data_dir) {
  std::string path = std::string(data_dir) + "/route-mode.json";
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f && errno == ENOENT) return std::string();
  std::string bytes;
  int err = f ? 0 : (errno ? errno : EIO);
  if (f) {
    char buf[4096];
    size_t n;
    // The file holds one small object; a huge one is not ours.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= (1u << 20)) bytes.append(buf, n);
    if (std::ferror(f)) err = errno ? errno : EIO;
    std::fclose(f);
  }
  if (err != 0) {
    Error e = Error::FromCode(std::error_code(err, std::generic_category()), "open " + path);
    return Fail(protocol::NewAPIError("STORAGE_ERROR", "读取上次的出站模式失败：" + e.Text(), true));
  }
  std::string mode;
  const protocol::JSONField fields[] = {{"mode", &mode}};
  if (!protocol::CheckJSON(bytes) || !protocol::DecodeJSONObject(bytes, "routeModePreference", fields))
    return Fail(protocol::NewAPIError("STORAGE_ERROR", "保存的出站模式无法读取", false));
  if (!ValidRouteMode(mode)) return Fail(protocol::NewAPIError("STORAGE_ERROR", "保存的出站模式无效", false));
  return mode;
}

}  // namespace zarvo::coreadapter::settings
