// The listener manager: the engine's global ports (HTTP, SOCKS, redirect,
// transparent proxy, mixed), the legacy protocol servers (Shadowsocks,
// VMess, TUIC), the TUN slot, the named inbounds and the port forwards.
// Each apply hands it the wanted state; it keeps what is unchanged (its
// sockets and connections untouched), closes what changed or went away and
// starts what is new. Nothing is returned: every start writes one info
// line, every failure one error line as its operation ends.
//
// Call it from plain threads (the configuration apply), never from an I/O
// thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/constant/adapters.h"
#include "engine/constant/listener.h"
#include "engine/listener/config/config.h"
#include "engine/listener/config/tun.h"
#include "engine/listener/sing/sing.h"

namespace zarvo::listener {

void SetAllowLan(bool allow);
bool AllowLan();
void SetBindAddress(std::string host);
std::string BindAddress();

void ReCreateHTTP(int port, constant::TunnelPtr tunnel);
void ReCreateSocks(int port, constant::TunnelPtr tunnel);
void ReCreateRedir(int port, constant::TunnelPtr tunnel);
void ReCreateTProxy(int port, constant::TunnelPtr tunnel);
void ReCreateMixed(int port, constant::TunnelPtr tunnel);
void ReCreateShadowSocks(std::string ssConfig, constant::TunnelPtr tunnel);
void ReCreateVmess(std::string vmessConfig, constant::TunnelPtr tunnel);
void ReCreateTuic(sing::TuicServer cfg, constant::TunnelPtr tunnel);

// The TUN slot: the record is sorted and compared with the last one; an
// equal record only reloads the running TUN, another closes it and starts
// anew. A failed start is logged ("Start TUN listening error: %s") and the
// record stored disabled, so the same record given again tries again.
void ReCreateTun(lconfig::Tun conf, constant::TunnelPtr tunnel);
// The running TUN's record (as its start adjusted it), else the last one.
lconfig::Tun GetTunConf();

void PatchInboundListeners(std::map<std::string, constant::InboundListenerPtr> newListeners,
                           constant::TunnelPtr tunnel, bool dropOld);
void PatchTunnel(std::vector<lconfig::Tunnel> tunnels, constant::TunnelPtr tunnel);

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  // {"port":..,"socks-port":..,"redir-port":..,"tproxy-port":..,
  //  "mixed-port":..,"ss-config":..,"vmess-config":..}
  std::string JSON() const;
};
Ports GetPorts();
sing::TuicServer GetTuicConf();

// Closes the TUN inbound, empties its slot and forgets the last record, so
// the same enabled record starts a TUN again after a shutdown.
void Cleanup();

// ---- for tests ----

// The listen address of a global port: "127.0.0.1:%d" without LAN access,
// ":%d" with it and bind-address "*", else "%s:%d".
std::string GenAddr(std::string_view bind, int port, bool allowLan);
// An address whose port is 0 or empty, or that does not split, is off.
bool PortIsZero(std::string_view addr);
// The running named inbounds.
std::map<std::string, constant::InboundListenerPtr> InboundListeners();
// The registered port forwards' bound addresses by key text, TCP then UDP.
std::vector<std::string> TunnelAddresses();
// The bound address of a kind's TCP and UDP sides ("" when off): "http",
// "socks", "redir", "tproxy", "mixed".
std::pair<std::string, std::string> BoundAddresses(std::string_view kind);
// Closes every slot and registry (tests start from nothing).
void ResetForTesting();

}  // namespace zarvo::listener
