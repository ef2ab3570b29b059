#include "engine/transport/mkcp/config.h"

#include <algorithm>

namespace zarvo::mkcp {

namespace {
uint32_t Or(uint32_t v, uint32_t d) { return v == 0 ? d : v; }
}  // namespace

Result<void> Validate(const Config& c) {
  if (c.TTI > kMaxTTI) return Fail(Errorf("mkcp: tti {} is above {} ms", c.TTI, kMaxTTI));
  if (c.UplinkCapacity > kMaxCapacity)
    return Fail(Errorf("mkcp: uplink-capacity {} is above {} MiB/s", c.UplinkCapacity, kMaxCapacity));
  if (c.DownlinkCapacity > kMaxCapacity)
    return Fail(Errorf("mkcp: downlink-capacity {} is above {} MiB/s", c.DownlinkCapacity, kMaxCapacity));
  if (c.MTU > kMaxMTU) return Fail(Errorf("mkcp: mtu {} is above {} bytes", c.MTU, kMaxMTU));
  return {};
}

Derived Derive(const Config& c, uint32_t overhead) {
  Derived d;
  d.mtu = Or(c.MTU, 1350);
  d.tti = Or(c.TTI, 50);
  const uint32_t per_second = 1000 / std::min(d.tti, kMaxTTI);
  const uint32_t up = Or(c.UplinkCapacity, 5) * 1048576u;
  const uint32_t down = Or(c.DownlinkCapacity, 20) * 1048576u;
  d.send_base = std::max<uint32_t>(8, up / d.mtu / per_second);
  d.receive_window_size = std::max<uint32_t>(8, down / d.mtu / per_second);
  // Saturating: a small MTU gives the floor, never a wrapped size.
  const uint32_t room = d.mtu > overhead + 18 ? d.mtu - overhead - 18 : 0;
  d.mss = std::max<uint32_t>(576, room);
  d.write_limit = Or(c.WriteBuffer, 2097152) / d.mtu;
  return d;
}

}  // namespace zarvo::mkcp
