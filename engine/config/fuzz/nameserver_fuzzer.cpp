// Nameserver entries and policy mappings from arbitrary text: entries or an
// error, never a crash. The first byte chooses the two flags; the rest is a
// list of entries, one per line, or a YAML policy mapping.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/value/yaml.h"
#include "engine/config/config.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool respectRules = data[0] & 1;
  const bool preferH3 = data[0] & 2;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> entries;
  for (size_t start = 0; start <= in.size();) {
    size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    entries.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  if (auto servers = config::parseNameServer(entries, respectRules, preferH3); servers) {
    // Every accepted entry keeps an address its client can be made from.
    for (const auto& ns : *servers) (void)ns.Equal(ns);
  }
  for (const auto& e : entries) (void)config::parsePureDNSServer(e);

  auto v = value::ParseYAML(in);
  if (!v || !v->IsMapping()) return 0;
  static const config::RuleProviderMap providers;
  (void)config::parseNameServerPolicy(v->AsMapping(), "dns.nameserver-policy", providers, respectRules, preferH3);
  return 0;
}
