#include "platform/zerotier.h"

#include <algorithm>

#include "platform/safefile.h"
#include "platform/unavailable.h"

namespace zarvo::platform::zerotier {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly n hexadecimal digits (n at most 16).
std::optional<uint64_t> ParseHexN(std::string_view s, size_t n) {
  if (s.size() != n) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const int d = HexValue(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

bool ParseKey(std::string_view s, std::array<uint8_t, 64>& out) {
  if (s.size() != 128) return false;
  for (size_t i = 0; i < 64; ++i) {
    const int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool AllZero(const std::array<uint8_t, 64>& k) {
  return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
}

std::string Hex(uint64_t v, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = kDigits[v & 0xf];
  return s;
}

std::string_view Trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// "host:port" or "[v6]:port" into its two halves; the texts of the errors
// are those of the usual host-and-port splitter.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  const std::string whole(s);
  std::string host;
  std::string_view rest;
  if (!s.empty() && s.front() == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos) return Fail(Error("address " + whole + ": missing ']' in address"));
    host = std::string(s.substr(1, end - 1));
    rest = s.substr(end + 1);
    if (rest.empty() || rest.front() != ':') return Fail(Error("address " + whole + ": missing port in address"));
    rest.remove_prefix(1);
  } else {
    const size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return Fail(Error("address " + whole + ": missing port in address"));
    if (s.find(':') != colon) return Fail(Error("address " + whole + ": too many colons in address"));
    host = std::string(s.substr(0, colon));
    rest = s.substr(colon + 1);
  }
  if (rest.find(':') != std::string_view::npos || rest.find('[') != std::string_view::npos ||
      rest.find(']') != std::string_view::npos)
    return Fail(Error("address " + whole + ": too many colons in address"));
  return std::make_pair(std::move(host), std::string(rest));
}

class productPlatform final : public Platform {
 public:
  Result<PlanetPtr> ParsePlanet(std::span<const uint8_t> bytes) override {
    // Reading a world's signed form is the node library's; kept as read.
    auto p = std::make_shared<Planet>();
    p->bytes.assign(bytes.begin(), bytes.end());
    return PlanetPtr(std::move(p));
  }
  Result<TransportPtr> NewTransport(const TransportConfig&) override { return Fail(ErrNotAvailable()); }
  Result<NodePtr> NewNode(NodeSettings) override { return Fail(ErrNotAvailable()); }
  IPLinkPtr NewIPLink(uint64_t nwid, NodePtr sender, WallClock clock) override {
    return NewEthernetIPLink(nwid, std::move(sender), std::move(clock));
  }
};

}  // namespace

bool IsValidAddress(uint64_t address) {
  return address != 0 && address <= 0xffffffffffULL && (address >> 32) != 0xff;
}

bool IsAdHocNetwork(uint64_t nwid) { return (nwid >> 56) == 0xff; }

Result<uint64_t> ParseNetworkID(std::string_view text) {
  const auto v = ParseHexN(text, 16);
  if (!v || *v == 0 || !(IsAdHocNetwork(*v) || (*v > 0xffffffULL && *v < 0xff00000000000000ULL)))
    return Fail(Error("invalid ZeroTier network ID"));
  return *v;
}

Result<uint64_t> ParseAddress(std::string_view text) {
  const auto v = ParseHexN(text, 10);
  if (!v || !IsValidAddress(*v)) return Fail(Error("invalid ZeroTier address"));
  return *v;
}

std::string AddressString(uint64_t address) { return Hex(address, 10); }
std::string NetworkIDString(uint64_t nwid) { return Hex(nwid, 16); }

const Error& ErrIdentityNoPrivateKey() {
  static const Error e("ZeroTier identity has no private key");
  return e;
}

const Error& ErrIdentityCollision() {
  static const Error e("ZeroTier identity collision");
  return e;
}

const Error& ErrNotAvailable() {
  static const Error e = Error::Wrapping("ZeroTier client node is not available in this build", {ErrNotInThisBuild()});
  return e;
}

Result<Identity> ParseIdentity(std::string_view text) {
  text = Trim(text);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // A trailing empty field is an identity without its secret half.
  if (parts.size() == 4 && parts[3].empty()) parts.pop_back();
  if (parts.size() != 3 && parts.size() != 4)
    return Fail(Error("invalid ZeroTier identity: expected address:0:public-key[:private-key]"));
  Identity id;
  const auto addr = ParseHexN(parts[0], 10);
  if (!addr) return Fail(Error("invalid ZeroTier identity: address must be 10 hexadecimal digits"));
  id.address = *addr;
  if (parts[1] != "0") return Fail(Error("invalid ZeroTier identity: unsupported identity type"));
  if (!ParseKey(parts[2], id.publicKey))
    return Fail(Error("invalid ZeroTier identity: public key must be 128 hexadecimal digits"));
  if (parts.size() == 4) {
    std::array<uint8_t, 64> priv{};
    if (!ParseKey(parts[3], priv))
      return Fail(Error("invalid ZeroTier identity: private key must be 128 hexadecimal digits"));
    id.privateKey = priv;
  }
  return id;
}

Result<void> ValidateIdentity(const Identity& identity) {
  if (!IsValidAddress(identity.address)) return Fail(Error("invalid ZeroTier address"));
  if (AllZero(identity.publicKey)) return Fail(Error("ZeroTier identity public key is zero"));
  if (identity.privateKey && AllZero(*identity.privateKey))
    return Fail(Error("ZeroTier identity private key is zero"));
  return {};
}

Result<Orbit> ParseOrbit(std::string_view world, std::string_view seed) {
  const auto w = ParseHexN(world, 16);
  if (!w) return Fail(Error("ZeroTier orbit world must be a 16-digit hexadecimal ID"));
  if (*w == 0) return Fail(Error("invalid ZeroTier orbit world ID"));
  const auto s = ParseHexN(seed, 10);
  if (!s || !IsValidAddress(*s)) return Fail(Error("ZeroTier orbit seed must be a 10-digit node ID"));
  return Orbit{*w, *s};
}

Result<FallbackMode> ParseFallbackMode(std::string_view text) {
  if (text == "auto") return FallbackMode::Auto;
  if (text == "force") return FallbackMode::Force;
  if (text == "disable") return FallbackMode::Disable;
  return Fail(Error("invalid ZeroTier TCP fallback mode"));
}

Result<void> ValidateTransportConfig(const TransportConfig& c) {
  if (!c.dialer) return Fail(Error("nil ZeroTier physical transport dialer"));
  if (c.primaryPort < 0 || c.primaryPort > 65535)
    return Fail(Error("ZeroTier primary port must be between 0 and 65535"));
  if (c.secondaryPort < -1 || c.secondaryPort > 65535)
    return Fail(Error("ZeroTier secondary port must be between -1 and 65535"));
  if (c.secondaryPort != -1 && c.primaryPort != 0 && c.primaryPort == c.secondaryPort)
    return Fail(Error("ZeroTier primary and secondary ports must differ"));
  if (c.fallbackMode != FallbackMode::Auto && c.fallbackMode != FallbackMode::Force &&
      c.fallbackMode != FallbackMode::Disable)
    return Fail(Error("invalid ZeroTier TCP fallback mode"));
  const auto relayErr = [](Error cause) {
    std::string text = "invalid ZeroTier TCP fallback relay: " + cause.Text();
    return Error::Wrapping(std::move(text), {std::move(cause)});
  };
  auto hp = SplitHostPort(c.fallbackRelay);
  if (!hp) return Fail(relayErr(hp.error()));
  const std::string& port = hp->second;
  unsigned long n = 0;
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char ch) {
        return ch >= '0' && ch <= '9';
      }) || (n = std::stoul(port)) > 65535)
    return Fail(relayErr(Error("invalid port \"" + port + "\"")));
  if (hp->first.empty() || n == 0) return Fail(relayErr(Error("relay host and port must be non-zero")));
  return {};
}

std::string_view PeerRoleName(PeerRole role) {
  switch (role) {
    case PeerRole::Moon: return "moon";
    case PeerRole::Planet: return "planet";
    case PeerRole::Leaf: break;
  }
  return "leaf";
}

Result<std::optional<std::string>> StateStore::Get(const std::string& name) const {
  auto r = fs_->Open(name);
  if (!r) {
    if (IsNotExist(r.error())) return std::optional<std::string>();
    return Fail(r.error());
  }
  return std::optional<std::string>(std::move(*r));
}

Result<void> StateStore::Put(const std::string& name, std::string_view data) const {
  return fs_->WriteFile(name, data, 0600);
}

Result<void> StateStore::Delete(const std::string& name) const {
  auto r = fs_->Remove(name);
  if (!r && IsNotExist(r.error())) return {};
  return r;
}

PlatformPtr NewProductPlatform() { return std::make_shared<productPlatform>(); }

}  // namespace zarvo::platform::zerotier
