/*
 * Turns the user's TUN settings into checked values, desktop options and a configuration section,
 * and works out which networks stay outside the adapter. User input passes first through
 * cleanTunSettings, and desktopTunOptions then lays the cleaned values over the defaults, which
 * tunSettingsYAML writes out under the configuration's key names. The route functions share
 * AddrSet, which does its set arithmetic on numeric ranges and converts to prefixes only at the
 * end. tunRouteExclusions builds the excluded list, and tunRouteComplement turns such a list into
 * the prefixes that remain.
 */
#include "core-adapter/settings/tun_settings.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/internal.h"
#include "core-adapter/settings/settings_values.h"
#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"

namespace zarvo::coreadapter::settings {

namespace {

__extension__ typedef unsigned __int128 u128;

// Dereferences the parse result unchecked, so it is meant for literals that are known to parse,
// not for user text.
netip::Prefix mustPrefix(std::string_view s) { return *netip::ParsePrefix(s); }

const std::vector<netip::Prefix>& reservedNetworks() {
  // Built once on the first call and then shared by reference.
  static const std::vector<netip::Prefix> v = [] {
    std::vector<netip::Prefix> out;
    // The /127 entry covers both :: and ::1.
    for (auto s : {"127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/24", "239.0.0.0/8", "255.255.255.255/32", "::/127",
                   "fe80::/10", "ff01::/16", "ff02::/16"})
      out.push_back(mustPrefix(s));
    return out;
  }();
  return v;
}

const std::vector<netip::Prefix>& privateNetworks() {
  static const std::vector<netip::Prefix> v = [] {
    std::vector<netip::Prefix> out;
    for (auto s : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) out.push_back(mustPrefix(s));
    return out;
  }();
  return v;
}

// Sets of addresses as sorted, disjoint closed ranges, one list per family.
class AddrSet {
 public:
  void Add(const netip::Prefix& p) { Change(p, true); }
  void Remove(const netip::Prefix& p) { Change(p, false); }

  // The fewest prefixes covering the set: IPv4 first, each family in
  // address order.
  std::vector<netip::Prefix> Prefixes() const {
    std::vector<netip::Prefix> out;
    for (int fam = 0; fam < 2; ++fam) {
      // Also the prefix length of a single address: a block of 2^size addresses has length bitsLen
      // - size.
      int bitsLen = fam == 0 ? 32 : 128;
      for (auto [lo, hi] : ranges_[fam]) {
        while (true) {
          // The largest aligned block starting at lo that fits in [lo, hi].
          int size = 0;  // log2 of the block
          while (size < bitsLen) {
            int nb = size + 1;
            // Shifting a 128-bit value by 128 is undefined, so the full mask is written out
            // separately.
            u128 mask = nb == 128 ? ~static_cast<u128>(0) : (static_cast<u128>(1) << nb) - 1;
            // A block twice as large must start on a multiple of its own size; a low bit set in lo
            // means it would not.
            if ((lo & mask) != 0) break;
            u128 last = lo + mask;
            if (last > hi || last < lo) break;
            ++size;
          }
          out.emplace_back(ToAddr(fam, lo), bitsLen - size);
          u128 last = size == 128 ? ~static_cast<u128>(0) : lo + ((static_cast<u128>(1) << size) - 1);
          if (last >= hi) break;
          lo = last + 1;
        }
      }
    }
    return out;
  }

 private:
  static int Family(const netip::Addr& a) { return a.Is4() ? 0 : 1; }
  static u128 ToNum(const netip::Addr& a) {
    u128 n = 0;
    if (a.Is4()) {
      for (uint8_t b : a.As4()) n = (n << 8) | b;
    } else {
      for (uint8_t b : a.As16()) n = (n << 8) | b;
    }
    return n;
  }
  static netip::Addr ToAddr(int fam, u128 n) {
    if (fam == 0) {
      std::array<uint8_t, 4> b{};
      for (int i = 3; i >= 0; --i, n >>= 8) b[i] = static_cast<uint8_t>(n & 0xff);
      return netip::Addr::V4(b);
    }
    std::array<uint8_t, 16> b{};
    for (int i = 15; i >= 0; --i, n >>= 8) b[i] = static_cast<uint8_t>(n & 0xff);
    return netip::Addr::V6(b);
  }

