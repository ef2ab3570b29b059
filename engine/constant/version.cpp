#include "engine/constant/version.h"

#include <atomic>
#include <memory>

namespace zarvo::constant {

namespace {
std::atomic<std::shared_ptr<const std::string>>& VersionSlot() {
  static std::atomic<std::shared_ptr<const std::string>> v{std::make_shared<const std::string>("1.10.0")};
  return v;
}
}  // namespace

std::string EngineVersion() { return *VersionSlot().load(); }

void SetEngineVersion(std::string version) {
  VersionSlot().store(std::make_shared<const std::string>(std::move(version)));
}

}  // namespace zarvo::constant
