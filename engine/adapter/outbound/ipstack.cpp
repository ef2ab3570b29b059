#include "engine/adapter/outbound/ipstack.h"

#include "engine/adapter/outbound/base.h"
#include "engine/dns/config.h"
#include "engine/dns/resolver.h"

#include <algorithm>
#include <random>

#include "engine/common/async/runtime.h"
#include "engine/common/text/format.h"
#include "engine/transport/congestion/tcp.h"
#include "lib/netstack/tunnel.h"

namespace zarvo::outbound {

const structure::RecordInfo& IPStackOption::Fields() {
  using S = IPStackOption;
  static const structure::RecordInfo info(
      "IPStackOption", {
                           structure::Field<&S::Mode>("Mode", R"(proxy:"mode,omitempty")"),
                           structure::Field<&S::CongestionController>(
                               "CongestionController", R"(proxy:"congestion-controller,omitempty")"),
                       });
  return info;
}

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

void IPStackOption::normalize() {
  Mode = Lower(std::move(Mode));
  CongestionController = Lower(std::move(CongestionController));
  if (Mode.empty()) Mode = "auto";
}

std::optional<Error> IPStackOption::validate() const {
  if (Mode != "auto" && Mode != "gvisor" && Mode != "mips")
    return text::Errorf("invalid IP stack mode %q; expected auto, gvisor, or mips", Mode);
  const std::string& c = CongestionController;
  if (!c.empty() && c != "cubic" && c != "reno" && c != "bbr" && c != "bbr3")
    return text::Errorf("invalid IP stack congestion controller %q; expected cubic, reno, bbr, or bbr3", c);
  return std::nullopt;
}

const Error& ErrIPNotSupported() {
  static const Error e("not supported by this stack");
  return e;
}

Task<Result<net::ConnPtr>> ipStack::DialIP(constant::Context, std::string, netip::Addr, netip::Addr) {
  co_return Fail(ErrIPNotSupported());
}

Result<net::PacketConnPtr> ipStack::ListenIP(constant::Context, std::string, netip::Addr) {
  return Fail(ErrIPNotSupported());
}

bool EventChannel::TryPut(DeviceEvent e) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(e);
  }
  cv_.notify_all();
  return true;
}

std::optional<DeviceEvent> EventChannel::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  DeviceEvent e = q_.front();
  q_.erase(q_.begin());
  return e;
}

void EventChannel::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventChannel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

// The tunnel side of lib/netstack as an ipStack. Base is ipStack for the
// compact stack and wireguardDevice for the full one.
template <class BaseT>
class TunnelIPStack : public BaseT {
 public:
  explicit TunnelIPStack(std::unique_ptr<netstack::TunnelStack> s) : s_(std::move(s)) {}
  size_t BatchSize() const override { return s_->BatchSize(); }
  Result<void> Close() override {
    if (auto e = s_->Close()) return Fail(*e);
    return {};
  }
  Task<Result<net::ConnPtr>> DialTCP(constant::Context ctx, std::string, netip::AddrPort local,
                                     netip::AddrPort remote) override {
    auto dial = s_->DialTCP(std::move(ctx), local, remote);
    auto c = co_await std::move(dial);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(std::make_shared<ipstackConn>(std::move(*c)));
  }
  Result<net::PacketConnPtr> DialUDP(constant::Context, std::string, netip::AddrPort local,
                                     netip::AddrPort remote) override {
    auto u = s_->DialUDP(local, remote);
    if (!u) return Fail(u.error());
    return net::PacketConnPtr(std::make_shared<ipstackPacketConn>(std::move(*u)));
  }
  Result<std::shared_ptr<net::Listener>> ListenTCP(constant::Context, std::string,
                                                   netip::AddrPort local) override {
    return s_->ListenTCP(local);
  }
  Result<net::PacketConnPtr> ListenUDP(constant::Context, std::string, netip::AddrPort local) override {
    auto u = s_->ListenUDP(local);
    if (!u) return Fail(u.error());
    return net::PacketConnPtr(std::make_shared<ipstackPacketConn>(std::move(*u)));
  }
  Result<uint32_t> MTU() const override { return s_->MTU(); }
  Result<std::string> Name() const override { return std::string("ipstack"); }
  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    return s_->Read(bufs, sizes, offset);
  }
  Result<void> Start() override { return s_->Start(); }
  Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    return s_->Write(bufs, offset);
  }

 protected:
  std::unique_ptr<netstack::TunnelStack> s_;
};

