// A ZeroTier node of our own for tests: the platform's node and transport
// with a scripted controller. The test delivers configurations, raises the
// node's events (denials, logins, collisions ...) and decides what the node
// reports about the network; the frames the IP link sends go to `bridge`
// (a TAP device, a recorder), and frames the test injects reach the link
// as the node's frame callback. The IP link is the product's own.
//
//   auto platform = std::make_shared<testing::ZeroTierTestPlatform>();
//   auto z = outbound::NewZeroTier(option, platform, clock);
//   ... a dial starts the node; platform->node() is it ...
//   platform->node()->Deliver(config);   // status ok, callback, event 7
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/zerotier.h"
#include "tests/support/netns.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::testing {

namespace zt = platform::zerotier;

class ZeroTierTestNode final : public zt::Node {
 public:
  explicit ZeroTierTestNode(zt::NodeSettings s, uint64_t address) : settings_(std::move(s)), address_(address) {}

  // ---- the controller's script ----

  // The node now holds config (status ok) and hands it to the outbound.
  void Deliver(const zt::NetworkConfig& config, bool changed = false) {
    {
      std::lock_guard lock(mu_);
      info_ = {true, zt::NetworkStatus::OK, config};
    }
    settings_.onNetworkConfig(config);
    Raise(changed ? zt::EventCode::ConfigChanged : zt::EventCode::ConfigReady);
  }
  void SetStatus(zt::NetworkStatus status, bool known = true) {
    std::lock_guard lock(mu_);
    info_.known = known;
    info_.status = status;
  }
  void Raise(zt::EventCode code, zt::Event ev = {}) {
    ev.code = static_cast<int>(code);
    if (ev.nodeAddress == 0) ev.nodeAddress = Address();
    if (ev.nwid == 0) ev.nwid = joined_;
    settings_.onEvent(ev);
  }
  void Deny() {
    SetStatus(zt::NetworkStatus::AccessDenied);
    Raise(zt::EventCode::AccessDenied);
  }
  void RequireLogin(const std::string& authData, const std::string& url) {
    {
      std::lock_guard lock(mu_);
      info_.known = true;
      info_.status = zt::NetworkStatus::AuthenticationRequired;
      info_.config.authData = authData;
      loginURL_ = url;
    }
    zt::Event ev;
    ev.authData = authData;
    Raise(zt::EventCode::AuthenticationRequired, ev);
  }
  // A frame from the network to the link.
  void Inject(zt::Frame frame) { settings_.onFrame(std::move(frame)); }

  const zt::NodeSettings& settings() const { return settings_; }
  std::function<Result<void>(const zt::Frame&)> bridge;
  Result<void> refreshError, joinError;
  std::vector<std::pair<uint64_t, uint64_t>> orbits;

