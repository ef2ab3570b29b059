// Raw socket access and the socket options the engine sets on the sockets it
// opens: address reuse and the routing mark. Also the records that describe
// how a socket is prepared before it connects or binds (Go's net.Dialer and
// net.ListenConfig): a chain of control steps, a local address, keep-alive
// and multipath TCP.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "platform/socket.h"

namespace zarvo::sockopt {

// Runs functions with the native handle of an open (possibly still
// unconnected) socket.
class RawConn {
 public:
  RawConn() = default;
  explicit RawConn(platform::SocketHandle h) : handle_(h), valid_(true) {}
  // The access error only (the socket is gone); f reports its own errors
  // through what it captures.
  Result<void> Control(const std::function<void(platform::SocketHandle)>& f) const;

 private:
  platform::SocketHandle handle_ = -1;
  bool valid_ = false;
};

// A step run once on a new socket before it connects or binds, with the
// family-specific network ("tcp4", "udp6", ...) and the remote address (for
// outgoing sockets) or the local address (for listening ones).
using ControlFn = std::function<Result<void>(const async::Context& ctx, std::string_view network,
                                             std::string_view address, const RawConn& c)>;

// Keep-alive as the socket layer applies it: a zero duration means 15 s, a
// zero count 9 probes, a negative value leaves the system's setting.
struct KeepAliveConfig {
  bool Enable = false;
  std::chrono::nanoseconds Idle{0};
  std::chrono::nanoseconds Interval{0};
  int Count = 0;
};

// The platform socket dialer: what happens to a socket before connect.
struct SocketDialer {
  ControlFn Control;
  std::optional<netip::AddrPort> LocalAddr;
  // Go's older keep-alive period: negative switches keep-alive off.
  std::chrono::nanoseconds KeepAlive{0};
  KeepAliveConfig KeepAliveCfg;
  bool MultipathTCP = false;
};

// The platform listen configuration.
struct ListenConfig {
  ControlFn Control;
  std::chrono::nanoseconds KeepAlive{0};
  KeepAliveConfig KeepAliveCfg;
};

// Chains step after the dialer's / configuration's present one.
void AddControl(ControlFn& slot, ControlFn step);

// Applies the keep-alive fields of a dialer or listen configuration to a TCP
// socket with the effective values (15 s idle, 15 s interval, 9 probes for
// zero settings).
Result<void> ApplyKeepAlive(platform::SocketHandle s, std::chrono::nanoseconds keep_alive,
                            const KeepAliveConfig& cfg);
// The socket settings ApplyKeepAlive gives for those fields.
platform::KeepAliveSettings KeepAliveSettingsFor(std::chrono::nanoseconds keep_alive,
                                                 const KeepAliveConfig& cfg);

Result<void> reuseControl(platform::SocketHandle fd);
// Sets SO_REUSEADDR through raw socket access.
Result<void> RawConnReuseaddr(const RawConn& c);
// Address reuse on a packet connection that is a real socket; user-space and
// wrapped packet connections are left alone.
Result<void> UDPReuseaddr(net::PacketConn& pc);
// The routing mark through raw socket access; a no-op where the system has no
// marks (the dialer warns about that once).
Result<void> RawConnMark(const RawConn& c, int mark);

}  // namespace zarvo::sockopt
