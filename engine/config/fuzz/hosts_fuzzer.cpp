// The `hosts` section from arbitrary text: a table or an error, never a
// crash or an endless alias walk; every name of a built table can be looked
// up.
#include <cstdint>
#include <string_view>

#include "engine/common/value/yaml.h"
#include "engine/config/config.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    // "lan" sees a fixed machine: one private and one loopback address.
    config::SetHostsInterfaceListerForTest([] {
      platform::NetInterface i;
      i.addrs.push_back({{192, 168, 7, 7}, {255, 255, 255, 0}});
      i.addrs.push_back({{127, 0, 0, 1}, {255, 0, 0, 0}});
      return Result<std::vector<platform::NetInterface>>(std::vector<platform::NetInterface>{i});
    });
    return true;
  }();
  (void)once;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = value::ParseYAML(in);
  if (!v || !v->IsMapping()) return 0;
  config::RawConfig cfg;
  cfg.Hosts = v->AsMapping();
  auto hosts = config::parseHosts(cfg);
  if (!hosts) return 0;
  for (const auto& [key, _] : cfg.Hosts) {
    if (!key.IsString()) continue;
    (void)(*hosts)->Search(key.AsString(), false);
    (void)(*hosts)->Search(key.AsString(), true);
  }
  return 0;
}
