// The `tun` and `sniffer` sections and the `authentication` users.
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/common/utils/ranges.h"
#include "engine/config/config.h"
#include "engine/log/log.h"

namespace zarvo::config {

namespace {

// The adapter's address comes from the fake-IP range when none is set.
constexpr std::string_view kDefaultFakeIPRange = "198.18.0.1/16";

// Ports are read as uint16_t, so "70000" is an error. "8080-8880" gives the range {8080, 8880}.
Result<std::vector<sniff::PortRange>> PortRanges(const std::vector<std::string>& ports) {
  auto r = utils::NewUnsignedRangesFromList<uint16_t>(ports);
  if (!r) return Fail(r.error());
  std::vector<sniff::PortRange> out;
  for (const auto& range : r->Ranges()) out.push_back({range.start, range.end});
  return out;
}

// Only the given name is upper-cased, so the match relies on the listed names being upper case:
// "Http" matches as "HTTP". The error shows the name as the user wrote it.
Result<sniff::Kind> SnifferKind(std::string_view name) {
  std::string upper = text::ToUpper(name);
  for (auto kind : constant::sniffer::kList)
    if (upper == constant::sniffer::String(kind)) return kind;
  return Fail(text::Errorf("not find the sniffer[%s]", name));
}

}  // namespace

Result<void> parseTun(const DNS& dnsCfg, General& general, const RawTun& rawTun) {
  netip::Prefix range = dnsCfg.FakeIPRange;
  // The result is dereferenced unchecked because the default is a constant that parses.
  if (!range.IsValid()) range = *netip::ParsePrefix(kDefaultFakeIPRange);

  lconfig::Tun& t = general.Inbound.Tun;
  // Replaces the whole struct, so it must come before the address is set, or the derived value
  // would be overwritten.
  t = rawTun;
  // The range's own address (not its network address) with a /30.
  t.Inet4Address = {netip::Prefix(range.addr().WithoutZone(), 30)};
  return {};
}

Result<std::shared_ptr<sniff::Config>> parseSniffer(const RuleProviderMap& ruleProviders,
                                                   const RawSniffer& snifferRaw) {
  auto cfg = std::make_shared<sniff::Config>();
  cfg->Enable = snifferRaw.Enable;
  cfg->ForceDnsMapping = snifferRaw.ForceDnsMapping;
  cfg->ParsePureIp = snifferRaw.ParsePureIP;

  // One entry in the newer mapping is enough to make the older keys ignored, errors in them
  // included.
  if (!snifferRaw.Sniff.empty()) {
    for (const auto& [name, setting] : snifferRaw.Sniff) {
      auto ports = PortRanges(setting.Ports);
      if (!ports) return Fail(ports.error());
      auto kind = SnifferKind(name);
      if (!kind) return Fail(kind.error());
      // Entries are keyed by kind, so "tls" and "TLS" share a slot and the one visited last wins.
      cfg->Sniffers[*kind] = {setting.OverrideDest.value_or(snifferRaw.OverrideDest), std::move(*ports)};
    }
  } else {
    if (snifferRaw.Enable && !snifferRaw.Sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    // Parsed even when no sniffer is named, so a bad port in the older list fails the section
    // either way.
    auto ports = PortRanges(snifferRaw.Ports);
    if (!ports) return Fail(ports.error());
    for (const auto& name : snifferRaw.Sniffing) {
      auto kind = SnifferKind(name);
      if (!kind) return Fail(kind.error());
      // The ports are copied, not moved, because the next name in the loop needs them too.
      cfg->Sniffers[*kind] = {snifferRaw.OverrideDest, *ports};
    }
  }

  // The four matcher lists are parsed even when the sniffer is disabled, so a bad entry still
  // fails. Domain errors pass through unchanged, as they already carry the label given here, while
  // address errors get a prefix naming their key.
  auto force = parseDomain(snifferRaw.ForceDomain, nullptr, "sniffer.force-domain", ruleProviders);
  if (!force) return Fail(force.error());
  cfg->ForceDomain = std::move(*force);
  auto src = parseIPCIDR(snifferRaw.SkipSrcAddress, nullptr, "sniffer.skip-src-address", ruleProviders);
  if (!src) return Fail(text::Errorf("error in skip-src-address, error:%w", src.error()));
  cfg->SkipSrcAddress = std::move(*src);
  auto dst = parseIPCIDR(snifferRaw.SkipDstAddress, nullptr, "sniffer.skip-dst-address", ruleProviders);
  if (!dst) return Fail(text::Errorf("error in skip-dst-address, error:%w", dst.error()));
  cfg->SkipDstAddress = std::move(*dst);
  auto skip = parseDomain(snifferRaw.SkipDomain, nullptr, "sniffer.skip-domain", ruleProviders);
  if (!skip) return Fail(skip.error());
  cfg->SkipDomain = std::move(*skip);
  return cfg;
}

std::vector<auth::AuthUser> parseAuthentication(const std::vector<std::string>& rawRecords) {
  std::vector<auth::AuthUser> users;
  for (const auto& line : rawRecords) {
    size_t colon = line.find(':');
    // Records without a colon are skipped silently, so positions in the result need not match
    // those in the input.
    if (colon == std::string::npos) continue;
    // Later colons stay in the password: "alice:pa:ss" gives "alice" and "pa:ss", and "bob:" gives
    // an empty password.
    users.push_back({line.substr(0, colon), line.substr(colon + 1)});
  }
  return users;
}

}  // namespace zarvo::config
