#include "core-adapter/settings.h"

#include "core-adapter/release/version.h"

namespace zarvo::coreadapter {

value::Mapping defaultCoreOverrides() {
  value::Mapping m;
  m.Set("etag-support", value::Value(false));
  m.Set("geodata-loader", value::Value("memconservative"));
  m.Set("geo-auto-update", value::Value(true));
  m.Set("geo-update-interval", value::Value(72.0));
  return m;
}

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

int logLevelNumber(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "info") return 1;
  if (level == "warning") return 2;
  if (level == "error") return 3;
  if (level == "silent") return 4;
  return -1;
}

}  // namespace zarvo::coreadapter
