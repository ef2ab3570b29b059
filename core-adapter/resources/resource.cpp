#include "core-adapter/resources/resource.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "engine/common/text/time.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::resources {

void resourceFileInfo(Resource& row, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return;
  auto size = fs::file_size(path, ec);
  if (ec) return;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return;
  row.size = static_cast<int64_t>(size);
  auto sys = std::chrono::file_clock::to_sys(mtime);
  row.updatedAt = text::FormatRFC3339Nano(
      text::Time::FromSys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys)).UTC());
}

std::string ResourceJSON(const Resource& r) {
  std::string out = "{\"id\":" + value::QuoteJSON(r.id) + ",\"name\":" + value::QuoteJSON(r.name) +
                    ",\"kind\":" + value::QuoteJSON(r.kind) + ",\"vehicleType\":" + value::QuoteJSON(r.vehicleType) +
                    ",\"count\":" + std::to_string(r.count) + ",\"size\":" + std::to_string(r.size);
  if (!r.updatedAt.empty()) out += ",\"updatedAt\":" + value::QuoteJSON(r.updatedAt);
  out += std::string(",\"updating\":") + (r.updating ? "true" : "false");
  out += std::string(",\"canUpdate\":") + (r.canUpdate ? "true" : "false");
  if (r.reloadedGeneration != 0) out += ",\"reloadedGeneration\":" + std::to_string(r.reloadedGeneration);
  return out + "}";
}

std::string ResourcesJSON(std::vector<Resource> rows) {
  std::sort(rows.begin(), rows.end(), [](const Resource& a, const Resource& b) { return a.id < b.id; });
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += ResourceJSON(rows[i]);
  }
  return out + "]";
}

}  // namespace zarvo::coreadapter::resources
