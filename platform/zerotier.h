// The ZeroTier client node as the ZeroTier outbound uses it: the node, its
// transport (UDP sockets through the engine's dialer, a TCP relay as
// fallback), the IP link between the network's Ethernet frames and IP
// packets, and the file-backed state store. No node library exists for this
// build: `NewTransport` of the product platform fails with
// "ZeroTier client node is not available in this build", so every start
// stops there. The identifier, identity, orbit and transport-setting checks
// are ours and run all the same; a planet file is kept as read, not parsed.
//
// The interfaces use only the bottom layer's types: addresses and prefixes
// travel as text, the engine's dialer as an opaque handle.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::platform::zerotier {

// ---- identifiers ----

// 16 hexadecimal digits, not zero, and either ad-hoc (highest byte ff) or
// above ffffff and below ff00000000000000; else "invalid ZeroTier network ID".
Result<uint64_t> ParseNetworkID(std::string_view text);
// 10 hexadecimal digits, not zero, highest byte not ff; else "invalid
// ZeroTier address".
Result<uint64_t> ParseAddress(std::string_view text);
bool IsValidAddress(uint64_t address);
bool IsAdHocNetwork(uint64_t nwid);
// 10 and 16 lower-case hexadecimal digits.
std::string AddressString(uint64_t address);
std::string NetworkIDString(uint64_t nwid);

// ---- identity ----

// "address:0:public[:private]", keys of 64 bytes each as 128 hexadecimal
// digits. The private key is a secret: no error here quotes the text.
struct Identity {
  uint64_t address = 0;  // zero: none configured
  std::array<uint8_t, 64> publicKey{};
  std::optional<std::array<uint8_t, 64>> privateKey;

  bool HasPrivate() const { return privateKey.has_value(); }
};

// "ZeroTier identity has no private key": what a three-field identity lacks
// for a node of its own.
const Error& ErrIdentityNoPrivateKey();
// "ZeroTier identity collision".
const Error& ErrIdentityCollision();

// Surrounding white space is ignored.
Result<Identity> ParseIdentity(std::string_view text);
// The structural checks of this layer: a valid address, keys not all zero.
// (Whether the address derives from the public key is a node-library check.)
Result<void> ValidateIdentity(const Identity& identity);

// ---- worlds ----

struct Orbit {
  uint64_t world = 0;
  uint64_t seed = 0;  // 40-bit node address
};
// world: 16 hexadecimal digits, not zero; seed: a valid node address.
Result<Orbit> ParseOrbit(std::string_view world, std::string_view seed);

// A planet as the node takes it; this build keeps the file's bytes.
struct Planet {
  std::vector<uint8_t> bytes;
};
using PlanetPtr = std::shared_ptr<const Planet>;

// ---- transport ----

enum class FallbackMode : uint8_t { Auto, Force, Disable };
// "auto", "force", "disable" exactly; else "invalid ZeroTier TCP fallback mode".
Result<FallbackMode> ParseFallbackMode(std::string_view text);

// The engine's dialer as the transport holds it; the transport's socket
// code reaches the engine through the owner's own subclass.
class TransportDialer {
 public:
  virtual ~TransportDialer() = default;
};

struct TransportInterface {
  std::string name;
  uint32_t flags = 0;
  std::vector<std::string> prefixes;  // "address/bits"
};

enum class TransportLogLevel : uint8_t { Debug, Info, Warning, Error };

struct TransportConfig {
  std::shared_ptr<TransportDialer> dialer;
  std::function<Result<std::vector<TransportInterface>>()> interfaces;
  std::string interfaceName;
  bool sharedUDPSockets = false;
  int64_t primaryPort = 0;
  int64_t secondaryPort = 0;  // -1: no second socket
  FallbackMode fallbackMode = FallbackMode::Auto;
  std::string fallbackRelay;  // host:port
  std::function<void(TransportLogLevel, const std::string&)> log;

  bool SecondSocket() const { return secondaryPort != -1; }
};

// The settings' checks, first failure first (see the .cpp for the texts).
Result<void> ValidateTransportConfig(const TransportConfig& config);

