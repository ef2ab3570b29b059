// Rule lines, logic ones included, from arbitrary bytes. The first line is
// parsed with a target (as the configuration does), the second without (as
// logic payloads and rule sets do); later lines fill a sub-rule table with
// sets named "0", "1", ... that may refer to each other in cycles. Each line
// gives a rule or an error; a rule answers every method, wrapped too, on a
// flow built from the input (host, process and addresses), and its
// normalised payload is the same on every call.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/component/geodata/geodata.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"
#include "engine/rules/common/base.h"
#include "engine/rules/logic/logic.h"
#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"

using namespace zarvo;

namespace {

void Exercise(const constant::RulePtr& rule, std::string_view host) {
  if (!rule) abort();
  auto wrapped = rules::wrapper::NewRuleWrapper(rule);
  constant::Metadata m;
  m.Host = std::string(host);
  m.SniffHost = host.size() % 2 ? std::string(host.substr(host.size() / 2)) : std::string();
  m.Process = std::string(host);
  m.ProcessPath = std::string(host);
  m.SrcIP = netip::Addr::V4({10, 0, 0, static_cast<uint8_t>(host.size())});
  m.DstPort = static_cast<uint16_t>(host.size() * 131);
  m.NetWork = host.size() % 3 ? constant::NetWork::TCP : constant::NetWork::UDP;
  int resolves = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] {
    ++resolves;
    m.DstIP = netip::Addr::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(host.size())});
  };
  h.FindProcess = [] {};
  h.CheckPassRule = [](std::string_view a) { return a.size() == 1; };
  auto a = wrapped->Match(m, h);
  if (a.matched && a.adapter.empty() && !rule->Adapter().empty() && rule->RuleType() != constant::RuleType::SubRules)
    abort();
  if (wrapped->HitCount() + wrapped->MissCount() != 1) abort();
  const std::string p = rule->Payload();
  if (rule->Payload() != p) abort();
  rule->ProviderNames();
  rule->Adapter();
}

}  // namespace

// Geo rules find no data (an empty home folder) and cannot download it, so
// their lines give errors without touching the network.
class Offline final : public geodata::Downloader {
 public:
  Result<void> Download(const std::string&, const std::string&) override { return Fail(Error("offline")); }
};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto home = std::filesystem::temp_directory_path() / ("rules-fuzz-" + std::to_string(std::rand()));
  std::filesystem::create_directories(home);
  path::Path().SetHomeDir(home.string());
  geodata::SetDownloader(std::make_shared<Offline>());
  log::SetOutput(log::DiscardWriter());  // "can't initial GeoIP: ..." on every geo line
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= in.size() && lines.size() < 16;) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    lines.push_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  const std::string_view host = lines.size() > 1 ? lines.back() : in.substr(0, 255);

  rules::logic::SubRuleTable table;
  for (size_t i = 2; i < lines.size(); ++i) {
    auto r = rules::ParseRuleLine(lines[i], &table);
    if (r) table[std::to_string(i % 4)].push_back(*r);
  }
  if (auto r = rules::ParseRuleLine(lines[0], &table)) Exercise(*r, host);
  if (lines.size() > 1) {
    auto p = rules::common::ParseRulePayload(lines[1], false);
    if (auto r = rules::ParseRule(p.type, p.payload, p.target, p.params, &table)) Exercise(*r, host);
  }
  for (const auto& [name, list] : table) {
    for (const auto& r : list) Exercise(r, host);
  }
  return 0;
}
