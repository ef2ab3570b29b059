// The core's own local proxy ports: probing and choosing the mixed port,
// checking every port before a start, opening the mixed, HTTP and SOCKS
// listeners after the engine configuration was applied, and the mapping of
// a listen error to the codes and texts the user sees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/settings/settings.h"
#include "engine/common/errors/errors.h"

namespace zarvo::constant {
class Tunnel;
}

namespace zarvo::coreadapter::logs {
class CoreLog;
}

namespace zarvo::coreadapter::runtime {

// "0.0.0.0" with LAN access, else "127.0.0.1".
std::string localListenHost(bool allowLAN);
// host ":" port; a host holding ":" goes in brackets.
std::string joinHostPort(std::string_view host, int64_t port);

// Logs "<label>监听失败：<err>" at level error and returns the APIError:
// an address in use is always PORT_IN_USE; a refused permission, an
// address that is not local and every other error keep the given code.
// All retryable.
Error listenerFailure(logs::CoreLog& log, std::string_view code, std::string_view label, const Error& err);

// Binds TCP, then UDP on the port TCP got, and closes both; the port.
Result<int64_t> probeListenPort(std::string_view host, int64_t port);

// Draws one port for the random tries (49152..65535 uniformly by default).
using PortDraw = std::function<int64_t()>;
// The port itself; with fallback and a nonzero port also the system's
// choice, then up to 32 random ports. The last probe error is wrapped.
Result<int64_t> chooseListenPort(std::string_view host, int64_t port, bool fallback, const PortDraw& draw = {});

// Ports the running engine holds: they are not probed again.
struct HeldPorts {
  std::vector<int64_t> tcp;
  std::vector<int64_t> udp;
};
// Every positive port of the running configuration for TCP; mixed, SOCKS
// and tproxy also for UDP.
HeldPorts heldPorts(const settings::PortSettings& running);

// The rules of validatePorts, then for every nonzero port in table order a
// TCP bind and, for the UDP ports, a UDP bind on host, skipping held ones.
Result<void> preflightPorts(logs::CoreLog& log, const settings::PortSettings& ports, std::string_view host,
                            const HeldPorts& held = {});

// The open local listeners, in the order opened. Close() closes them in
// that order; destruction closes what is left.
class LocalListeners {
 public:
  LocalListeners();
  ~LocalListeners();
  LocalListeners(LocalListeners&&) noexcept;
  LocalListeners& operator=(LocalListeners&&) noexcept;

  void Close();
  bool Empty() const;
  // The bound addresses ("127.0.0.1:7890"), one per listener (the UDP
  // companions included), in order.
  std::vector<std::string> Addresses() const;

  struct Item;

 private:
  friend Result<LocalListeners> startLocalListeners(logs::CoreLog&, const settings::PortSettings&, bool,
                                                    std::shared_ptr<constant::Tunnel>);
  std::vector<std::unique_ptr<Item>> items_;
};

// Called before each listener opens with its kind ("mixed", "mixed-udp",
// "http", "socks", "socks-udp") and address: a test seam for a port taken
// between the check and the listen. Empty in the product.
void setBeforeLocalListen(std::function<void(std::string_view kind, std::string_view addr)> hook);

// Opens, each when its port is nonzero: mixed + SOCKS UDP on the same
// address, HTTP, SOCKS + SOCKS UDP, on localListenHost(allowLAN), handing
// flows to tunnel. A nonzero redir or tproxy port is refused. The first
// failure closes everything opened: an APIError becomes LISTEN_FAILED with
// its message, any other error goes through listenerFailure(LISTEN_FAILED).
Result<LocalListeners> startLocalListeners(logs::CoreLog& log, const settings::PortSettings& ports,
                                           bool allowLAN, std::shared_ptr<constant::Tunnel> tunnel);

}  // namespace zarvo::coreadapter::runtime
