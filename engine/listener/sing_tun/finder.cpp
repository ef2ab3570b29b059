/*
 * Picks the name of the network interface the dialer should bind to for a destination, steering
 * clear of the TUN adapter itself. An address-based lookup comes first, and the monitor's current
 * default interface serves as the fallback.
 */
#include "engine/component/iface/iface.h"
#include "engine/listener/sing_tun/sing_tun.h"
#include "engine/log/log.h"

namespace zarvo::sing_tun {

std::string DialerInterfaceFinder::DefaultInterfaceName(const netip::Addr& addr) {
  if (auto i = iface::ResolveInterfaceByAddr(addr); i && *i) return (*i)->Name;
  if (monitor_)
    if (auto cur = monitor_->Current()) return cur->name;
  return "";
}

std::string DialerInterfaceFinder::FindInterfaceName(const netip::Addr& addr) {
  for (const netip::Addr& a : {addr, netip::Addr::V4Unspecified(), netip::Addr::V6Unspecified()}) {
    std::string name = DefaultInterfaceName(a);
    if (name == tun_name_) {
      log::Warnln("[TUN] Auto detect interface for %s get same name with tun", addr.ToString());
    } else if (name.empty() || name == "<nil>") {
      log::Warnln("[TUN] Auto detect interface for %s get empty name.", addr.ToString());
    } else {
      log::Debugln("[TUN] Auto detect interface for %s --> %s", addr.ToString(), name);
      return name;
    }
  }
  log::Warnln("[TUN] Auto detect interface for %s failed, return '<invalid>' to avoid lookback",
              addr.ToString());
  return "<invalid>";
}

}  // namespace zarvo::sing_tun