  int Joins() const {
    std::lock_guard lock(mu_);
    return joins_;
  }
  int Refreshes() const {
    std::lock_guard lock(mu_);
    return refreshes_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // ---- the node ----

  uint64_t Address() const override {
    std::lock_guard lock(mu_);
    return address_;
  }
  Result<void> Orbit(uint64_t world, uint64_t seed) override {
    if (world == 0xbad) return Fail(Error("orbit refused"));
    orbits.emplace_back(world, seed);
    return {};
  }
  Result<void> Join(uint64_t nwid) override {
    std::lock_guard lock(mu_);
    ++joins_;
    joined_ = nwid;
    if (!joinError) return joinError;
    info_.known = true;
    return {};
  }
  Result<void> RefreshNetwork(uint64_t) override {
    std::lock_guard lock(mu_);
    ++refreshes_;
    return refreshError;
  }
  zt::NetworkInfo Network(uint64_t) const override {
    std::lock_guard lock(mu_);
    return info_;
  }
  void RunBackground(std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  bool EventMatchesState(const zt::Event& ev) const override {
    std::lock_guard lock(mu_);
    switch (static_cast<zt::EventCode>(ev.code)) {
      case zt::EventCode::ConfigReady:
      case zt::EventCode::ConfigChanged:
        return info_.known && info_.status == zt::NetworkStatus::OK;
      case zt::EventCode::AccessDenied:
        return info_.status == zt::NetworkStatus::AccessDenied;
      case zt::EventCode::NotFound:
        return info_.status == zt::NetworkStatus::NotFound;
      case zt::EventCode::AuthenticationRequired:
        return info_.status == zt::NetworkStatus::AuthenticationRequired && info_.config.authData == ev.authData;
      case zt::EventCode::NetworkLeft:
        return !info_.known;
      default:
        return true;
    }
  }
  Result<void> RotateIdentity(const zt::StateStore& store) override {
    auto secret = store.Get("identity.secret");
    if (secret && *secret) (void)store.Put("identity.secret.collided", **secret);
    (void)store.Delete("identity.secret");
    (void)store.Delete("identity.public");
    return {};
  }
  Result<std::string> LoginURL(const std::string& authData) const override {
    std::lock_guard lock(mu_);
    if (loginURL_.empty() || authData != info_.config.authData) return Fail(Error("no login address"));
    return loginURL_;
  }
  uint64_t MAC(uint64_t) const override { return 0x32aa00000000ULL | (Address() & 0xffffffffULL); }
  Result<void> SendFrame(const zt::Frame& f) override {
    if (bridge) return bridge(f);
    return {};
  }
  Result<void> MulticastSubscribe(uint64_t, uint64_t) override { return {}; }
  Result<void> MulticastUnsubscribe(uint64_t, uint64_t) override { return {}; }

 private:
  zt::NodeSettings settings_;
  mutable std::mutex mu_;
  uint64_t address_;
  uint64_t joined_ = 0;
  zt::NetworkInfo info_;
  std::string loginURL_;
  int joins_ = 0, refreshes_ = 0;
  bool closed_ = false;
};

class ZeroTierTestTransport final : public zt::Transport {
 public:
  explicit ZeroTierTestTransport(zt::TransportConfig c) : config(std::move(c)) {}
  Result<void> Start(std::stop_token, std::shared_ptr<zt::Node>) override { return startError; }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void WaitNodeWorkers() override {}
  std::vector<std::string> DirectPaths() const override { return {"127.0.0.1:9993"}; }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  zt::TransportConfig config;
  Result<void> startError;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
};

class ZeroTierTestPlatform final : public zt::Platform {
 public:
  Result<zt::PlanetPtr> ParsePlanet(std::span<const uint8_t> bytes) override {
    auto p = std::make_shared<zt::Planet>();
    p->bytes.assign(bytes.begin(), bytes.end());
    return zt::PlanetPtr(std::move(p));
  }
  Result<zt::TransportPtr> NewTransport(const zt::TransportConfig& config) override {
    std::lock_guard lock(mu_);
    transport_ = std::make_shared<ZeroTierTestTransport>(config);
    return zt::TransportPtr(transport_);
  }
  // Node addresses are handed out in turn, so a rotated identity comes back
  // under a new one; a configured identity keeps its own.
  Result<zt::NodePtr> NewNode(zt::NodeSettings settings) override {
    std::function<Result<void>(const zt::Frame&)> bridge;
    uint64_t address;
    {
      std::lock_guard lock(mu_);
      if (!nodeError) return Fail(nodeError.error());
      address = settings.identity.address != 0 ? settings.identity.address : nextAddress_++;
      bridge = bridge_;
    }
    auto n = std::make_shared<ZeroTierTestNode>(std::move(settings), address);
    n->bridge = std::move(bridge);
    if (onNode) onNode(*n);
    std::lock_guard lock(mu_);
    node_ = n;  // before the count, so a count seen means its node is there
    ++nodes_;
    return zt::NodePtr(n);
  }
  zt::IPLinkPtr NewIPLink(uint64_t nwid, zt::NodePtr sender, zt::WallClock clock) override {
    return zt::NewEthernetIPLink(nwid, std::move(sender), std::move(clock));
  }

  std::shared_ptr<ZeroTierTestNode> node() const {
    std::lock_guard lock(mu_);
    return node_;
  }
  std::shared_ptr<ZeroTierTestTransport> transport() const {
    std::lock_guard lock(mu_);
    return transport_;
  }
  int Nodes() const {
    std::lock_guard lock(mu_);
    return nodes_;
  }
  void SetBridge(std::function<Result<void>(const zt::Frame&)> b) {
    std::lock_guard lock(mu_);
    bridge_ = std::move(b);
  }
  Result<void> nodeError;
  // Runs on every new node before NewNode returns (events during creation).
  std::function<void(ZeroTierTestNode&)> onNode;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ZeroTierTestNode> node_;
  std::shared_ptr<ZeroTierTestTransport> transport_;
  std::function<Result<void>(const zt::Frame&)> bridge_;
  uint64_t nextAddress_ = 0x1a2b3c4d01ULL;
  int nodes_ = 0;
};

// One frame out of a TAP device: destination, source, EtherType, payload.
inline Result<void> WriteZeroTierFrame(int fd, const zt::Frame& f) {
  std::vector<uint8_t> b(14);
  for (int i = 0; i < 6; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(f.dstMAC >> (8 * (5 - i)));
  for (int i = 0; i < 6; ++i) b[static_cast<size_t>(6 + i)] = static_cast<uint8_t>(f.srcMAC >> (8 * (5 - i)));
  b[12] = static_cast<uint8_t>(f.etherType >> 8), b[13] = static_cast<uint8_t>(f.etherType);
  b.insert(b.end(), f.payload.begin(), f.payload.end());
  if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return Fail(Error::FromErrno(errno));
  return {};
}

// The frames of the test node's network bridged to a TAP device in a
// namespace the test made, so the kernel there is the network's other
// member. The device is opened from a thread that enters the namespace;
// this process's own namespace is untouched.
class ZeroTierTapBridge {
 public:
  static std::unique_ptr<ZeroTierTapBridge> Open(const std::string& ns, const std::string& dev, std::string* err) {
    int fd = -1;
    std::string why;
    std::thread([&] {
      const int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
        why = "enter " + ns + ": " + std::strerror(errno);
        if (nsfd >= 0) ::close(nsfd);
        return;
      }
      ::close(nsfd);
      fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      ifreq ifr{};
      ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
      if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        why = "open " + dev + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }).join();
    if (fd < 0) {
      if (err) *err = why;
      return nullptr;
    }
    return std::unique_ptr<ZeroTierTapBridge>(new ZeroTierTapBridge(fd));
  }
  ~ZeroTierTapBridge() {
    const char b = 0;
    (void)!::write(wake_[1], &b, 1);
    if (reader_.joinable()) reader_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(fd_);
  }

  // Frames the platform's nodes send go out of the device; frames the
  // kernel sends go to the platform's current node.
  void Attach(ZeroTierTestPlatform& platform) {
    platform.SetBridge([this](const zt::Frame& f) { return WriteZeroTierFrame(fd_, f); });
    reader_ = std::thread([this, &platform] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 14) continue;
        zt::Frame f;
        auto node = platform.node();
        if (!node) continue;
        f.nwid = joined;
        for (int i = 0; i < 6; ++i) f.dstMAC = f.dstMAC << 8 | buf[static_cast<size_t>(i)];
        for (int i = 6; i < 12; ++i) f.srcMAC = f.srcMAC << 8 | buf[static_cast<size_t>(i)];
        f.etherType = static_cast<uint16_t>(buf[12] << 8 | buf[13]);
        f.payload.assign(buf.begin() + 14, buf.begin() + n);
        node->Inject(std::move(f));
      }
    });
  }
  uint64_t joined = 0;  // the network ID the frames belong to

 private:
  explicit ZeroTierTapBridge(int fd) : fd_(fd) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  int fd_;
  int wake_[2] = {-1, -1};
  std::thread reader_;
};