class Node;

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens the sockets and feeds what arrives to the node until stopped.
  virtual Result<void> Start(std::stop_token stop, std::shared_ptr<Node> node) = 0;
  virtual void Close() = 0;
  // Returns once every task that calls into the node has ended.
  virtual void WaitNodeWorkers() = 0;
  // The local direct endpoints ("address:port").
  virtual std::vector<std::string> DirectPaths() const = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

// ---- state store ----

// The folder under the store; names use "/" between folders.
class StateFS {
 public:
  virtual ~StateFS() = default;
  virtual Result<std::string> Open(const std::string& name) = 0;
  virtual Result<void> WriteFile(const std::string& name, std::string_view data, unsigned permission) = 0;
  virtual Result<void> Remove(const std::string& name) = 0;
};

// The node's persistent objects: the store writes files 0600 and treats a
// missing file as removed.
class StateStore {
 public:
  explicit StateStore(std::shared_ptr<StateFS> fs) : fs_(std::move(fs)) {}
  // Nothing stored gives an empty optional.
  Result<std::optional<std::string>> Get(const std::string& name) const;
  Result<void> Put(const std::string& name, std::string_view data) const;
  Result<void> Delete(const std::string& name) const;
  StateFS& fs() const { return *fs_; }

 private:
  std::shared_ptr<StateFS> fs_;
};
using StateStorePtr = std::shared_ptr<StateStore>;

// ---- network configuration ----

struct Route {
  std::string target;   // prefix
  std::string gateway;  // address or empty
  uint16_t flags = 0;
  uint16_t metric = 0;
  bool operator==(const Route&) const = default;
};

struct DNSServer {
  std::string address;
  uint16_t port = 0;
  bool operator==(const DNSServer&) const = default;
};

struct NetworkConfig {
  uint64_t nwid = 0;
  uint64_t revision = 0;
  std::string name;
  uint32_t mtu = 0;
  std::vector<std::string> assigned;  // prefixes
  std::vector<Route> routes;
  std::string dnsDomain;
  std::vector<DNSServer> dnsServers;
  std::string authData;
  bool operator==(const NetworkConfig&) const = default;
};

enum class NetworkStatus : uint8_t { RequestingConfiguration, OK, AccessDenied, NotFound, AuthenticationRequired };

struct NetworkInfo {
  bool known = false;
  NetworkStatus status = NetworkStatus::RequestingConfiguration;
  NetworkConfig config;
};

// ---- events ----

enum class EventCode : int {
  NodeUp = 1,
  NodeOnline = 2,
  NodeOffline = 3,
  NodeDown = 4,
  IdentityCollision = 5,
  ConfigPending = 6,
  ConfigReady = 7,
  ConfigChanged = 8,
  AccessDenied = 9,
  NotFound = 10,
  AuthenticationRequired = 11,
  NetworkLeft = 12,
  PeerIdentityLearned = 13,
  PeerPathLearned = 14,
  PeerRouteChanged = 15,
  LocalSurfaceChanged = 16,
};

enum class PeerRole : uint8_t { Leaf, Moon, Planet };
std::string_view PeerRoleName(PeerRole role);  // "leaf", "moon", "planet"

enum class PeerRoute : int { Direct = 1, Relayed = 2 };

struct Event {
  int code = 0;
  uint64_t nodeAddress = 0;  // the node's, or the colliding one
  uint64_t nwid = 0;
  std::string endpoint;  // online, path, route; the new surface
  std::string previousEndpoint;
  std::string authData;  // authentication required
  uint64_t peer = 0;     // peers; the reporter of a surface change
  PeerRole role = PeerRole::Leaf;
  int route = 0;
  int pathCount = 0;
};

struct Frame {
  uint64_t nwid = 0;
  uint64_t srcMAC = 0;
  uint64_t dstMAC = 0;
  uint16_t etherType = 0;
  std::vector<uint8_t> payload;
};

// ---- node ----

struct NodeSettings {
  Identity identity;  // zero address: load or generate through the store
  StateStorePtr stateStore;
  TransportPtr wire;
  PlanetPtr planet;  // none: the node's own
  std::function<void(const Event&)> onEvent;
  std::function<void(const NetworkConfig&)> onNetworkConfig;
  std::function<void(Frame&&)> onFrame;
  std::function<std::vector<std::string>()> directPaths;
  uint32_t physicalMTU = 0;
  bool lowBandwidth = false;
  bool encryptedHello = false;
  uint64_t remoteTraceTarget = 0;
  uint32_t remoteTraceLevel = 0;
};

