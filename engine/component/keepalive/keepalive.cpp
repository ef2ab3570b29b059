/*
 * Keeps three process-wide atomics and copies them into a dialer or listen configuration on
 * request. Both kinds go through setNet, which checks the disabled flag first and otherwise builds
 * a fresh configuration, so a later change reaches only configurations filled after it.
 */
#include "engine/component/keepalive/keepalive.h"

#include <atomic>
#include <mutex>

#include "platform/socket.h"

namespace zarvo::keepalive {

namespace {
std::atomic<int64_t> idle{0};
std::atomic<int64_t> interval{0};
std::atomic<bool> disabled{false};

template <class T>
void setNet(T& target) {
  if (DisableKeepAlive()) {
    target.KeepAliveCfg.Enable = false;
    target.KeepAlive = Duration(-1);
    return;
  }
  // Only KeepAliveCfg is replaced; KeepAlive keeps the value the target came with.
  target.KeepAliveCfg = keepAliveConfig();
}
}  // namespace

void SetKeepAliveIdle(Duration d) { idle.store(d.count()); }
Duration KeepAliveIdle() { return Duration(idle.load()); }
void SetKeepAliveInterval(Duration d) { interval.store(d.count()); }
Duration KeepAliveInterval() { return Duration(interval.load()); }
void SetDisableKeepAlive(bool disable) { disabled.store(disable); }
bool DisableKeepAlive() { return disabled.load(); }

bool SupportTCPKeepAliveCount() {
  static std::once_flag once;
  static bool supported = false;
  // Concurrent first callers wait here until the one probe has finished, so none reads supported
  // too early.
  std::call_once(once, [] { supported = platform::TcpKeepAliveCountSupported(); });
  return supported;
}

sockopt::KeepAliveConfig keepAliveConfig() {
  sockopt::KeepAliveConfig c;
  c.Enable = true;
  c.Idle = KeepAliveIdle();
  c.Interval = KeepAliveInterval();
  c.Count = SupportTCPKeepAliveCount() ? 0 : -1;
  return c;
}

void SetNetDialer(sockopt::SocketDialer& d) { setNet(d); }
void SetNetListenConfig(sockopt::ListenConfig& lc) { setNet(lc); }

}  // namespace zarvo::keepalive
