/*
 * Turns the text entries of the TUN options into values: number ranges, hardware addresses and DNS
 * hijack targets. The parsers keep no state, and the first malformed entry fails the whole call.
 */
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"
#include "engine/listener/sing_tun/sing_tun.h"

namespace zarvo::sing_tun {

// Singles become ranges of one value and come first, so singles {5} with ranges {"10:20"} gives
// {5,5}, {10,20}. Both ends must be written out and fit 32 bits.
Result<std::vector<Range>> ParseRanges(const std::vector<uint32_t>& singles,
                                       const std::vector<std::string>& ranges) {
  std::vector<Range> out;
  for (uint32_t v : singles) out.push_back({v, v});
  for (const std::string& r : ranges) {
    size_t colon = r.find(':');
    if (colon == std::string::npos) return Fail(Error("missing ':' in range: " + r));
    if (colon == 0) return Fail(Error("missing range start: " + r));
    if (colon == r.size() - 1) return Fail(Error("missing range end: " + r));
    auto start = text::ParseUint(std::string_view(r).substr(0, colon), 0, 32);
    if (!start) return Fail(text::Errorf("parse range start: %w", start.error()));
    auto end = text::ParseUint(std::string_view(r).substr(colon + 1), 0, 32);
    if (!end) return Fail(text::Errorf("parse range end: %w", end.error()));
    out.push_back({static_cast<uint32_t>(*start), static_cast<uint32_t>(*end)});
  }
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at s[at].
std::optional<uint32_t> HexRun(std::string_view s, size_t at, size_t digits) {
  uint32_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = HexDigit(s[at + i]);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

}  // namespace

Result<std::vector<uint8_t>> ParseMAC(std::string_view s) {
  auto bad = [&] { return Fail(Error("address " + std::string(s) + ": invalid MAC address")); };
  std::vector<uint8_t> out;
  // 14 characters is the shortest accepted form, 0000.5e00.5301. The check also makes the reads of
  // s[2] and s[4] below valid.
  if (s.size() < 14) return bad();
  if (s[2] == ':' || s[2] == '-') {
    // 00:00:5e:00:53:01, 00-00-5e-00-53-01 (6, 8 or 20 octets)
    if ((s.size() + 1) % 3 != 0) return bad();
    // Each octet takes two digits and a separator, except that the last has no separator, hence
    // the + 1: 17 characters give 18 / 3 = 6 octets.
    size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return bad();
    for (size_t i = 0; i < n; ++i) {
      // The first separator sets the style, so colons and dashes cannot be mixed.
      if (i > 0 && s[i * 3 - 1] != s[2]) return bad();
      auto v = HexRun(s, i * 3, 2);
      if (!v) return bad();
      out.push_back(static_cast<uint8_t>(*v));
    }
    return out;
  }
  if (s[4] == '.') {
    // 0000.5e00.5301
    if ((s.size() + 1) % 5 != 0) return bad();
    // Five characters carry two octets: 14 characters give 2 * 15 / 5 = 6. Octet i then starts at
    // i / 2 * 5, so i = 4 reads from position 10.
    size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return bad();
    for (size_t i = 0; i < n; i += 2) {
      size_t at = i / 2 * 5;
      if (i > 0 && s[at - 1] != '.') return bad();
      auto v = HexRun(s, at, 4);
      if (!v) return bad();
      out.push_back(static_cast<uint8_t>(*v >> 8));
      out.push_back(static_cast<uint8_t>(*v));
    }
    return out;
  }
  return bad();
}

Result<netip::AddrPort> ParseDnsHijack(std::string_view entry) {
  std::string s(entry);
  if (size_t scheme = s.find("://"); scheme != std::string::npos) s = s.substr(scheme + 3);
  if (size_t any = s.find("any"); any != std::string::npos) s.replace(any, 3, "0.0.0.0");
  return netip::ParseAddrPort(s);
}

}  // namespace zarvo::sing_tun
