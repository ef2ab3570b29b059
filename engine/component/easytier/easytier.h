// What the EasyTier outbound needs around its mesh node: the overlay names
// (a node answers to its host name and to that name under the DNS zone)
// with forward and reverse lookups over the node list the outbound hands
// in, and the node's configuration checked and rendered as the mesh
// daemon's TOML text with the two flags the engine forces. Everything here
// is a pure function of its arguments; the sockets and lookups the node
// asks for are in services.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"

namespace zarvo::easytier {

// ---- names -------------------------------------------------------------------

// One overlay node as the mesh reports it. A node whose IPv4 is unset or
// not IPv4 takes no part in lookups.
struct Node {
  std::string Hostname;
  netip::Addr IPv4;
};

// The zone used when none is configured (normalised without its dot).
inline constexpr std::string_view kDefaultDNSZone = "et.net.";

// Blanks trimmed, one trailing dot removed, lower-cased.
std::string NormalizeDNSName(std::string_view name);
// NormalizeDNSName, or the normalised default zone when that is empty.
std::string NormalizeZone(std::string_view zone);
// The host name, then (unless it is the zone or already under it) the
// name under the zone; nothing for a blank host name.
std::vector<std::string> OverlayNames(std::string_view hostname, std::string_view zone);
// The name is the zone or lies under it.
bool IsMagicDNS(std::string_view name, std::string_view zone);
// The first node with a valid IPv4 one of whose names is the name.
std::optional<netip::Addr> LookupOverlayHost(std::string_view name, std::string_view zone,
                                             const std::vector<Node>& nodes);
// The last name of the first named node holding the IPv4 address, with a
// trailing dot.
std::optional<std::string> LookupOverlayPTR(const netip::Addr& ip, std::string_view zone,
                                            const std::vector<Node>& nodes);
// An address or a prefix's address; a mapped address becomes IPv4, a true
// IPv6 address comes back as it is.
Result<netip::Addr> ParseNodeIPv4(std::string_view text);
// "4.3.2.1.in-addr.arpa" gives 1.2.3.4: exactly four decimal labels of
// 0-255.
std::optional<netip::Addr> ParsePTRIPv4(std::string_view name);
// The first octet is the most significant byte.
netip::Addr IPv4FromUint32(uint32_t v);

// ---- configuration -------------------------------------------------------------

// The node's structured description, one field per outbound option.
struct Config {
  std::string NetworkName;
  std::string NetworkSecret;
  std::string Hostname;
  std::string IPv4;
  bool DHCP = false;
  std::vector<std::string> Peers;
  std::vector<std::string> Listeners;
  std::optional<bool> NoListener;
  std::vector<std::string> MappedListeners;
  std::vector<std::string> ExitNodes;
  std::vector<std::string> ProxyNetworks;
  std::string InstanceName;
  std::optional<bool> AcceptDNS;
  std::optional<bool> EnableExitNode;
  std::optional<bool> EnableEncryption;
  std::string EncryptionAlgorithm;
  std::optional<bool> PrivateMode;
  std::optional<bool> LatencyFirst;
  std::optional<bool> DisableP2P;
  std::optional<bool> EnableKCPProxy;
  std::optional<bool> DisableKCPInput;
  std::optional<bool> EnableQUICProxy;
  std::optional<bool> DisableQUICInput;
  int64_t MTU = 0;
  std::string TLDDNSZone;
  std::optional<bool> SecureMode;
  std::string LocalPrivateKey;
  std::string LocalPublicKey;

  // The first failing check, in the order of the checks.
  Result<void> ValidateStructured() const;
  Result<std::string> RenderTOML() const;

  // The effective listener list.
  std::vector<std::string> listeners() const;
  struct Peer {
    std::string URI;            // without the public-key parameter
    std::string PeerPublicKey;  // empty when the URI carried none
  };
  Result<std::vector<Peer>> parsedPeers() const;
  bool hasSecureModeMaterial() const;
  bool secureModeEnabled() const;
};

inline constexpr std::string_view kDefaultListener = "tcp://0.0.0.0:11010";
// Named in the error for a node with neither peers nor listeners.
inline constexpr std::string_view kPublicSharedNode = "public.easytier.cn";

// Forces `no_tun = true` and `bind_device = false` into the `flags` table,
// adding the table when there is none. Applying it twice changes nothing.
std::string ApplyRequiredFlags(std::string_view toml);

// Pieces of the above, for tests.
struct PeerURI {
  std::string URI;
  std::string PublicKey;
};
Result<PeerURI> parsePeerURI(std::string_view text);
// A TOML basic string: JSON-style escaping ("<", ">", "&", U+2028/9 as \u
// escapes, invalid UTF-8 as U+FFFD) and DEL as \u007f, which TOML forbids
// raw.
std::string quoteTOMLString(std::string_view s);
bool isTOMLSection(std::string_view trimmed);
std::string sectionName(std::string_view trimmed);
std::optional<std::string> flagKey(std::string_view line);

}  // namespace zarvo::easytier
