// The rows of resources.list and resources.update: providers of the running
// configuration and the four geo databases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo::coreadapter::resources {

struct Resource {
  std::string id;           // "proxy:", "rule:" or "geo:" and the name
  std::string name;
  std::string kind;         // "proxy", "rule", "geo"
  std::string vehicleType;  // "File", "HTTP", "Compatible", "Inline", "Unknown"
  int64_t count = 0;
  int64_t size = 0;
  std::string updatedAt;    // omitted when empty
  bool updating = false;
  bool canUpdate = false;
  uint64_t reloadedGeneration = 0;  // omitted when zero
};

// size and updatedAt of a regular file (links followed); unchanged
// otherwise.
void resourceFileInfo(Resource& row, const std::string& path);

// One row's JSON object, keys in their order.
std::string ResourceJSON(const Resource& row);
// Rows sorted by id in byte order, as a JSON array.
std::string ResourcesJSON(std::vector<Resource> rows);

}  // namespace zarvo::coreadapter::resources
