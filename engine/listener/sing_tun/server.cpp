/*
 * Brings up the TUN inbound from its options and takes it down again. New fills in defaults,
 * checks the lists and builds the flow handler, then gains in turn the interface monitor, the
 * dialer's finder and routing mark, the device, the DNS settings and the stack. What it gains is
 * stored in the Listener along the way, and a failure from that stage on runs Close, which gives
 * back what was stored. The finder and the mark are process-wide and change hands by
 * compare-and-swap, so a value set by someone else stays.
 */
#include <algorithm>
#include <cctype>

#include "engine/common/async/runtime.h"
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"
#include "engine/component/iface/iface.h"
#include "engine/component/resolver/relay.h"
#include "engine/component/resolver/resolver.h"
#include "engine/listener/sing_tun/sing_tun.h"
#include "engine/log/log.h"
#include "lib/netstack/offload.h"
#include "platform/platform.h"

namespace zarvo::sing_tun {

namespace {

constexpr int kTunAttempts = 3;
// An attempt that fails faster than this is not retried.
constexpr auto kTunRetryAfter = std::chrono::seconds(1);

platform::TunPrefix ToDevice(const netip::Prefix& p) {
  netip::Addr a = p.addr().Unmap();
  std::vector<uint8_t> b;
  if (a.Is4()) {
    auto v = a.As4();
    b.assign(v.begin(), v.end());
  } else {
    b.assign(a.As16().begin(), a.As16().end());
  }
  int bits = p.bits();
  if (a.Is4() && p.addr().Is4In6()) bits = std::max(0, bits - 96);
  return {std::move(b), bits};
}

std::vector<platform::TunPrefix> ToDevice(const std::vector<netip::Prefix>& l) {
  std::vector<platform::TunPrefix> out;
  for (const auto& p : l) out.push_back(ToDevice(p));
  return out;
}

std::string PrefixList(const std::vector<netip::Prefix>& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) s += ' ';
    s += l[i].ToString();
  }
  s += ']';
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Retries slow failures only: an open that fails within kTunRetryAfter would most likely fail the
// same way again, so the loop ends at once. The clock and the open call both come from the seams,
// so they can be replaced. `last` is set whenever the loop is left, as at least one attempt is
// made.
Result<std::unique_ptr<platform::TunDevice>> OpenWithRetries(const platform::TunOptions& o,
                                                             const Seams& seams) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kTunAttempts; ++attempt) {
    auto start = seams.now();
    auto dev = seams.open(o);
    if (dev) return dev;
    last = dev.error();
    if (seams.now() - start < kTunRetryAfter) break;
    log::Warnln("Start Tun interface timeout: %s [retrying %d/%d]", last->Text(), attempt, kTunAttempts);
  }
  return Fail(text::Errorf("configure tun interface: %w", *last));
}

}  // namespace

Listener::~Listener() { (void)Close(); }

// May be called repeatedly, and also on a listener that New has filled just partly, since each
// step checks or tolerates an empty field. The value returned is the last error met, or nothing
// when the parts closed.
std::optional<Error> Listener::Close() {
  resolver::RemoveSystemDnsBlacklist(dns_server_ip_);
  dns_server_ip_.clear();
  // Done while the adapter is still open, because the revert command addresses the link by its
  // interface name.
  if (resolved_) resolved_->Revert();
  resolved_.reset();
  // Clears the global finder only if it is still this listener's.
  if (finder_) dialer::GlobalInterfaceFinder().CompareAndSwap(finder_, nullptr);
  if (mark_ != 0) {
    // A copy, because compare_exchange_strong overwrites its first argument when it fails. The
    // global mark goes back to 0 only if it still holds the value this listener set; mark_ stays 0
    // when the mark was someone else's.
    int32_t expected = mark_;
    dialer::GlobalRoutingMark().compare_exchange_strong(expected, 0);
    mark_ = 0;
  }
  // A part that closed is let go; one that failed stays, so that a later
  // Close tries it again.
  std::optional<Error> last;
  auto closePart = [&last](auto& part) {
    if (!part) return;
    if (auto e = part->Close()) {
      last = e;
      return;
    }
    part.reset();
  };
  // The stack goes first because its link reads and writes through the device.
  closePart(stack_);
  closePart(device_);
  closePart(monitor_);
  return last;
}