// The network's other member for the tests that go through the kernel: a
// namespace "zt" with the TAP device zt0 at 10.147.17.1/24 and fd80::1/64,
// nginx there on port 80 of both (its page: kZeroTierLabPage) and dnsmasq
// on 10.147.17.1:53 answering nas.lab with 10.147.17.1 (queries logged).
inline constexpr const char* kZeroTierLabPage = "zerotier page";

class ZeroTierLab {
 public:
  ZeroTierLab() {
    ns_ = lab_.Add("zt");
    lab_.Run({
        "ip -n " + ns_ + " tuntap add dev zt0 mode tap",
        "ip -n " + ns_ + " addr add 10.147.17.1/24 dev zt0",
        "ip -n " + ns_ + " addr add fd80::1/64 dev zt0 nodad",
        "ip -n " + ns_ + " link set zt0 up",
    });
    if (!lab_.Ok()) return;
    const std::string d = dir_.path();
    std::ofstream(d + "/index.html") << kZeroTierLabPage << "\n";
    std::ofstream(d + "/nginx.conf") << NginxConfig(
        d, "  server {\n    listen 10.147.17.1:80;\n    listen [fd80::1]:80;\n    root " + d + ";\n  }\n");
    if (auto p = Peer::Start(
            {"ip", "netns", "exec", ns_, "nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
            d + "/nginx.out"))
      nginx_.emplace(std::move(*p));
    if (auto p = Peer::Start({"ip", "netns", "exec", ns_, "dnsmasq", "--no-daemon", "--port=53", "--listen-address=10.147.17.1",
                        "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--pid-file=",
                        "--address=/nas.lab/10.147.17.1", "--log-queries"},
                       d + "/dnsmasq.out"))
      dns_.emplace(std::move(*p));
    if (!nginx_ || !dns_) {
      error_ = "nginx or dnsmasq did not start";
      return;
    }
    // Both listen once their sockets show in the namespace.
    if (!WaitUntil([&] {
          const std::string l = ShellOutput("ip netns exec " + ns_ + " ss -ltnH");
          return l.find("10.147.17.1:53") != std::string::npos && l.find("10.147.17.1:80") != std::string::npos;
        })) {
      error_ = "nginx or dnsmasq is not listening";
      return;
    }
    tap_ = ZeroTierTapBridge::Open(ns_, "zt0", &error_);
  }
  // What failed, or empty.
  std::string Error() const { return !lab_.Ok() ? lab_.Error() : (tap_ ? std::string() : error_); }
  // Frames of the platform's nodes on network nwid go through the device.
  void Attach(ZeroTierTestPlatform& platform, uint64_t nwid) {
    tap_->joined = nwid;
    tap_->Attach(platform);
  }
  std::string DnsLog() const { return ShellOutput("cat " + dir_.File("dnsmasq.out")); }

 private:
  NetnsLab lab_;
  std::string ns_;
  TempDir dir_;
  std::optional<Peer> nginx_, dns_;
  std::string error_;
  std::unique_ptr<ZeroTierTapBridge> tap_;
};

// The ZeroTier network the tests share: the kernel's side at .1 and
// fd80::1, ours at .2 and fd80::2.
inline zt::NetworkConfig ZeroTierTestConfig(uint64_t nwid) {
  zt::NetworkConfig c;
  c.nwid = nwid;
  c.revision = 1;
  c.name = "lab";
  c.mtu = 2800;
  c.assigned = {"10.147.17.2/24", "fd80::2/64"};
  c.routes = {{"10.147.17.0/24", "", 0, 0}, {"fd80::/64", "", 0, 0}};
  return c;
}

}  // namespace zarvo::testing
