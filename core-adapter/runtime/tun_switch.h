// The desktop's TUN switch: the one adapter the core opens itself (never
// the engine configuration's own TUN, whose section the core renders
// disabled), its lock, and the empty packet-flow slot of platforms whose
// host hands packets to the core.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core-adapter/protocol/line_protocol_json.h"
#include "core-adapter/settings/tun_settings.h"
#include "engine/constant/adapters.h"
#include "engine/listener/config/tun.h"
#include "engine/listener/sing_tun/sing_tun.h"

namespace zarvo::coreadapter::runtime {

// The engine record of the desktop adapter: the desktop options with the
// fixed addresses (198.18.0.1/30, fdfe:dcba:9876::1/126) when none are set.
lconfig::Tun desktopTunRecord(const settings::DesktopTunOptions& o);

// {"routes": [{"address", "prefixLength", "subnetMask" (IPv4 only)}...]}.
protocol::RawJSON tunRoutesJSON(const std::vector<netip::Prefix>& prefixes);

class TunSwitch {
 public:
  // Opens the adapter unless one is open (steps 4-7 of switching on):
  // TUN_START_FAILED (retryable) with the cause when it cannot.
  Result<void> Start(const lconfig::Tun& record, constant::TunnelPtr tunnel,
                     const sing_tun::Seams& seams = {});
  // Closes the adapter; the slot is emptied only when closing succeeded.
  Result<void> Stop();
  // Stop as `core.tun` false reports it: TUN_STOP_FAILED (retryable) with
  // the cause when the adapter stays.
  Result<void> SwitchOff();
  bool Active() const;

 private:
  mutable std::mutex mu_;
  sing_tun::ListenerPtr listener_;
};

}  // namespace zarvo::coreadapter::runtime
