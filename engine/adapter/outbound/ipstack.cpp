#include "engine/adapter/outbound/ipstack.h"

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

}  // namespace zarvo::outbound
