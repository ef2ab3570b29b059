#include "engine/common/netip/netip.h"

#include <charconv>

#include <fmt/format.h>

namespace zarvo::netip {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasV4Prefix(const std::array<uint8_t, 16>& b) {
  for (size_t i = 0; i < 12; ++i)
    if (b[i] != kV4InV6Prefix[i]) return false;
  return true;
}

// One dotted-quad IPv4 address; leading zeros are refused as Go does.
bool ParseV4(std::string_view s, std::array<uint8_t, 4>& out) {
  int field = 0;
  size_t i = 0;
  while (field < 4) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    size_t n = i - start;
    if (n == 0 || (n > 1 && s[start] == '0')) return false;
    out[static_cast<size_t>(field++)] = static_cast<uint8_t>(v);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  out = {};
  int ellipsis = -1;
  size_t i = 0;
  int pos = 0;  // byte position
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && HexVal(s[i]) >= 0 && i - start < 4) {
      v = v * 16 + static_cast<unsigned>(HexVal(s[i]));
      ++i;
    }
    if (i == start) return false;
    if (i < s.size() && HexVal(s[i]) >= 0) return false;  // more than 4 digits
    if (i < s.size() && s[i] == '.') {
      // Trailing embedded IPv4 address.
      if (pos > 12) return false;
      std::array<uint8_t, 4> v4{};
      if (!ParseV4(s.substr(start), v4)) return false;
      for (int k = 0; k < 4; ++k) out[static_cast<size_t>(pos++)] = v4[static_cast<size_t>(k)];
      i = s.size();
      break;
    }
    if (pos >= 16) return false;
    out[static_cast<size_t>(pos++)] = static_cast<uint8_t>(v >> 8);
    out[static_cast<size_t>(pos++)] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = pos;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  if (pos < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - pos;
    for (int j = pos - 1; j >= ellipsis; --j) out[static_cast<size_t>(j + n)] = out[static_cast<size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) out[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return false;
  }
  return true;
}

}  // namespace

bool Addr::Is4In6() const { return Is6() && HasV4Prefix(bytes_); }

Addr Addr::Unmap() const { return Is4In6() ? V4(As4()) : *this; }

bool Addr::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  if (Is6()) return *this == V6Loopback();
  return false;
}

bool Addr::IsUnspecified() const {
  if (Is4()) return As4() == std::array<uint8_t, 4>{};
  if (Is6()) return bytes_ == std::array<uint8_t, 16>{} ;
  return false;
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
  if (zone_len_) {
    out += '%';
    out += Zone();
  }
  return out;
}

Result<Addr> ParseAddr(std::string_view s) {
  if (s.empty()) return Fail(Error("ParseAddr(\"\"): unable to parse IP"));
  std::array<uint8_t, 4> v4{};
  if (s.find(':') == std::string_view::npos) {
    if (ParseV4(s, v4)) return Addr::V4(v4);
    return Fail(Error(fmt::format("ParseAddr(\"{}\"): unable to parse IP", s)));
  }
  std::string_view zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return Fail(Error(fmt::format("ParseAddr(\"{}%\"): zone must be a non-empty string", s)));
  }
  std::array<uint8_t, 16> v6{};
  if (!ParseV6(s, v6)) return Fail(Error(fmt::format("ParseAddr(\"{}\"): unable to parse IP", s)));
  return Addr::V6(v6, zone);
}

std::string AddrPort::ToString() const {
  if (addr_.Is6()) return fmt::format("[{}]:{}", addr_.ToString(), port_);
  return fmt::format("{}:{}", addr_.ToString(), port_);
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error("not an ip:port"));
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return Fail(Error("not an ip:port"));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(Error("not an ip:port"));
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535)
    return Fail(Error(fmt::format("invalid port \"{}\" parsing \"{}\"", port, s)));
  auto a = ParseAddr(host);
  if (!a) return Fail(a.error());
  return AddrPort(*a, static_cast<uint16_t>(p));
}

}  // namespace zarvo::netip

size_t std::hash<zarvo::netip::Addr>::operator()(const zarvo::netip::Addr& a) const noexcept {
  size_t h = a.Is4() ? 4 : 6;
  for (uint8_t b : a.As16()) h = h * 131 + b;
  return h;
}
