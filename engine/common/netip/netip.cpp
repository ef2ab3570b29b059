#include "engine/common/netip/netip.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "engine/common/text/strconv.h"

namespace zarvo::netip {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasV4Prefix(const std::array<uint8_t, 16>& b) {
  for (size_t i = 0; i < 12; ++i)
    if (b[i] != kV4InV6Prefix[i]) return false;
  return true;
}

Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}, bool has_at = false) {
  std::string t = "ParseAddr(" + text::Quote(in) + "): " + std::string(msg);
  if (has_at) t += " (at " + text::Quote(at) + ")";
  return Error(std::move(t));
}

// The dotted quad in in[off, end) (Go's parseIPv4Fields). Leading zeros are
// refused.
std::optional<Error> ParseV4Fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
  int val = 0, pos = 0, dig_len = 0;
  std::string_view s = in.substr(off, end - off);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (dig_len == 1 && val == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++dig_len;
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i), true);
      if (pos == 3) return AddrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i), true);
    }
  }
  if (pos < 3) return AddrError(in, "IPv4 address too short");
  fields[3] = static_cast<uint8_t>(val);
  return std::nullopt;
}

Result<Addr> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> f{};
  if (auto err = ParseV4Fields(s, 0, s.size(), f.data())) return Fail(*err);
  return Addr::V4(f);
}

Result<Addr> ParseV6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(AddrError(in, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::V6({}, zone);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      char c = s[off];
      if (c >= '0' && c <= '9')
        acc = (acc << 4) + static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        acc = (acc << 4) + static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        acc = (acc << 4) + static_cast<uint32_t>(c - 'A' + 10);
      else
        break;
      if (off > 3) return Fail(AddrError(in, "each colon-separated field must have at most 4 hex digits", s, true));
      if (acc > 0xFFFF) return Fail(AddrError(in, "IPv6 field has value >=2^16", s, true));
    }
    if (off == 0) return Fail(AddrError(in, "each colon-separated field must have at least one digit", s, true));
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12)
        return Fail(AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s, true));
      if (i + 4 > 16)
        return Fail(AddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s, true));
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (auto err = ParseV4Fields(in, end - s.size(), end, ip.data() + i)) return Fail(*err);
      s = {};
      i += 4;
      break;
    }
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(acc >> 8);
    ip[static_cast<size_t>(i + 1)] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(AddrError(in, "unexpected character, want colon", s, true));
    if (s.size() == 1) return Fail(AddrError(in, "colon must be followed by more characters", s, true));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(AddrError(in, "multiple :: in address", s, true));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return Fail(AddrError(in, "trailing garbage after address", s, true));
  if (i < 16) {
    if (ellipsis < 0) return Fail(AddrError(in, "address string too short"));
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return Fail(AddrError(in, "the :: must expand to at least one field of zeros", s, true));
  }
  return Addr::V6(ip, zone);
}

}  // namespace

bool Addr::Is4In6() const { return Is6() && HasV4Prefix(bytes_); }

Addr Addr::Unmap() const { return Is4In6() ? V4(As4()) : *this; }

bool Addr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  if (Is6()) return bytes_ == V6Loopback().bytes_;
  return false;
}

bool Addr::IsUnspecified() const {
  if (Is4()) return As4() == std::array<uint8_t, 4>{};
  if (Is6()) return bytes_ == std::array<uint8_t, 16>{} && zone_.empty();
  return false;
}

