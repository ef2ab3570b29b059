// IP addresses and address:port pairs as small values (Go's netip).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::netip {

class Addr {
 public:
  enum class Family : uint8_t { kInvalid, kV4, kV6 };

  constexpr Addr() = default;
  static constexpr Addr V4(std::array<uint8_t, 4> b) {
    Addr a;
    a.family_ = Family::kV4;
    for (int i = 0; i < 4; ++i) a.bytes_[12 + i] = b[i];
    a.bytes_[10] = a.bytes_[11] = 0xff;
    return a;
  }
  static constexpr Addr V6(std::array<uint8_t, 16> b, std::string_view zone = {}) {
    Addr a;
    a.family_ = Family::kV6;
    a.bytes_ = b;
    a.SetZone(zone);
    return a;
  }
  static Addr V4Loopback() { return V4({127, 0, 0, 1}); }
  static Addr V6Loopback() {
    std::array<uint8_t, 16> b{};
    b[15] = 1;
    return V6(b);
  }
  static Addr V4Unspecified() { return V4({0, 0, 0, 0}); }
  static Addr V6Unspecified() { return V6({}); }

  constexpr bool IsValid() const { return family_ != Family::kInvalid; }
  constexpr bool Is4() const { return family_ == Family::kV4; }
  constexpr bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside a mapped IPv6 address; others unchanged.
  Addr Unmap() const;
  // The predicates look at the address bits and ignore a zone, except
  // IsUnspecified (and hence IsGlobalUnicast), which compare the whole value
  // as Go does: "::%eth0" is not the unspecified address.
  bool IsLoopback() const;
  bool IsUnspecified() const;
  // Go's classes: 10/8, 172.16/12, 192.168/16, fc00::/7.
  bool IsPrivate() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  // Not unspecified, loopback, multicast, link-local or the IPv4 broadcast
  // address (private ranges count); IPv4-mapped addresses are unmapped first.
  bool IsGlobalUnicast() const;
  // The same address without its zone.
  Addr WithoutZone() const { return Is6() ? V6(bytes_) : *this; }
  Addr WithZone(std::string_view zone) const { return Is6() ? V6(bytes_, zone) : *this; }
  // The next and previous addresses; invalid past the end of the family.
  Addr Next() const;
  Addr Prev() const;
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  std::array<uint8_t, 4> As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }
  // 16-byte form; IPv4 addresses come out IPv4-mapped.
  const std::array<uint8_t, 16>& As16() const { return bytes_; }
  std::string_view Zone() const { return zone_; }

  // "1.2.3.4", "2001:db8::1", "fe80::1%eth0", "invalid IP" for the zero value.
  std::string ToString() const;

  friend bool operator==(const Addr& a, const Addr& b) = default;
  friend auto operator<=>(const Addr& a, const Addr& b) = default;

 private:
  constexpr void SetZone(std::string_view z) { zone_.assign(z.data(), z.size()); }

  Family family_ = Family::kInvalid;
  std::array<uint8_t, 16> bytes_{};
  // Kept whole: interface names may be longer than any fixed buffer (Windows
  // names are); the usual short ones stay inside the string's own storage.
  std::string zone_;
};

// Parses "1.2.3.4", "::1", "fe80::1%eth0". Errors carry Go's texts:
// `ParseAddr("1.2.3"): IPv4 address too short`.
Result<Addr> ParseAddr(std::string_view s);
// net.ParseIP: IPv4 or IPv6 without a zone; an IPv4-mapped IPv6 address
// comes back as IPv4 (net.IP makes no difference between them). Fails with
// "invalid IP address: S".
Result<Addr> ParseIP(std::string_view s);

// An address and a prefix length ("10.0.0.0/8", "2001:db8::/32").
class Prefix {
 public:
  constexpr Prefix() = default;
  // bits outside 0..BitLen give an invalid prefix.
  Prefix(Addr a, int bits);
  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // The prefix with the host bits cleared.
  Prefix Masked() const;
  // Whether ip is inside; false for another family or a zoned address (an
  // IPv4-mapped IPv6 address is not inside an IPv4 prefix, as in Go).
  bool Contains(const Addr& ip) const;
  bool Overlaps(const Prefix& o) const;
  // "10.0.0.0/8"; "invalid Prefix" for the zero value.
  std::string ToString() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int16_t bits_ = -1;
};

// `netip.ParsePrefix("1.2.3.4/33"): prefix length out of range`. The address
// keeps its host bits; Masked() clears them.
Result<Prefix> ParsePrefix(std::string_view s);
// net.ParseCIDR: the address and its masked network ("invalid CIDR address:
// S"); IPv4-mapped forms are read as IPv4.
struct CIDR {
  Addr ip;
  Prefix network;
};
Result<CIDR> ParseCIDR(std::string_view s);

// net.SplitHostPort: "host:port", "[v6]:port"; errors as Go prints them:
// "address example.com: missing port in address", "address ::1: too many
// colons in address", "address [::1: missing ']' in address".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// net.JoinHostPort: brackets a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

class AddrPort {
 public:
  constexpr AddrPort() = default;
  constexpr AddrPort(Addr a, uint16_t port) : addr_(a), port_(port) {}
  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  // "1.2.3.4:80", "[::1]:80".
  std::string ToString() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// Parses "1.2.3.4:80" and "[::1]:80" (Go's netip rules and texts).
Result<AddrPort> ParseAddrPort(std::string_view s);

}  // namespace zarvo::netip

template <>
struct std::hash<zarvo::netip::Addr> {
  size_t operator()(const zarvo::netip::Addr& a) const noexcept;
};
template <>
struct std::hash<zarvo::netip::Prefix> {
  size_t operator()(const zarvo::netip::Prefix& p) const noexcept {
    return std::hash<zarvo::netip::Addr>()(p.addr()) * 131 + static_cast<size_t>(p.bits());
  }
};
template <>
struct std::hash<zarvo::netip::AddrPort> {
  size_t operator()(const zarvo::netip::AddrPort& a) const noexcept {
    return std::hash<zarvo::netip::Addr>()(a.addr()) * 31 + a.port();
  }
};