void Listener::OnReload() {
  // Puts the finder back if the slot has been emptied; a finder already there is left alone.
  if (finder_) dialer::GlobalInterfaceFinder().CompareAndSwap(nullptr, finder_);
}

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, lconfig::Tun options) {
  return New(std::move(tunnel), std::move(additions), std::move(options), Seams{});
}

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, lconfig::Tun options,
                        const Seams& given) {
  Seams seams = given;
  // Empty seams fall back to the platform's open call and the steady clock, which is what the
  // overload without seams relies on.
  if (!seams.open) seams.open = platform::OpenTun;
  if (!seams.now) seams.now = [] { return std::chrono::steady_clock::now(); };

  // 1, 2, 3: additions, adjustments, the adapter name.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUN"), inbound::WithSpecialRules("")};
  if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
  options.AutoRedirect = false;
  std::string tunName;
  // A descriptor of 0 means that none was given and the adapter is opened by name, with a built-in
  // name if Device is empty. Otherwise Device is taken as written.
  if (options.FileDescriptor == 0) {
    tunName = options.Device.empty() ? std::string(kInterfaceNameBase) : options.Device;
    options.Device = tunName;
  } else {
    if (options.FileDescriptor > 0)
      log::Warnln("[TUN] get tun name failed for fd %d, fallback to use tun interface name %s",
                  options.FileDescriptor, options.Device);
    tunName = options.Device;
  }

  // 4: route lists by family.
  std::vector<netip::Prefix> route4, route6, exclude4, exclude6;
  auto split = [](std::vector<netip::Prefix>& v4, std::vector<netip::Prefix>& v6,
                  std::initializer_list<const std::vector<netip::Prefix>*> lists) {
    for (const auto* l : lists)
      for (const netip::Prefix& p : *l) {
        if (!p.IsValid()) continue;
        (p.addr().Is4() ? v4 : v6).push_back(p);
      }
  };
  split(route4, route6, {&options.RouteAddress, &options.Inet4RouteAddress, &options.Inet6RouteAddress});
  split(exclude4, exclude6,
        {&options.RouteExcludeAddress, &options.Inet4RouteExcludeAddress, &options.Inet6RouteExcludeAddress});

  // 5: defaults of the device options.
  const uint32_t mtu = options.MTU == 0 ? 9000 : options.MTU;
  const auto udpTimeout = std::chrono::seconds(options.UDPTimeout == 0 ? 300 : options.UDPTimeout);
  const auto icmpTimeout = std::chrono::seconds(options.ICMPTimeout == 0 ? 10 : options.ICMPTimeout);
  const int tableIndex =
      options.IPRoute2TableIndex == 0 ? 2022 : static_cast<int>(options.IPRoute2TableIndex);
  const int ruleIndex = options.IPRoute2RuleIndex == 0 ? 9000 : static_cast<int>(options.IPRoute2RuleIndex);

  // 6: identity and port ranges.
  auto includeUID = ParseRanges(options.IncludeUID, options.IncludeUIDRange);
  if (!includeUID) return Fail(text::Errorf("parse include_uid_range: %w", includeUID.error()));
  auto excludeUID = ParseRanges(options.ExcludeUID, options.ExcludeUIDRange);
  if (!excludeUID) return Fail(text::Errorf("parse exclude_uid_range: %w", excludeUID.error()));
  std::vector<uint32_t> srcPorts(options.ExcludeSrcPort.begin(), options.ExcludeSrcPort.end());
  if (auto r = ParseRanges(srcPorts, options.ExcludeSrcPortRange); !r)
    return Fail(text::Errorf("parse exclude_src_port_range: %w", r.error()));
  std::vector<uint32_t> dstPorts(options.ExcludeDstPort.begin(), options.ExcludeDstPort.end());
  if (auto r = ParseRanges(dstPorts, options.ExcludeDstPortRange); !r)
    return Fail(text::Errorf("parse exclude_dst_port_range: %w", r.error()));

  // 7: hardware addresses.
  for (const std::string& m : options.IncludeMACAddress)
    if (auto r = ParseMAC(m); !r) return Fail(text::Errorf("parse include_mac_address: %w", r.error()));
  for (const std::string& m : options.ExcludeMACAddress)
    if (auto r = ParseMAC(m); !r) return Fail(text::Errorf("parse exclude_mac_address: %w", r.error()));

  // 8: the DNS mode.
  const std::string& mode = options.DNSMode;
  if (!mode.empty() && mode != "hijack" && mode != "native" && mode != "disabled")
    return Fail(Error(text::Sprintf("invalid dns-mode: %s", mode)));

  // 9, 10: the hijack list and the TUN's own DNS addresses.
  std::vector<netip::AddrPort> dnsAdds;
  for (const std::string& entry : options.DNSHijack) {
    auto ap = ParseDnsHijack(entry);
    if (!ap) return Fail(text::Errorf("parse dns-hijack url error: %w", ap.error()));
    dnsAdds.push_back(*ap);
  }
  std::vector<std::string> dnsServerIp;
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address})
    for (const netip::Prefix& p : *list) {
      netip::Addr next = p.addr().Next();
      if (!next.IsValid()) continue;
      dnsAdds.emplace_back(next, 53);
      dnsServerIp.push_back(next.ToString());
    }

  // 11: the flow handler.
  sing::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::Type::TUN;
  lc.Additions = additions;
  lc.UDPTimeout = udpTimeout;
  auto shared = sing::NewListenerHandler(std::move(lc));
  if (!shared) return Fail(shared.error());
  auto executors = [] { return async::Runtime::Default().NextExecutor(); };
  auto handler = std::make_shared<ListenerHandler>(
      *shared, dnsAdds, options.Inet4Address, options.Inet6Address, options.DisableICMPForwarding, executors);

  // 12: from here on a failure closes what was opened.
  ListenerPtr l(new Listener());
  // Stores the adjusted options, with the adapter name and GSO size filled in, not the ones the
  // caller passed.
  l->options_ = options;
  l->handler_ = handler;
  l->tun_name_ = tunName;
  auto fail = [&](Error e) -> Result<ListenerPtr> {
    (void)l->Close();
    return Fail(std::move(e));
  };

  // 13: monitors.
  if (options.AutoRoute || options.AutoDetectInterface) {
    // Read for its parity with other platforms; overriding another VPN is
    // an Android matter.
    (void)text::ParseBool(platform::GetEnv("DISABLE_OVERRIDE_ANDROID_VPN").value_or(""));
    // When the default interface changes or is lost, cached interface data and the resolver's open
    // connections may belong to the old network, so both are dropped.
    auto mon = platform::StartDefaultInterfaceMonitor([](const std::optional<platform::DefaultInterface>& d) {
      if (d)
        log::Warnln("[TUN] default interface changed by monitor, => %s", d->name);
      else
        log::Errorln("[TUN] default interface lost by monitor");
      iface::FlushCache();
      resolver::ResetConnection();
    });
    if (!mon) return fail(text::Errorf("start DefaultInterfaceMonitor: %w", mon.error()));
    l->monitor_ = std::move(*mon);
  }

  // 14: the dialer's interface finder.
  if (options.AutoDetectInterface) {
    auto finder = std::make_shared<DialerInterfaceFinder>(tunName, l->monitor_);
    // The slot holds one finder per process, so a second listener with auto-detect-interface fails
    // here. finder_ is set only after the swap succeeds, so the failing listener's Close leaves
    // the first one's finder in place.
    if (!dialer::GlobalInterfaceFinder().CompareAndSwap(nullptr, finder))
      return fail(Error("not allowed two tun listener using auto-detect-interface"));
    l->finder_ = finder;
  }

  // 16: device options. Without interface binding the engine's own sockets
  // carry a routing mark whose rule keeps them out of the adapter.
  platform::TunOptions dev;
  dev.name = tunName;
  dev.mtu = mtu;
  dev.inet4_address = ToDevice(options.Inet4Address);
  dev.inet6_address = ToDevice(options.Inet6Address);
  dev.auto_route = options.AutoRoute;
  dev.strict_route = options.StrictRoute;
  dev.table_index = tableIndex;
  dev.rule_index = ruleIndex;
  dev.inet4_route_address = ToDevice(route4);
  dev.inet6_route_address = ToDevice(route6);
  dev.inet4_route_exclude_address = ToDevice(exclude4);
  dev.inet6_route_exclude_address = ToDevice(exclude6);
  dev.include_interface = options.IncludeInterface;
  dev.exclude_interface = options.ExcludeInterface;
  for (const Range& r : *includeUID) dev.include_uid.push_back({r.start, r.end});
  for (const Range& r : *excludeUID) dev.exclude_uid.push_back({r.start, r.end});
  dev.file_descriptor = static_cast<int>(options.FileDescriptor);
  // gso: the kernel's checksum and segmentation offloads, where it grants
  // them.
  dev.offload = options.GSO;
  dev.offload_max_size = options.GSOMaxSize;
  if (options.AutoRoute && !options.AutoDetectInterface) {
    // Claims the global mark if it is 0. If the exchange fails, `expected` receives the mark
    // already in force, and the device's rule then uses that one. With a mark of 5 set beforehand,
    // bypass_mark becomes 5 and mark_ stays 0, so Close will not clear it.
    int32_t expected = 0;
    if (dialer::GlobalRoutingMark().compare_exchange_strong(expected, kBypassMark)) {
      l->mark_ = kBypassMark;
      expected = kBypassMark;
    }
    dev.bypass_mark = static_cast<uint32_t>(expected);
  }

  // 17, 18: the adapter, then the blacklist.
  auto device = OpenWithRetries(dev, seams);
  if (!device) return fail(device.error());
  l->device_ = std::shared_ptr<platform::TunDevice>(std::move(*device));
  // Stored before the blacklist is changed, so that Close removes exactly the addresses added
  // here.
  l->dns_server_ip_ = dnsServerIp;
  resolver::AddSystemDnsBlacklist(dnsServerIp);
  // Where systemd-resolved runs, the adapter's DNS addresses answer every
  // name (routing domain "~."); an adapter opened by someone else is theirs.
  if (options.FileDescriptor <= 0)
    l->resolved_ = ResolvedLink::Attach(seams.resolved, l->device_->Name(), dnsServerIp);

  // 19, 20: the stack.
  netstack::StackOptions so;
  so.link = netstack::NewTunLink(l->device_, mtu);
  so.handler = handler;
  so.mtu = mtu;
  so.inet4_address = options.Inet4Address;
  so.inet6_address = options.Inet6Address;
  so.udp_timeout = udpTimeout;
  so.icmp_timeout = icmpTimeout;
  so.executors = executors;
  // Lower case, so that the name comparison below and NewStack do not depend on how the constant
  // is spelled.
  const std::string stackName = Lower(constant::String(options.Stack));
  // The userspace TCP's congestion control; the kernel's TCP keeps its own.
  bool unknownCongestion = false;
  so.congestion = netstack::ParseCongestion(options.CongestionController, &unknownCongestion);
  if (unknownCongestion && (stackName == "gvisor" || stackName == "mips"))
    log::Warnln("[TUN] unknown congestion controller %s, using cubic", options.CongestionController);
  auto stack = netstack::NewStack(stackName, std::move(so));
  if (!stack) return fail(stack.error());
  // Stored before Start, so that a failed start is closed together with the device.
  l->stack_ = std::move(*stack);
  if (auto r = l->stack_->Start(); !r) return fail(r.error());

  // 21, 22.
  if (!options.AutoDetectInterface) resolver::ResetConnection();
  std::string namePart =
      options.FileDescriptor != 0 ? text::Sprintf("%s(fd=%d)", tunName, options.FileDescriptor) : tunName;
  l->addr_str_ =
      text::Sprintf("%s(%s,%s), mtu: %d, auto route: %v, auto redir: %v, ip stack: %s, dns mode: %s",
                    namePart, PrefixList(options.Inet4Address), PrefixList(options.Inet6Address), mtu,
                    options.AutoRoute, false, std::string(constant::String(options.Stack)), options.DNSMode);
  return l;
}

}  // namespace zarvo::sing_tun