bool Addr::IsPrivate() const {
  if (Is4()) {
    auto b = As4();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return Is6() && (bytes_[0] & 0xfe) == 0xfc;
}

bool Addr::IsMulticast() const {
  if (Is4()) return (bytes_[12] & 0xf0) == 0xe0;
  return Is6() && bytes_[0] == 0xff;
}

bool Addr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[12] == 169 && bytes_[13] == 254;
  return Is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool Addr::IsLinkLocalMulticast() const {
  if (Is4()) return bytes_[12] == 224 && bytes_[13] == 0 && bytes_[14] == 0;
  return Is6() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

bool Addr::IsInterfaceLocalMulticast() const { return Is6() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x01; }

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  // An IPv4-mapped address is judged as the IPv4 address it carries.
  if (Is4In6()) return Unmap().IsGlobalUnicast();
  if (Is4() && As4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

Addr Addr::Next() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b = bytes_;
  int lo = Is4() ? 12 : 0;
  for (int i = 15; i >= lo; --i) {
    if (++b[static_cast<size_t>(i)] != 0) {
      return Is4() ? V4({b[12], b[13], b[14], b[15]}) : V6(b, Zone());
    }
  }
  return {};
}

Addr Addr::Prev() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b = bytes_;
  int lo = Is4() ? 12 : 0;
  for (int i = 15; i >= lo; --i) {
    if (b[static_cast<size_t>(i)]-- != 0) {
      return Is4() ? V4({b[12], b[13], b[14], b[15]}) : V6(b, Zone());
    }
  }
  return {};
}

std::string Addr::ToString() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  if (!Is6()) return "invalid IP";
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  } else {
    // The longest run (of two or more) of zero groups becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && bytes_[static_cast<size_t>(2 * j)] == 0 && bytes_[static_cast<size_t>(2 * j + 1)] == 0) ++j;
      if (j - i > best_len && j - i >= 2) {
        best = i;
        best_len = j - i;
      }
      i = j == i ? i + 1 : j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      unsigned g = static_cast<unsigned>(bytes_[static_cast<size_t>(2 * i)]) << 8 | bytes_[static_cast<size_t>(2 * i + 1)];
      out += fmt::format("{:x}", g);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += Zone();
  }
  return out;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') return ParseV4(s);
    if (c == ':') return ParseV6(s);
    if (c == '%') return Fail(AddrError(s, "missing IPv6 address"));
  }
  return Fail(AddrError(s, "unable to parse IP"));
}

Result<Addr> ParseIP(std::string_view s) {
  auto a = ParseAddr(s);
  if (!a || !a->Zone().empty()) return Fail(Error("invalid IP address: " + std::string(s)));
  return a->Unmap();
}

std::string AddrPort::ToString() const {
  if (addr_.Is6()) return fmt::format("[{}]:{}", addr_.ToString(), port_);
  return fmt::format("{}:{}", addr_.ToString(), port_);
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error("not an ip:port"));
  std::string_view ip = s.substr(0, colon), port = s.substr(colon + 1);
  if (ip.empty()) return Fail(Error("no IP"));
  if (port.empty()) return Fail(Error("no port"));
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Fail(Error("missing ]"));
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  auto p = text::ParseUint(port, 10, 16);
  if (!p) return Fail(Error("invalid port " + text::Quote(port) + " parsing " + text::Quote(s)));
  auto a = ParseAddr(ip);
  if (!a) return Fail(a.error());
  if (v6 && a->Is4())
    return Fail(Error("invalid ip:port " + text::Quote(s) + ", square brackets can only be used with IPv6 addresses"));
  if (!v6 && a->Is6())
    return Fail(Error("invalid ip:port " + text::Quote(s) + ", IPv6 addresses must be surrounded by square brackets"));
  return AddrPort(*a, static_cast<uint16_t>(*p));
}

// ---------------------------------------------------------------------------
// Prefixes