// The full stack: already a device; its Start brings it up and says so.
class FullStack final : public TunnelIPStack<wireguardDevice> {
 public:
  using TunnelIPStack::TunnelIPStack;
  Result<void> Start() override {
    if (auto r = s_->Start(); !r) return r;
    (void)events_.TryPut(DeviceEvent::Up);
    return {};
  }
  Result<void> Close() override {
    events_.Close();
    return TunnelIPStack::Close();
  }
  EventChannel& Events() override { return events_; }

 private:
  EventChannel events_{1};
};

}  // namespace

Result<ipStackPtr> newIPStack(const std::string& mode, const std::string& congestionController,
                              const std::vector<netip::Prefix>& prefixes, uint32_t mtu) {
  std::string m = mode == "auto" ? "mips" : mode;
  if (m != "mips" && m != "gvisor") return Fail(Error("invalid IP stack mode"));
  netstack::TunnelStackOptions o;
  o.addresses = prefixes;
  o.mtu = mtu;
  // The full stack has no choice of controller.
  if (m == "mips") {
    o.congestion = congestionController;
    // The BBRs come from the engine's controllers. Connections live on
    // several executors: the random source keeps no state to share.
    o.congestion_factory = congestion::NewTcpCongestion(congestionController, [] {
      std::random_device d;
      return uint64_t{d()} << 32 | d();
    });
  }
  o.keepalive_idle = std::chrono::seconds(15);
  o.keepalive_interval = std::chrono::seconds(15);
  o.keepalive_count = 9;
  o.executors = [] { return async::Runtime::Default().NextExecutor(); };
  auto s = netstack::NewTunnelStack(std::move(o));
  if (!s) return Fail(s.error());
  if (m == "gvisor") return ipStackPtr(std::make_shared<FullStack>(std::move(*s)));
  return ipStackPtr(std::make_shared<TunnelIPStack<ipStack>>(std::move(*s)));
}

Result<wireguardDevicePtr> newWireguardDevice(ipStackPtr stack) {
  if (auto d = std::dynamic_pointer_cast<wireguardDevice>(stack)) return d;
  if (auto r = stack->Start(); !r) return Fail(r.error());
  return wireguardDevicePtr(std::make_shared<ipStackWireguardDevice>(std::move(stack)));
}

Result<void> ipStackWireguardDevice::Start() {
  (void)events_.TryPut(DeviceEvent::Up);
  return {};
}

Result<void> ipStackWireguardDevice::Close() {
  std::call_once(closeOnce_, [&] { events_.Close(); });
  return stack_->Close();
}

Task<Result<net::ConnPtr>> ipStackNetDialer::DialContext(constant::Context ctx, std::string network,
                                                         std::string address) {
  auto ap = netip::ParseAddrPort(address);
  if (!ap) co_return Fail(text::Errorf("invalid address %q: %w", address, ap.error()));
  const std::string head = network.substr(0, 3);
  if (head == "tcp") {
    auto dial = stack->DialTCP(std::move(ctx), network, netip::AddrPort(), *ap);
    co_return co_await std::move(dial);
  }
  if (head == "udp") {
    auto u = stack->DialUDP(std::move(ctx), network, netip::AddrPort(), *ap);
    if (!u) co_return Fail(u.error());
    co_return net::NewBindPacketConn(std::move(*u), *ap);
  }
  co_return Fail(text::Errorf("invalid network %q", network));
}

Result<std::vector<netip::Prefix>> TunnelPrefixes(const std::string& ip, const std::string& ipv6) {
  std::vector<netip::Prefix> out;
  if (!ip.empty()) {
    std::string s = ip.find('/') == std::string::npos ? ip + "/32" : ip;
    auto p = netip::ParsePrefix(s);
    if (!p) return Fail(text::Errorf("ip address parse error: %w", p.error()));
    out.push_back(*p);
  }
  if (!ipv6.empty()) {
    std::string s = ipv6.find('/') == std::string::npos ? ipv6 + "/128" : ipv6;
    auto p = netip::ParsePrefix(s);
    if (!p) return Fail(text::Errorf("ipv6 address parse error: %w", p.error()));
    out.push_back(*p);
  }
  if (out.empty()) return Fail(Error("missing local address"));
  return out;
}