  // Rebuilds one family's list with the prefix added or removed, keeping the ranges sorted,
  // disjoint and not touching, which Prefixes relies on for the fewest blocks.
  void Change(const netip::Prefix& p, bool add) {
    netip::Prefix m = p.Masked();
    int fam = Family(m.addr());
    int hostBits = m.addr().BitLen() - m.bits();
    u128 lo = ToNum(m.addr());
    u128 hi = hostBits == 128 ? ~static_cast<u128>(0) : lo + ((static_cast<u128>(1) << hostBits) - 1);
    auto& rs = ranges_[fam];
    std::vector<std::pair<u128, u128>> next;
    for (auto [a, b] : rs) {
      if (b < lo || a > hi) {
        next.emplace_back(a, b);
        continue;
      }
      // An overlapped range is absorbed into lo and hi instead of being copied; the merged range
      // is appended once, after the loop.
      if (add) {
        lo = std::min(lo, a);
        hi = std::max(hi, b);
      } else {
        // A removal keeps whatever sticks out on either side, so one range may leave none, one or
        // two: 0-255 less 64-127 gives 0-63 and 128-255. The comparisons also keep lo - 1 and hi +
        // 1 from wrapping.
        if (a < lo) next.emplace_back(a, lo - 1);
        if (b > hi) next.emplace_back(hi + 1, b);
      }
    }
    if (add) next.emplace_back(lo, hi);
    std::sort(next.begin(), next.end());
    // Join touching ranges.
    std::vector<std::pair<u128, u128>> joined;
    for (auto r : next) {
      // Neighbours such as 0-127 and 128-255 become 0-255, which lets Prefixes emit one block
      // instead of two.
      if (!joined.empty() && joined.back().second + 1 == r.first) {
        joined.back().second = r.second;
      } else {
        joined.push_back(r);
      }
    }
    rs = std::move(joined);
  }