Prefix::Prefix(Addr a, int bits) {
  if (!a.IsValid() || bits < 0 || bits > a.BitLen()) return;
  addr_ = a.WithoutZone();
  bits_ = static_cast<int16_t>(bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b = addr_.As16();
  int offset = addr_.Is4() ? 96 : 0;
  for (int i = 0; i < 128; ++i)
    if (i >= offset + bits_) b[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  Addr m = addr_.Is4() ? Addr::V4({b[12], b[13], b[14], b[15]}) : Addr::V6(b);
  return Prefix(m, bits_);
}

namespace {

bool SameBits(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int from, int n) {
  for (int i = from; i < from + n; ++i) {
    uint8_t mask = static_cast<uint8_t>(0x80u >> (i % 8));
    if ((a[static_cast<size_t>(i / 8)] & mask) != (b[static_cast<size_t>(i / 8)] & mask)) return false;
  }
  return true;
}

}  // namespace

bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || !ip.IsValid() || !ip.Zone().empty()) return false;
  if (ip.Is4() != addr_.Is4()) return false;
  return SameBits(addr_.As16(), ip.As16(), addr_.Is4() ? 96 : 0, bits_);
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (addr_.Is4() != o.addr_.Is4()) return false;
  int n = std::min(bits_, o.bits_);
  return SameBits(addr_.As16(), o.addr_.As16(), addr_.Is4() ? 96 : 0, n);
}

std::string Prefix::ToString() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.ToString() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  std::string head = "netip.ParsePrefix(" + text::Quote(s) + "): ";
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return Fail(Error(head + "no '/'"));
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip) return Fail(Error(head + ip.error().Text()));
  if (ip->Is6() && !ip->Zone().empty()) return Fail(Error(head + "IPv6 zones cannot be present in a prefix"));
  std::string_view bits_str = s.substr(slash + 1);
  if (bits_str.size() > 1 && (bits_str[0] < '1' || bits_str[0] > '9'))
    return Fail(Error(head + "bad bits after slash: " + text::Quote(bits_str)));
  auto bits = text::Atoi(bits_str);
  if (!bits) return Fail(Error(head + "bad bits after slash: " + text::Quote(bits_str)));
  if (*bits < 0 || *bits > ip->BitLen()) return Fail(Error(head + "prefix length out of range"));
  return Prefix(*ip, static_cast<int>(*bits));
}

Result<CIDR> ParseCIDR(std::string_view s) {
  auto bad = [&] { return Fail(Error("invalid CIDR address: " + std::string(s))); };
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip || !ip->Zone().empty()) return bad();
  std::string_view bits_str = s.substr(slash + 1);
  if (bits_str.empty() || bits_str.size() > 3) return bad();
  int bits = 0;
  for (char c : bits_str) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  Addr a = *ip;
  if (a.Is4In6()) {
    // net.ParseCIDR keeps a mapped address in its 16-byte form with a
    // 128-bit mask; the network of a /96-or-longer mask is IPv4, and the
    // address itself always shows as IPv4.
    if (bits > 128) return bad();
    Addr v4 = a.Unmap();
    if (bits >= 96) return CIDR{v4, Prefix(v4, bits - 96).Masked()};
    return CIDR{v4, Prefix(a, bits).Masked()};
  }
  if (bits > a.BitLen()) return bad();
  return CIDR{a, Prefix(a, bits).Masked()};
}

// ---------------------------------------------------------------------------
// Host and port

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) {
    std::string t(why);
    if (!hp.empty()) t = "address " + std::string(hp) + ": " + t;
    return Fail(Error(std::move(t)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t j = 0, k = 0;
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return err(kMissingPort);
  std::string_view host;
  if (hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err(kMissingPort);
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return err(kTooManyColons);
      return err(kMissingPort);
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return err(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return err("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return err("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // GCC 12 false positive (GCC bug 105329): a string built as
  // `"literal" + std::string` is reported as an overlapping memcpy of 2^63 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
#pragma GCC diagnostic pop
  return std::string(host) + ":" + std::string(port);
}

}  // namespace zarvo::netip

size_t std::hash<zarvo::netip::Addr>::operator()(const zarvo::netip::Addr& a) const noexcept {
  size_t h = a.Is4() ? 4 : 6;
  for (uint8_t b : a.As16()) h = h * 131 + b;
  return h;
}