namespace {

class weakTunnelAdapter final : public constant::ProxyAdapter {
 public:
  weakTunnelAdapter(std::weak_ptr<constant::ProxyAdapter> o, constant::AdapterType type, std::string name,
                    std::string addr)
      : o_(std::move(o)), type_(type), name_(std::move(name)), addr_(std::move(addr)) {}
  std::string Addr() const override { return addr_; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(constant::Context ctx, constant::MetadataPtr metadata) override {
    auto o = o_.lock();
    if (!o) co_return Fail(errs::Closed());
    co_return co_await o->DialContext(std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(constant::Context ctx,
                                                            constant::MetadataPtr metadata) override {
    auto o = o_.lock();
    if (!o) co_return Fail(errs::Closed());
    co_return co_await o->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  Result<std::string> MarshalJSON() const override {
    return "{\"type\":\"" + std::string(constant::String(type_)) + "\"}";
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

 private:
  std::weak_ptr<constant::ProxyAdapter> o_;
  constant::AdapterType type_;
  std::string name_, addr_;
};

}  // namespace

Result<resolver::ResolverPtr> NewTunnelResolver(const std::vector<std::string>& dns,
                                                std::weak_ptr<constant::ProxyAdapter> outbound,
                                                constant::AdapterType type, std::string name, std::string addr,
                                                bool ipv6) {
  auto parse = dns::NameServerParser();
  if (!parse) return Fail(Error("no nameserver parser installed"));
  auto servers = parse(dns);
  if (!servers) return Fail(servers.error());
  return NewTunnelResolver(std::move(*servers), std::move(outbound), type, std::move(name), std::move(addr), ipv6);
}

resolver::ResolverPtr NewTunnelResolver(std::vector<dns::NameServer> servers,
                                        std::weak_ptr<constant::ProxyAdapter> outbound, constant::AdapterType type,
                                        std::string name, std::string addr, bool ipv6) {
  auto self = std::make_shared<weakTunnelAdapter>(std::move(outbound), type, std::move(name), std::move(addr));
  for (auto& ns : servers) ns.ProxyAdapter = self;
  dns::Config c;
  c.Main = std::move(servers);
  c.IPv6 = ipv6;
  return dns::NewResolver(std::move(c)).Main;
}

Task<Result<net::ConnPtr>> DialTunnelTCP(constant::Context ctx, std::vector<dialer::Option> opts,
                                         resolver::ResolverPtr own, std::shared_ptr<dialer::NetDialer> nd,
                                         constant::MetadataPtr metadata) {
  Result<net::ConnPtr> c = net::ConnPtr();
  if (!metadata->DstIP.IsValid() || own) {
    opts.push_back(dialer::WithResolver(own ? own : resolver::EngineResolver().Load()));
    opts.push_back(dialer::WithNetDialer(std::move(nd)));
    dialer::Dialer d = dialer::NewDialer(std::move(opts));
    auto dial = d.DialContext(ctx, "tcp", metadata->RemoteAddress());
    c = co_await std::move(dial);
  } else {
    const netip::AddrPort to(metadata->DstIP.Unmap(), metadata->DstPort);
    auto dial = nd->DialContext(ctx, "tcp", to.ToString());
    c = co_await std::move(dial);
  }
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail(Error("conn is nil"));
  co_return std::move(*c);
}

Task<Result<void>> ResolveTunnelUDP(constant::Context ctx, constant::MetadataPtr metadata,
                                    resolver::ResolverPtr own, constant::DNSPrefer prefer) {
  if ((!metadata->DstIP.IsValid() || own) && !metadata->Host.empty()) {
    auto r = own ? own : resolver::EngineResolver().Load();
    auto resolve = resolveIPWithResolver(ctx, metadata->Host, prefer, r);
    auto ip = co_await std::move(resolve);
    if (!ip) co_return Fail(text::Errorf("can't resolve ip: %w", ip.error()));
    metadata->DstIP = *ip;
  }
  co_return Result<void>{};
}

}  // namespace zarvo::outbound