  // Index 0 holds IPv4 and index 1 IPv6, as Family returns them.
  std::array<std::vector<std::pair<u128, u128>>, 2> ranges_;
};

// Takes a fake-IP range out of the excluded set so that its traffic still reaches the adapter. A
// value that is not text or not a prefix leaves the set unchanged.
void keepPrivateFakeIPInTun(AddrSet& set, const value::Value& range) {
  if (!range.IsString()) return;
  auto fake = netip::ParsePrefix(range.AsString());
  if (!fake) return;
  for (const auto& priv : privateNetworks()) {
    if (priv.Contains(fake->addr()) && priv.bits() <= fake->bits()) {
      set.Remove(fake->Masked());
      return;
    }
  }
}

bool validMTU(const value::Value& v) { return wholeNumber(v, 1280, 9000).has_value(); }

}  // namespace

bool validTunDNSHijack(std::string_view entry) {
  std::string_view addr = entry;
  if (auto cut = entry.find("://"); cut != std::string_view::npos) {
    std::string_view scheme = entry.substr(0, cut);
    if (scheme != "tcp" && scheme != "udp") return false;
    addr = entry.substr(cut + 3);
  }
  auto hp = netip::SplitHostPort(addr);
  if (!hp) return false;
  if (hp->host != "any" && !netip::ParseAddr(hp->host)) return false;
  // Parsed as 64-bit so that a port such as 70000 is still read as a number and then fails the
  // range test.
  auto port = text::ParseInt(hp->port, 10, 64);
  return port && *port >= 1 && *port <= 65535;
}

Result<std::optional<value::Mapping>> cleanTunSettings(const std::optional<value::Mapping>& tun) {
  if (!tun) return std::optional<value::Mapping>();
  auto norm = jsonNormalize(value::Value(*tun), 16384);
  if (!norm || !norm->IsMapping()) return Fail(invalid("TUN 设置必须为不超过16KiB的对象"));
  value::Mapping out;
  for (const auto& e : norm->AsMapping()) {
    const std::string& key = e.key.AsString();  // JSON keys are texts
    const value::Value& v = e.value;
    bool known = key == "stack" || key == "mtu" || key == "autoRoute" || key == "autoDetectInterface" ||
                 key == "strictRoute" || key == "dnsHijack";
    // Checked before the empty test, so an unknown key is refused even when its value is empty.
    if (!known) return Fail(invalid("不支持的 TUN 设置：" + key + "；enable/device/fd/地址由平台管理"));
    // An empty value means the setting is not given, so the default applies later.
    if (emptyValue(v)) continue;
    bool ok = false;
    if (key == "stack") {
      ok = v.IsString() && (v.AsString() == "system" || v.AsString() == "gvisor" || v.AsString() == "mixed");
    } else if (key == "mtu") {
      ok = validMTU(v);
    } else if (key == "dnsHijack") {
      // At most 16 entries, each a non-empty text of up to 4096 bytes that validTunDNSHijack
      // accepts; one bad entry rejects the whole setting.
      ok = v.IsSequence() && v.AsSequence().size() <= 16;
      if (ok)
        for (const auto& h : v.AsSequence())
          if (!h.IsString() || h.AsString().empty() || h.AsString().size() > 4096 || !validTunDNSHijack(h.AsString()))
            ok = false;
    } else {
      ok = v.IsBool();
    }
    if (!ok) return Fail(invalid("TUN 设置格式或取值无效：" + key));
    out.Set(key, v);
  }
  if (out.empty()) return std::optional<value::Mapping>();
  return std::optional<value::Mapping>(std::move(out));
}

// Starts from the defaults and overrides a field only when its key is present with the expected
// type; the rest keep their default.
DesktopTunOptions desktopTunOptions(const std::optional<value::Mapping>& tun) {
  DesktopTunOptions o;
  o.Inet4Address = {mustPrefix("198.18.0.1/30")};
  o.Inet6Address = {mustPrefix("fdfe:dcba:9876::1/126")};
  if (!tun) return o;
  const value::Value* v;
  if ((v = tun->Find(std::string_view("stack"))) && v->IsString()) {
    const std::string& s = v->AsString();
    // Any other text falls back to gvisor.
    o.Stack = (s == "system" || s == "mixed") ? s : "gvisor";
  }
  if ((v = tun->Find(std::string_view("mtu"))) && v->IsNumber()) {
    double d = v->IsFloat() ? v->AsFloat() : static_cast<double>(v->AsInt());
    // The range test must precede the cast, because converting a NaN or out-of-range double to
    // uint32_t is undefined. A fraction is cut off.
    if (std::isfinite(d) && d >= 0 && d <= 4294967295.0) o.MTU = static_cast<uint32_t>(d);
  }
  if ((v = tun->Find(std::string_view("autoRoute"))) && v->IsBool()) o.AutoRoute = v->AsBool();
  if ((v = tun->Find(std::string_view("autoDetectInterface"))) && v->IsBool()) o.AutoDetectInterface = v->AsBool();
  if ((v = tun->Find(std::string_view("strictRoute"))) && v->IsBool()) o.StrictRoute = v->AsBool();
  if ((v = tun->Find(std::string_view("dnsHijack"))) && v->IsSequence() && !v->AsSequence().empty()) {
    // The user's list replaces the default any:53 entry rather than adding to it; an empty list
    // never gets here and keeps the default.
    o.DNSHijack.clear();
    for (const auto& h : v->AsSequence())
      if (h.IsString()) o.DNSHijack.push_back(h.AsString());
  }
  return o;
}

value::Mapping tunSettingsYAML(const std::optional<value::Mapping>& tun) {
  DesktopTunOptions o = desktopTunOptions(tun);
  value::Sequence hijack;
  for (const auto& h : o.DNSHijack) hijack.emplace_back(h);
  const int64_t mtu = o.MTU;
  // The section is written disabled whatever o.Enable says, and the camelCase settings appear
  // under hyphenated keys.
  return value::Mapping{{"enable", false},
                        {"stack", o.Stack},
                        {"mtu", mtu},
                        {"auto-route", o.AutoRoute},
                        {"auto-detect-interface", o.AutoDetectInterface},
                        {"strict-route", o.StrictRoute},
                        {"dns-hijack", std::move(hijack)}};
}

Result<std::vector<netip::Prefix>> tunRouteExclusions(const value::Value& dns, bool ipv6) {
  AddrSet set;
  for (const auto& p : reservedNetworks()) set.Add(p);
  for (const auto& p : privateNetworks()) set.Add(p);
  // The adapter's own IPv6 network lies inside fc00::/7, added just above, so it has to be cut out
  // after that.
  set.Remove(mustPrefix("fdfe:dcba:9876::/126"));
  const value::Value& enable = dns["enable"];
  const value::Value& mode = dns["enhanced-mode"];
  // The fake-IP ranges matter only when DNS is enabled as a real boolean and the mode reads
  // fake-ip in any letter case.
  bool fakeIP = enable.IsBool() && enable.AsBool() && mode.IsString() && text::ToLower(mode.AsString()) == "fake-ip";
  if (fakeIP) {
    keepPrivateFakeIPInTun(set, dns["fake-ip-range"]);
    const value::Value& v6 = dns["ipv6"];
    // The IPv6 range counts only if both the caller's flag and the DNS section allow IPv6.
    if (ipv6 && v6.IsBool() && v6.AsBool()) keepPrivateFakeIPInTun(set, dns["fake-ip-range6"]);
  }
  std::vector<netip::Prefix> out = set.Prefixes();
  std::stable_sort(out.begin(), out.end(), [](const netip::Prefix& a, const netip::Prefix& b) {
    if (a.addr().Is4() != b.addr().Is4()) return a.addr().Is4();
    if (a.bits() != b.bits()) return a.bits() < b.bits();
    return a.addr() < b.addr();
  });
  return out;
}

std::vector<netip::Prefix> tunRouteComplement(const std::vector<netip::Prefix>& excluded) {
  AddrSet set;
  set.Add(mustPrefix("0.0.0.0/0"));
  set.Add(mustPrefix("::/0"));
  // Overlapping or repeated exclusions do no harm, since removing an absent range changes nothing.
  for (const auto& p : excluded) set.Remove(p.Masked());
  return set.Prefixes();
}

}  // namespace zarvo::coreadapter::settings
