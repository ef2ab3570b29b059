// The engine's configuration parser as the core calls it: the validation
// step, and the nameserver reader the DNS overrides are checked with.
#include <utility>
#include <vector>

#include "core-adapter/dns/entry_retry.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/settings/dns_settings.h"
#include "core-adapter/validate.h"
#include "engine/config/config.h"
#include "engine/dns/config.h"

namespace zarvo::coreadapter {

Result<void> parseEngineConfig(std::string_view rendered) {
  // The parsed record is dropped at once: its providers were made but never
  // started, so nothing runs on after the check.
  auto cfg = config::Parse(rendered);
  if (!cfg) return Fail(std::move(cfg.error()));
  return {};
}

void installEngineParsers() {
  config::InstallNameServerParser();
  settings::setNameserverParser(
      [](const std::vector<std::string>& servers) -> Result<std::vector<settings::ParsedNameserver>> {
        auto parser = dns::NameServerParser();
        if (!parser) return Fail(Errorf("nameserver parser is not installed"));
        auto parsed = parser(servers);
        if (!parsed) return Fail(std::move(parsed.error()));
        std::vector<settings::ParsedNameserver> out;
        out.reserve(parsed->size());
        for (const auto& ns : *parsed) out.push_back(settings::ParsedNameserver{ns.Net, ns.Addr});
        return out;
      });
  settings::setDNSErrorRedactor([](std::string_view text) { return logs::redactLog(text); });
  // Every proxy a provider parses gets the entry retry, like the profile's own.
  coredns::installProviderEntryRetryHook();
}

}  // namespace zarvo::coreadapter