class Node {
 public:
  virtual ~Node() = default;
  virtual uint64_t Address() const = 0;
  virtual Result<void> Orbit(uint64_t world, uint64_t seed) = 0;
  virtual Result<void> Join(uint64_t nwid) = 0;
  virtual Result<void> RefreshNetwork(uint64_t nwid) = 0;
  virtual NetworkInfo Network(uint64_t nwid) const = 0;
  // Returns when stopped.
  virtual void RunBackground(std::stop_token stop) = 0;
  virtual void Close() = 0;
  virtual bool EventMatchesState(const Event& event) const = 0;
  virtual Result<void> RotateIdentity(const StateStore& store) = 0;
  virtual Result<std::string> LoginURL(const std::string& authData) const = 0;
  // What the IP link needs of the node: its MAC on a network, frames out,
  // and the multicast groups whose frames it wants delivered.
  virtual uint64_t MAC(uint64_t nwid) const = 0;
  virtual Result<void> SendFrame(const Frame& frame) = 0;
  virtual Result<void> MulticastSubscribe(uint64_t nwid, uint64_t mac) = 0;
  virtual Result<void> MulticastUnsubscribe(uint64_t nwid, uint64_t mac) = 0;
};
using NodePtr = std::shared_ptr<Node>;

// ---- IP link ----

class IPLink {
 public:
  virtual ~IPLink() = default;
  virtual Result<void> ApplyConfig(const NetworkConfig& config) = 0;
  // "destination %s is outside ZeroTier managed routes" for an address no
  // assigned family, route or multicast rule covers.
  virtual Result<void> ValidateDestination(std::string_view ip) const = 0;
  virtual Result<void> WritePacket(std::span<const uint8_t> packet) = 0;
  // The IP packet inside, empty for frames the link consumes itself.
  virtual Result<std::vector<uint8_t>> HandleFrame(const Frame& frame) = 0;
  virtual void RunBackground(std::stop_token stop) = 0;
};
using IPLinkPtr = std::shared_ptr<IPLink>;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Our IP link: plain Ethernet over the node. ARP and IPv6 neighbour
// discovery answer for the assigned addresses and resolve next hops (a
// bounded table; packets wait, a few per neighbour, while a request is out),
// IP multicast maps to its multicast MAC, and the groups of the assigned
// addresses are subscribed. Time comes from the clock: RunBackground ticks
// it once a second; tests call Tick with a clock of their own.
struct EthernetLinkLimits {
  size_t neighbours = 1024;          // entries, the least recently used go first
  size_t pendingPerNeighbour = 8;    // packets waiting for one resolution
  int requestTries = 3;              // requests, one a second, before giving up
  std::chrono::seconds reachable{300};  // an answer stays good this long unused
};

class EthernetIPLink : public IPLink {
 public:
  virtual void Tick(std::chrono::system_clock::time_point now) = 0;
  virtual size_t NeighbourCount() const = 0;
};

std::shared_ptr<EthernetIPLink> NewEthernetIPLink(uint64_t nwid, NodePtr sender, WallClock clock,
                                                  EthernetLinkLimits limits = {});

// The multicast MAC of an IP multicast address (01:00:5e + 23 bits for
// IPv4, 33:33 + 32 bits for IPv6); 0 for any other text.
uint64_t MulticastMAC(std::string_view ip);

// ---- the platform ----

class Platform {
 public:
  virtual ~Platform() = default;
  virtual Result<PlanetPtr> ParsePlanet(std::span<const uint8_t> bytes) = 0;
  virtual Result<TransportPtr> NewTransport(const TransportConfig& config) = 0;
  virtual Result<NodePtr> NewNode(NodeSettings settings) = 0;
  virtual IPLinkPtr NewIPLink(uint64_t nwid, NodePtr sender, WallClock clock) = 0;
};
using PlatformPtr = std::shared_ptr<Platform>;

// "ZeroTier client node is not available in this build", wrapping
// ErrNotInThisBuild (platform/unavailable.h).
const Error& ErrNotAvailable();

// This build's platform: the planet kept as read, no transport and no
// node; the IP link is our Ethernet link.
PlatformPtr NewProductPlatform();

}  // namespace zarvo::platform::zerotier
