/*
 * Translates the desktop options into an engine record and opens and closes the one adapter made
 * from it. The listener slot is the whole state: filled means active, and it is read and changed
 * only under the mutex. Start fills it once, Stop empties it after a successful close, and
 * SwitchOff rewords Stop's failure for the caller.
 */
#include "core-adapter/runtime/tun_switch.h"

#include "core-adapter/protocol/api_error.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::runtime {

lconfig::Tun desktopTunRecord(const settings::DesktopTunOptions& o) {
  lconfig::Tun t;
  t.Enable = o.Enable;
  t.Device = o.Device;
  (void)constant::UnmarshalText(t.Stack, o.Stack);
  t.DNSHijack = o.DNSHijack;
  t.AutoRoute = o.AutoRoute;
  t.AutoDetectInterface = o.AutoDetectInterface;
  t.MTU = o.MTU;
  // The kernel's segmentation offload where it grants it: at the desktop's
  // MTU the adapter's cost is per packet.
  t.GSO = true;
  t.Inet4Address =
      o.Inet4Address.empty() ? std::vector{*netip::ParsePrefix("198.18.0.1/30")} : o.Inet4Address;
  t.Inet6Address =
      o.Inet6Address.empty() ? std::vector{*netip::ParsePrefix("fdfe:dcba:9876::1/126")} : o.Inet6Address;
  t.StrictRoute = o.StrictRoute;
  t.RouteExcludeAddress = o.RouteExcludeAddress;
  return t;
}

protocol::RawJSON tunRoutesJSON(const std::vector<netip::Prefix>& prefixes) {
  value::Sequence routes;
  for (const netip::Prefix& p : prefixes) {
    value::Mapping r;
    r.Set("address", value::Value(p.Masked().addr().ToString()));
    r.Set("prefixLength", value::Value(static_cast<int64_t>(p.bits())));
    if (p.addr().Is4()) {
      // For /12 the shift is by 20 and leaves 255.240.0.0. A /0 is handled apart because shifting
      // a 32-bit value by 32 is undefined.
      uint32_t mask = p.bits() == 0 ? 0 : ~uint32_t{0} << (32 - p.bits());
      r.Set("subnetMask",
            value::Value(netip::Addr::V4({static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                                          static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)})
                             .ToString()));
    }
    routes.push_back(value::Value(std::move(r)));
  }
  value::Mapping body;
  body.Set("routes", value::Value(std::move(routes)));
  auto text = value::ToJSON(value::Value(std::move(body)));
  return protocol::RawJSON{text ? *text : std::string(R"({"routes":[]})")};
}

Result<void> TunSwitch::Start(const lconfig::Tun& record, constant::TunnelPtr tunnel,
                              const sing_tun::Seams& seams) {
  // Held while the adapter opens, so two callers cannot both find the slot empty.
  std::lock_guard lock(mu_);
  if (listener_) return {};
  auto l = sing_tun::New(std::move(tunnel), {}, record, seams);
  if (!l)
    return Fail(protocol::NewAPIError("TUN_START_FAILED",
                                      "TUN 启动失败，现有代理继续运行：" + l.error().Text(), true));
  listener_ = *l;
  return {};
}

Result<void> TunSwitch::Stop() {
  std::lock_guard lock(mu_);
  if (!listener_) return {};
  // Returning here leaves the slot filled, so Active() stays true and the next Stop tries the
  // close again.
  if (auto e = listener_->Close()) return Fail(*e);
  listener_.reset();
  return {};
}

Result<void> TunSwitch::SwitchOff() {
  // Stop takes the mutex itself, so it must not be locked here: it is not recursive.
  if (auto r = Stop(); !r)
    return Fail(protocol::NewAPIError("TUN_STOP_FAILED", "移除虚拟网卡失败：" + r.error().Text(), true));
  return {};
}

bool TunSwitch::Active() const {
  std::lock_guard lock(mu_);
  return listener_ != nullptr;
}

}  // namespace zarvo::coreadapter::runtime
