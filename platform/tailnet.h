// The tailnet node as the Tailscale outbound uses it: a user-space client
// node with its own network stack and a local API (state bus, preference
// edits, status, DNS queries). No node library exists for this build: the
// product's node fails to start with "Tailscale node is not available in
// this build".
//
// The interfaces use only the bottom layer's types: the engine's dialer
// travels as an opaque handle, addresses as text, and a connection made
// inside the tailnet as a native socket the node bridges to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::platform::tailnet {

// A socket descriptor (a SOCKET on Windows); the caller owns it.
using NativeSocket = std::intptr_t;

// The node's backend states; NoState is the library's initial value.
enum class State { NoState, InUseOtherUser, NeedsLogin, NeedsMachineAuth, Stopped, Starting, Running };

struct Notify {
  std::optional<State> state;  // absent: a notification about something else
};

// Preference changes; an absent member is not sent.
struct MaskedPrefs {
  std::optional<bool> RouteAll;
  std::optional<std::string> AutoExitNode;
  std::optional<std::string> ExitNodeIP;
  std::optional<std::string> ExitNodeID;
  std::optional<bool> ExitNodeAllowLANAccess;

  bool Empty() const { return !RouteAll && !AutoExitNode && !ExitNodeIP && !ExitNodeID && !ExitNodeAllowLANAccess; }
  friend bool operator==(const MaskedPrefs&, const MaskedPrefs&) = default;
};

struct Peer {
  std::string id;
  std::string hostname;   // the node's name in the tailnet
  std::vector<std::string> ips;
  bool exitNodeOption = false;
};
struct Status {
  std::vector<Peer> peers;
};

struct Settings {
  std::string dir;
  std::string hostname;
  std::string authKey;
  std::string controlURL;
  bool ephemeral = false;
  // The IPN version the node reports, and the switch that keeps the node
  // from uploading its logs.
  std::string ipnVersion;
  bool noLogsNoSupport = true;
  // The outbound's dialer, the engine's root certificates and its lookup
  // of outside names, opaque here.
  std::shared_ptr<const void> dialer;
  std::shared_ptr<const void> rootCAs;
  std::shared_ptr<const void> lookup;
  std::function<void(std::string)> userLog;
  std::function<void(std::string)> internalLog;
};

// A watch of the state bus; Next blocks.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual Result<Notify> Next(std::stop_token stop) = 0;
  virtual void Close() = 0;
};

class Node {
 public:
  virtual ~Node() = default;
  virtual Result<void> Start() = 0;
  virtual Result<void> Close() = 0;
  // The node's tailnet addresses (empty text when it has none).
  virtual std::string IPv4() const = 0;
  virtual std::string IPv6() const = 0;
  // TCP on the node's stack from local (an address of the node) to remote
  // ("ip:port"): a connected stream socket.
  virtual Result<NativeSocket> DialTCP(std::string_view local, std::string_view remote) = 0;
  // UDP on "ip:port" of the node: a bound datagram socket.
  virtual Result<NativeSocket> ListenUDP(std::string_view address) = 0;
  // The local API.
  virtual Result<std::unique_ptr<Watcher>> WatchIPNBus(bool initialState) = 0;
  virtual Result<void> EditPrefs(const MaskedPrefs& prefs) = 0;
  virtual Result<Status> GetStatus() = 0;
  // A raw DNS response for name and a query type's name ("A", "AAAA").
  virtual Result<std::vector<uint8_t>> QueryDNS(std::string_view name, std::string_view type) = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  virtual std::string Version() const = 0;
  virtual std::shared_ptr<Node> NewNode(Settings settings) = 0;
  // Sets the exit node of prefs from an IP address or the name of a node
  // in status.
  virtual Result<void> SetExitNode(MaskedPrefs& prefs, std::string_view ipOrName, const Status& status) const = 0;
};

// The node library of this build.
std::shared_ptr<Library> ProductLibrary();

}  // namespace zarvo::platform::tailnet
