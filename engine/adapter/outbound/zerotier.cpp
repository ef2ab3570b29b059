/*
 * Runs a ZeroTier node inside the process and offers it as a proxy outbound: flows are dialed on
 * an IP stack whose packets travel as the node's frames. NewZeroTier checks the options and
 * returns an idle object; a dial or listen then goes through ensureStarted, which starts the
 * runtime and waits until a network configuration has produced a stack. Frame and configuration
 * callbacks just queue work for two long-lived threads, and one more thread per stack carries
 * packets the other way. operationMu_ serialises starting, applying and closing and is held shared
 * by the packet path; stateMu_ guards the published pointers and is taken second.
 * configGeneration_ lets work begun under older state be recognised and dropped.
 */
#include "engine/adapter/outbound/zerotier.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>

#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/component/iface/iface.h"
#include "engine/constant/path/path.h"
#include "engine/dns/resolver.h"
#include "engine/log/log.h"
#include "platform/fileio.h"
#include "platform/safefile.h"

namespace zarvo::outbound {

namespace zt = platform::zerotier;

// The function-local static is built on the first call and shared afterwards; C++ makes that
// initialisation thread-safe.
const structure::RecordInfo& ZeroTierOrbitOption::Fields() {
  using S = ZeroTierOrbitOption;
  static const structure::RecordInfo info("ZeroTierOrbitOption",
                                          {
                                              structure::Field<&S::World>("World", R"(proxy:"world")"),
                                              structure::Field<&S::Seed>("Seed", R"(proxy:"seed")"),
                                          });
  return info;
}

// Zero values double as "not set": NewZeroTier reads an MTU of 0, an empty planet or an empty
// state-dir as absent and then skips the check or fills in a default.
const structure::RecordInfo& ZeroTierOption::Fields() {
  using S = ZeroTierOption;
  static const structure::RecordInfo info(
      "ZeroTierOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Network>("Network", R"(proxy:"network")"),
          structure::Field<&S::StateDir>("StateDir", R"(proxy:"state-dir,omitempty")"),
          structure::Field<&S::IdentitySecret>("IdentitySecret", R"(proxy:"identity-secret,omitempty")"),
          structure::Field<&S::Planet>("Planet", R"(proxy:"planet,omitempty")"),
          structure::Field<&S::MTU>("MTU", R"(proxy:"mtu,omitempty")"),
          structure::Field<&S::IPStack>("IPStack", R"(proxy:"ip-stack,omitempty")"),
          structure::Field<&S::PhysicalMTU>("PhysicalMTU", R"(proxy:"physical-mtu,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::RemoteDnsResolve>("RemoteDnsResolve", R"(proxy:"remote-dns-resolve,omitempty")"),
          structure::Field<&S::Dns>("Dns", R"(proxy:"dns,omitempty")"),
          structure::Field<&S::LowBandwidth>("LowBandwidth", R"(proxy:"low-bandwidth,omitempty")"),
          structure::Field<&S::EncryptedHello>("EncryptedHello", R"(proxy:"encrypted-hello,omitempty")"),
          structure::Field<&S::PrimaryPort>("PrimaryPort", R"(proxy:"primary-port,omitempty")"),
          structure::Field<&S::SecondaryPort>("SecondaryPort", R"(proxy:"secondary-port,omitempty")"),
          structure::Field<&S::TCPFallbackMode>("TCPFallbackMode", R"(proxy:"tcp-fallback-mode,omitempty")"),
          structure::Field<&S::TCPFallbackRelay>("TCPFallbackRelay", R"(proxy:"tcp-fallback-relay,omitempty")"),
          structure::Field<&S::Orbit>("Orbit", R"(proxy:"orbit,omitempty")"),
          structure::Field<&S::RemoteTraceTarget>("RemoteTraceTarget",
                                                  R"(proxy:"remote-trace-target,omitempty")"),
          structure::Field<&S::RemoteTraceLevel>("RemoteTraceLevel", R"(proxy:"remote-trace-level,omitempty")"),
      });
  return info;
}

// Gives outbounds with different names on one network separate folders. The name is hashed because
// it may hold characters that do not belong in a path. The folder follows from both texts as
// written, so renaming an outbound points it at another folder, away from its earlier state.
std::string ZeroTierDefaultStateDir(const std::string& network, const std::string& name) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  // Six digest bytes give 12 hex digits, so the last path element is the network text, a dash and
  // those 12 digits.
  return "zerotier/" + network + "-" + text::HexEncode(std::span<const uint8_t>(digest, 6));
}

namespace {

// The file's bytes; errors as "open <path>: <reason>".
Result<std::string> zeroTierReadFile(const std::string& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return Fail(text::Errorf("open %s: %w", p, Error::FromErrno(errno)));
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end of the file and on an error, and ferror tells the two apart.
  // errno is saved before fclose, which may overwrite it.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return Fail(text::Errorf("read %s: %w", p, Error::FromErrno(err)));
  return out;
}

}  // namespace

// ---- state folder ----

std::string zeroTierStateFS::path(const std::string& name) const {
  // Object names use "/" between folders, which the system's paths share.
  return directory_ + "/" + name;
}

// Reads a whole state object. Errors are passed on unwrapped, so the store can still test what
// kind they are.
Result<std::string> zeroTierStateFS::Open(const std::string& name) {
  auto f = platform::RegularFile::Open(path(name), platform::RegularFile::Access::kRead, false);
  if (!f) return Fail(f.error());
  auto info = f->Stat();
  if (!info) return Fail(info.error());
  // The size from Stat fixes the buffer, so bytes appended to the file after that call are not
  // read.
  std::string data(info->size, '\0');
  size_t got = 0;
  while (got < data.size()) {
    auto n = f->ReadAt(data.data() + got, data.size() - got, got);
    if (!n) return Fail(n.error());
    // A read of zero bytes means that the file ended before the size Stat gave. Without this exit
    // the loop would spin, as got would stop growing.
    if (*n == 0) break;
    got += *n;
  }
  // Cuts the zero bytes left at the end when the file turned out shorter than expected; otherwise
  // they would pass for content.
  data.resize(got);
  return data;
}

// Creates the object's parent folders, open to the owner alone, and then replaces the file in one
// step. rfind always finds a slash because path() puts one after the directory: for the name "a/b"
// the folder made is directory_ plus "/a". A failure is both logged and returned.
Result<void> zeroTierStateFS::WriteFile(const std::string& name, std::string_view data, unsigned permission) {
  const std::string p = path(name);
  Result<void> r = platform::MkdirAll(p.substr(0, p.rfind('/')), 0700);
  if (r) r = platform::WriteFileAtomic(p, data, permission);
  if (!r) log::Warnln("[ZeroTier](%s) unable to write state object %s: %v", outbound_, name, r.error().Text());
  return r;
}

Result<void> zeroTierStateFS::Remove(const std::string& name) { return platform::RemoveFile(path(name)); }

// ---- construction ----

ZeroTier::ZeroTier(const BaseOption& base, zt::PlatformPtr platform, ZeroTierClock clock)
    : Base(base), platform_(std::move(platform)), clock_(std::move(clock)) {}

// The background threads work through a raw this, so Close has to stop and join them before the
// members are destroyed. An earlier explicit Close makes this one return at once.
ZeroTier::~ZeroTier() { (void)Close(); }

// Supplies the production platform; the other overload lets the caller replace the node, the
// transport and the clock.
Result<std::shared_ptr<ZeroTier>> NewZeroTier(const ZeroTierOption& option) {
  return NewZeroTier(option, zt::NewProductPlatform());
}

// Checks the options in numbered steps and starts nothing: no node, no transport and no thread
// exists when it returns. A failure up to step 13 has nothing to undo, since the object is built
// in step 14.
Result<std::shared_ptr<ZeroTier>> NewZeroTier(const ZeroTierOption& in, zt::PlatformPtr platform,
                                              ZeroTierClock clock) {
  // The copy collects the defaults and normalised values filled in below and ends up as option_,
  // so later code need not handle an unset fallback mode, relay or state folder again.
  ZeroTierOption o = in;
  // 1.
  auto nwid = zt::ParseNetworkID(o.Network);
  if (!nwid) return Fail(nwid.error());
  // 2. The text holds the private key: no message quotes it.
  zt::Identity identity;
  // Without a secret the identity keeps its zero address, which recoverIdentityCollision later
  // reads as "not configured, may be replaced".
  if (!o.IdentitySecret.empty()) {
    auto id = zt::ParseIdentity(o.IdentitySecret);
    if (!id) return Fail(text::Errorf("parse ZeroTier identity-secret: %w", id.error()));
    // An identity can parse with its public part alone, so the private half is checked separately
    // before the validation.
    if (!id->HasPrivate())
      return Fail(text::Errorf("ZeroTier identity-secret must contain private keys: %w", zt::ErrIdentityNoPrivateKey()));
    if (auto v = zt::ValidateIdentity(*id); !v)
      return Fail(text::Errorf("validate ZeroTier identity-secret: %w", v.error()));
    identity = *id;
  }
  // 3, 4.
  if (o.MTU != 0 && (o.MTU < 1280 || o.MTU > 10000))
    return Fail(text::Errorf("ZeroTier MTU must be between %d and %d", 1280, 10000));
  // Zero skips the check, as it does for the MTU above. The bounds are inclusive: 510 and 10324
  // pass, 509 and 10325 fail.
  if (o.PhysicalMTU != 0 && (o.PhysicalMTU < 510 || o.PhysicalMTU > 10324))
    return Fail(text::Errorf("ZeroTier physical MTU must be between %d and %d", 510, 10324));
  // 5.
  zt::PlanetPtr planet;
  if (!o.Planet.empty()) {
    auto& paths = path::Path();
    const std::string p = paths.Resolve(o.Planet);
    // The check is made on the resolved path and before the file is opened, so a path it refuses
    // is not read.
    if (!paths.IsSafePath(p)) return Fail(paths.ErrNotSafePath(p));
    auto bytes = zeroTierReadFile(p);
    if (!bytes) return Fail(text::Errorf("read ZeroTier planet: %w", bytes.error()));
    auto parsed = platform->ParsePlanet(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (!parsed) return Fail(text::Errorf("parse ZeroTier planet: %w", parsed.error()));
    planet = *parsed;
  }
  // 6.
  std::vector<zeroTierOrbit> orbits;
  std::set<uint64_t> worlds;
  for (const auto& e : o.Orbit) {
    auto orbit = zt::ParseOrbit(e.World, e.Seed);
    if (!orbit) return Fail(orbit.error());
    // Duplicates are found by the parsed world number and not by its text, so two entries naming
    // the same world are refused even if their seeds differ.
    if (!worlds.insert(orbit->world).second)
      return Fail(Error("duplicate ZeroTier orbit world " + zt::NetworkIDString(orbit->world)));
    orbits.push_back({orbit->world, orbit->seed});
  }
  // 7.
  const std::string mode = o.TCPFallbackMode.empty() ? "auto" : o.TCPFallbackMode;
  if (!zt::ParseFallbackMode(mode))
    return Fail(text::Errorf("invalid ZeroTier TCP fallback mode %q; expected auto, force, or disable",
                             o.TCPFallbackMode));
  // The default goes back into the options because wireTransportConfig parses this field again.
  // The error above quotes the field before this assignment, so it shows the user's own text.
  o.TCPFallbackMode = mode;
  // 8.
  o.IPStack.normalize();
  if (auto e = o.IPStack.validate()) return Fail(*e);
  // 9.
  if (o.TCPFallbackRelay.empty()) o.TCPFallbackRelay = kZeroTierDefaultTCPRelay;
  // 10, 11.
  uint64_t traceTarget = 0;
  // A target of 0 stands for "none" and is handed to the node as such.
  if (!o.RemoteTraceTarget.empty()) {
    auto a = zt::ParseAddress(o.RemoteTraceTarget);
    if (!a) return Fail(Error("ZeroTier remote trace target must be a 10-digit node ID"));
    traceTarget = *a;
  }
  if (o.RemoteTraceLevel > 30)
    return Fail(text::Errorf("ZeroTier remote trace level must be between %d and %d", 0, 30));
  // 12.
  std::vector<dns::NameServer> servers;
  // The configured servers are parsed only when remote resolving is on, so with it off a bad entry
  // goes unreported. The parsed list takes precedence over the servers a controller sends; see
  // resolverForNetworkConfig.
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    auto parse = dns::NameServerParser();
    if (!parse) return Fail(Error("no nameserver parser installed"));
    auto r = parse(o.Dns);
    if (!r) return Fail(r.error());
    servers = std::move(*r);
  }
  // 13.
  if (o.StateDir.empty()) o.StateDir = ZeroTierDefaultStateDir(o.Network, o.Name);
  {
    auto& paths = path::Path();
    // A default folder and one from the configuration pass through the same resolving and the same
    // check.
    o.StateDir = paths.Resolve(o.StateDir);
    if (!paths.IsSafePath(o.StateDir)) return Fail(paths.ErrNotSafePath(o.StateDir));
  }
  // 14.
  BaseOption b = NewBaseOption(o.Name, o.Network, constant::AdapterType::ZeroTier, o.UDP, o.Basic);
  // Set after NewBaseOption, so these values win over whatever the basic options ask for.
  b.TFO = false;
  b.MPTCP = false;
  // The object has to be owned by a shared pointer from the start, because DialContext and others
  // call shared_from_this.
  auto z = std::make_shared<ZeroTier>(b, std::move(platform), std::move(clock));
  // This context lasts as long as the outbound, and each runtime's context is derived from it, so
  // cancelling it in Close reaches a running node too.
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  z->ctx_ = ctx;
  z->cancel_ = cancel;
  z->networkID_ = *nwid;
  z->configuredIdentity_ = identity;
  z->planet_ = std::move(planet);
  z->orbits_ = std::move(orbits);
  z->remoteTraceTarget_ = traceTarget;
  z->dns_ = std::move(servers);
  z->stateStore_ = std::make_shared<zt::StateStore>(std::make_shared<zeroTierStateFS>(o.StateDir, o.Name));
  z->dialer_ = o.Basic.NewDialer(z->DialOptions());
  // Moved last because the lines above still read the name, the state folder and the basic options
  // from o. wireTransportConfig reads option_ and dialer_, so it can run only after this.
  z->option_ = std::move(o);
  // 15.
  auto wire = z->wireTransportConfig();
  // This config is checked and then thrown away, as startLocked builds a new one. The trial makes
  // a bad combination fail when the outbound is created and not at its first use.
  if (wire) wire = [&]() -> Result<zt::TransportConfig> {
    if (auto v = zt::ValidateTransportConfig(*wire); !v) return Fail(v.error());
    return std::move(*wire);
  }();
  if (!wire) {
    z->cancel_();
    return Fail(wire.error());
  }
  return z;
}

// Called once as a trial by NewZeroTier and again for each start. It relies on the defaults
// already stored in option_: an empty fallback mode, for instance, was replaced by "auto" before.
Result<zt::TransportConfig> ZeroTier::wireTransportConfig() const {
  zt::TransportConfig c;
  c.dialer = dialer_ ? std::make_shared<zeroTierTransportDialer>(dialer_) : nullptr;
  // A callback and not a list, so each call sees the interfaces as they are at that moment. A
  // failure to list them is returned instead of an empty set.
  c.interfaces = []() -> Result<std::vector<zt::TransportInterface>> {
    auto m = iface::Interfaces();
    if (!m) return Fail(m.error());
    std::vector<zt::TransportInterface> out;
    for (const auto& [name, i] : **m) {
      zt::TransportInterface t{i->Name, i->Flags, {}};
      for (const auto& p : i->Addresses) t.prefixes.push_back(p.ToString());
      out.push_back(std::move(t));
    }
    return out;
  };
  c.interfaceName = option_.Basic.Interface;
  // Shared sockets would bypass the proxy the transport dials through.
  c.sharedUDPSockets = option_.Basic.DialerProxy.empty();
  c.primaryPort = option_.PrimaryPort;
  c.secondaryPort = option_.SecondaryPort;
  auto mode = zt::ParseFallbackMode(option_.TCPFallbackMode);
  if (!mode) return Fail(mode.error());
  c.fallbackMode = *mode;
  c.fallbackRelay = option_.TCPFallbackRelay;
  // Captures a copy of the name and not this, so the transport can log without depending on the
  // outbound's lifetime.
  c.log = [name = name_](zt::TransportLogLevel level, const std::string& m) {
    if (level == zt::TransportLogLevel::Info)
      log::Infoln("[ZeroTier](%s) %s", name, m);
    else
      log::Debugln("[ZeroTier](%s) %s", name, m);
  };
  return c;
}


// ---- runtime ----

// One running node with its transport and IP link. node, nodeAddress,
// ipLink and wire are set under the outbound's stateMu_ once the node
// exists; callbacks raised while it is made see them unset.
struct zeroTierRuntime {
  // A placeholder until startLocked installs a context derived from the outbound's.
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;
  std::stop_source stop;
  zt::NodePtr node;
  // Kept so that a collision event can be matched with the node it was raised for.
  uint64_t nodeAddress = 0;
  zt::IPLinkPtr ipLink;
  zt::TransportPtr wire;
  std::vector<std::thread> workers;
  // Counted per runtime, so a restarted node begins with a fresh count and reports its first drop
  // at once.
  zeroTierFrameDrops drops;
  std::once_flag closeOnce;

  // Context, transport, its node workers, the two tasks, the node, then
  // the given stack.
  Result<void> close(const ipStackPtr& stack) {
    // A repeated close skips this part, while a stack passed in is still closed below. startLocked
    // sets cancel before it can reach close, so the call here does not meet an empty function.
    std::call_once(closeOnce, [this] {
      cancel();
      stop.request_stop();
      // The transport goes first, so that its workers stop calling into the node. It is null when
      // a start failed before the runtime was filled in.
      if (wire) {
        wire->Close();
        wire->WaitNodeWorkers();
      }
      // These threads hold a shared pointer to the runtime and call into the node and the link, so
      // they must have ended before the node is closed.
      for (auto& t : workers)
        if (t.joinable()) t.join();
      if (node) node->Close();
    });
    if (stack) return stack->Close();
    return {};
  }
};

// Limits the drop warning to one per ten seconds and returns the number to report. With drops at
// 0, 3, 7 and 12 seconds, the first returns 1, the next two return nothing, and the last returns
// 3, which covers the two silent ones.
std::optional<uint64_t> zeroTierFrameDrops::Drop(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  ++count_;
  // reported_ is needed because last_ means nothing before the first report; with it the first
  // drop is reported without delay.
  if (!reported_ || now - last_ >= std::chrono::seconds(10)) {
    reported_ = true;
    last_ = now;
    return std::exchange(count_, 0);
  }
  return std::nullopt;
}

namespace {

// Given to callers once the outbound is closing. recoverIdentityCollision tests for it, so that a
// shutdown is not logged as a failed restart.
const Error& errZeroTierClosed() {
  static const Error e("ZeroTier outbound closed");
  return e;
}

// Work begun under an older generation, runtime or configuration; never
// recorded or logged.
const Error& errZeroTierStale() {
  static const Error e("stale ZeroTier network configuration");
  return e;
}

// Errors that merely say the stack was closed. The packet loops still invalidate the stack on them
// but do not log a failure.
bool zeroTierClosedError(const Error& e) { return Is(e, errs::Closed()) || Is(e, std::errc::bad_file_descriptor); }

// Wakes a wait when the context ends.
async::Arm zeroTierContextArm(const Context& c) {
  return [c](async::Wake w) -> async::Unregister {
    // The registration sits behind a shared pointer so that the returned function can be copied
    // while one registration stays in force. Running that function drops the pointer and with it
    // the wake-up.
    auto reg = std::make_shared<Context::Registration>(c.OnDone([w] { w(); }));
    return [reg]() mutable { reg.reset(); };
  };
}

// The outbound as its resolver's name servers see it: held weakly, so the
// resolver inside the outbound does not keep it alive.
class ztTunnelAdapter final : public constant::ProxyAdapter {
 public:
  ztTunnelAdapter(std::weak_ptr<ZeroTier> z, std::string name, std::string addr)
      : z_(std::move(z)), name_(std::move(name)), addr_(std::move(addr)) {}
  std::string Addr() const override { return addr_; }
  // Does nothing, because the adapter merely refers to the outbound and must not shut it down
  // along with a name server.
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override {
    // The strong pointer is held across the await, so the outbound outlives a dial in progress.
    // Once the outbound is gone, the name server gets a closed error.
    auto z = z_.lock();
    if (!z) co_return Fail(errs::Closed());
    co_return co_await z->DialContext(std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const Metadata&) const override { return true; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override {
    auto z = z_.lock();
    if (!z) co_return Fail(errs::Closed());
    co_return co_await z->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  Result<std::string> MarshalJSON() const override { return std::string("{\"type\":\"ZeroTier\"}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::ZeroTier; }
  constant::ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }

 private:
  std::weak_ptr<ZeroTier> z_;
  std::string name_, addr_;
};

// One address that does not parse fails the whole list, so no stack is made with part of its
// addresses.
Result<std::vector<netip::Prefix>> zeroTierPrefixes(const zt::NetworkConfig& c) {
  std::vector<netip::Prefix> out;
  for (const auto& a : c.assigned) {
    auto p = netip::ParsePrefix(a);
    if (!p) return Fail(text::Errorf("parse ZeroTier managed address %s: %w", a, p.error()));
    out.push_back(*p);
  }
  return out;
}

// The assigned addresses as collections: same count, each matched once.
bool zeroTierSameAddresses(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  // Sorted copies make the order irrelevant: {A, B} equals {B, A}, while {A, A, B} and {A, B, B}
  // differ. A controller that only reorders its addresses therefore does not cause a new stack and
  // broken connections.
  std::vector<std::string> x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// Writes {"a", "b"} as "[a b]" and an empty list as "[]".
std::string zeroTierList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

std::string zeroTierRoutes(const std::vector<zt::Route>& v) {
  std::vector<std::string> parts;
  for (const auto& r : v) parts.push_back(r.gateway.empty() ? r.target : r.target + " via " + r.gateway);
  return zeroTierList(parts);
}

// The packet connection of a UDP association: every send checks that the
// destination still goes through the link and stack it was opened on.
class zeroTierPacketConn final : public detail::ForwardPacketConn {
 public:
  zeroTierPacketConn(net::PacketConnPtr pc, std::function<Result<void>(const netip::Addr&)> validate)
      : ForwardPacketConn(std::move(pc)), validateDestination_(std::move(validate)) {}
  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override { return pc_->ReadFrom(buf); }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    // Only the check uses the unmapped form, so an IPv4-mapped IPv6 address is judged as IPv4. The
    // inner connection gets the destination as the caller gave it.
    const netip::Destination d = to.Unmap();
    if (!d.IsIP()) co_return Fail(text::Errorf("invalid ZeroTier UDP destination %v", to.ToString()));
    // Checked per datagram, because one association can send to many destinations and the stack
    // can be replaced between two sends.
    if (auto v = validateDestination_(d.addr()); !v) co_return Fail(v.error());
    co_return co_await pc_->WriteTo(buf, std::move(to));
  }

 private:
  std::function<Result<void>(const netip::Addr&)> validateDestination_;
};

}  // namespace

// The caller holds stateMu_ exclusively. ensureStarted reads the notification generation under the
// same mutex, so a change cannot slip in unseen between its check and that read.
void ZeroTier::notifyStateLocked() { stateCh_.Notify(); }

// The tasks use a raw this, which is why Close joins the threads collected here. A finished thread
// stays in the list until then.
void ZeroTier::spawn(std::function<void()> task) {
  std::lock_guard lock(threadsMu_);
  threads_.emplace_back(std::move(task));
}

// The configured MTU can lower the network's value but not raise it. Network 0 gives 2800, network
// 1000 is lifted to 1280, network 2800 with option 1400 gives 1400, and network 1500 with option
// 9000 stays at 1500. The result lies between 1280 and 10000, as NewZeroTier refuses options
// outside that range.
uint32_t ZeroTier::stackMTU(uint32_t networkMTU) const {
  uint32_t m = networkMTU == 0 ? 2800 : std::clamp<uint32_t>(networkMTU, 1280, 10000);
  if (option_.MTU != 0 && static_cast<uint32_t>(option_.MTU) < m) m = static_cast<uint32_t>(option_.MTU);
  return m;
}

// This getter and the ones after it return copies taken under a shared lock. A copied pointer
// stays usable after the state moves on, but it may already be out of date when the caller looks
// at it.
ipStackPtr ZeroTier::currentStack() const {
  std::shared_lock lock(stateMu_);
  return tunDevice_;
}
resolver::ResolverPtr ZeroTier::currentResolver() const {
  std::shared_lock lock(stateMu_);
  return resolver_;
}
std::optional<Error> ZeroTier::networkError() const {
  std::shared_lock lock(stateMu_);
  return networkErr_;
}
std::string ZeroTier::authURL() const {
  std::shared_lock lock(stateMu_);
  return authURL_;
}
uint64_t ZeroTier::configGeneration() const {
  std::shared_lock lock(stateMu_);
  return configGeneration_;
}

// ---- start ----

Result<void> ZeroTier::start() {
  std::unique_lock lock(operationMu_);
  return startLocked();
}

// Brings up transport, node and link, in that order, and asks to join the network without waiting
// for a configuration. The caller holds operationMu_ exclusively. If a runtime exists already this
// succeeds at once, which is the usual case, as each flow calls it.
Result<void> ZeroTier::startLocked() {
  // 1.
  if (closed_ || ctx_.Done()) return Fail(errZeroTierClosed());
  // 2.
  if (identityCollisionRetryAt_ != std::chrono::steady_clock::time_point{}) {
    // Set by recoverIdentityCollision for a configured identity. Until that moment a start fails
    // here, so a busy client does not restart the node over and over with an identity known to
    // collide.
    const auto now = clock_();
    if (identityCollisionRetryAt_ > now) {
      const auto left = std::chrono::duration<double>(identityCollisionRetryAt_ - now).count();
      // Rounded to whole seconds but at least 1: 12.4 seconds left reads "12s", and 0.2 seconds
      // reads "1s" and not "0s".
      const long secs = std::max(1L, std::lround(left));
      return Fail(text::Errorf("configured ZeroTier identity %s can retry in %s: %w",
                               zt::AddressString(configuredIdentity_.address), std::to_string(secs) + "s",
                               zt::ErrIdentityCollision()));
    }
    identityCollisionRetryAt_ = {};
  }
  // 3.
  {
    std::shared_lock lock(stateMu_);
    if (runtime_) return {};
  }
  // 4.
  if (auto r = platform::MkdirAll(option_.StateDir, 0700); !r) return Fail(r.error());
  // 5.
  auto wire = wireTransportConfig();
  if (!wire) return Fail(wire.error());
  // Created before the node because the node's settings contain it; the transport is given the
  // node later, in Start.
  auto transport = platform_->NewTransport(*wire);
  if (!transport) return Fail(transport.error());
  // 6, 7.
  auto rt = std::make_shared<zeroTierRuntime>();
  // The runtime owns the node and the node owns these callbacks, so a strong pointer in them would
  // form a cycle and keep the runtime alive for good. Once the runtime is gone they receive null.
  std::weak_ptr<zeroTierRuntime> weak = rt;
  zt::NodeSettings ns;
  ns.identity = configuredIdentity_;
  ns.stateStore = stateStore_;
  ns.wire = *transport;
  ns.planet = planet_;
  ns.onEvent = [this, weak](const zt::Event& ev) { handleNodeEvent(weak.lock(), ev); };
  ns.onNetworkConfig = [this, weak](const zt::NetworkConfig& c) { enqueueNetworkConfig(weak.lock(), c); };
  ns.onFrame = [this, weak](zt::Frame&& f) { enqueueFrame(weak.lock(), std::move(f)); };
  ns.directPaths = [t = std::weak_ptr<zt::Transport>(*transport)] {
    auto p = t.lock();
    return p ? p->DirectPaths() : std::vector<std::string>{};
  };
  ns.physicalMTU = static_cast<uint32_t>(option_.PhysicalMTU);
  ns.lowBandwidth = option_.LowBandwidth;
  ns.encryptedHello = option_.EncryptedHello;
  ns.remoteTraceTarget = remoteTraceTarget_;
  ns.remoteTraceLevel = option_.RemoteTraceLevel;
  auto node = platform_->NewNode(std::move(ns));
  // The runtime does not own the transport yet, so it is closed by hand here. After step 9 undo
  // takes care of it.
  if (!node) {
    (*transport)->Close();
    return Fail(node.error());
  }
  // 8.
  auto link = platform_->NewIPLink(networkID_, *node, [] { return std::chrono::system_clock::now(); });
  // 9, 10.
  {
    auto [rctx, rcancel] = async::WithCancel(ctx_);
    // The node and runtime_ are published under one lock. A callback that sees rt->node set can
    // therefore rely on runtime_ having been set too, and acceptNodeEvent builds on that.
    std::unique_lock lock(stateMu_);
    rt->ctx = rctx;
    rt->cancel = rcancel;
    rt->node = *node;
    rt->nodeAddress = (*node)->Address();
    rt->ipLink = link;
    rt->wire = *transport;
    runtime_ = rt;
    config_ = {};
    latestConfig_ = {};
    haveLatestConfig_ = false;
    retryLatestConfig_ = false;
    networkErr_.reset();
    authURL_.clear();
    loggedNetworkFailure_.clear();
    // Makes configuration work begun under the previous runtime stale, even if the new node
    // reports an equal configuration.
    ++configGeneration_;
    notifyStateLocked();
  }
  // 11.
  const auto undo = [&](Error err) -> Result<void> {
    {
      // Withdraws the runtime before closing it, so no other thread picks up a half-closed one.
      // The lock is released first, because close waits for workers whose callbacks take stateMu_.
      std::unique_lock lock(stateMu_);
      if (runtime_ == rt) runtime_.reset();
    }
    (void)rt->close(nullptr);
    return Fail(std::move(err));
  };
  // The link is tested only now, so that undo can close the node and the transport that were made
  // before it.
  if (!link) return undo(Error("ZeroTier IP link is not available"));
  // 12.
  if (auto r = rt->wire->Start(rt->stop.get_token(), rt->node); !r) return undo(r.error());
  // 13.
  for (const auto& o : orbits_)
    if (auto r = rt->node->Orbit(o.world, o.seed); !r)
      return undo(text::Errorf("orbit ZeroTier world %s: %w", zt::NetworkIDString(o.world), r.error()));
  // 14.
  if (auto r = rt->node->Join(networkID_); !r) return undo(r.error());
  // 15.
  if (!backgroundStarted_) {
    // Both loops belong to the outbound and not to one runtime: they look up the current runtime
    // in each round, survive a restart after a collision and so are started once.
    backgroundStarted_ = true;
    spawn([this] { runNetworkConfig(); });
    spawn([this] { runInboundFrames(); });
  }
  // 16.
  rt->workers.emplace_back([rt] { rt->node->RunBackground(rt->stop.get_token()); });
  // Started after the last step that can fail, so undo has no such thread to join. Both run until
  // close requests the stop.
  rt->workers.emplace_back([rt] { rt->ipLink->RunBackground(rt->stop.get_token()); });
  return {};
}

// ---- node events ----

bool ZeroTier::acceptNodeEvent(const RuntimePtr& rt, const zt::Event& ev) {
  // Let through even when the runtime is gone or the outbound is closing, which is when it
  // normally comes; the handler does no more than log it.
  if (ev.code == static_cast<int>(zt::EventCode::NodeDown)) return true;
  if (ctx_.Done() || !rt) return false;
  zt::NodePtr node;
  {
    std::shared_lock lock(stateMu_);
    // Read under the mutex startLocked writes it under. A null node means the event was raised
    // while the node was being made, when runtime_ is not set yet and comparing it would wrongly
    // reject the event.
    node = rt->node;
    if (node && runtime_ != rt) return false;
  }
  if (!node) return true;  // raised while the node is being made
  return node->EventMatchesState(ev);
}

// Forgetting the last failure text lets the same failure be logged again if it returns after a
// good configuration. The result is false when the event belongs to a runtime that has been
// replaced.
bool ZeroTier::clearLoggedNetworkFailure(const RuntimePtr& rt) {
  std::unique_lock lock(stateMu_);
  if (runtime_ != rt) return false;
  loggedNetworkFailure_.clear();
  return true;
}

void ZeroTier::handleNodeEvent(const RuntimePtr& rt, const zt::Event& ev) {
  if (!acceptNodeEvent(rt, ev)) return;
  using zt::EventCode;
  const std::string& name = name_;
  const std::string node = zt::AddressString(ev.nodeAddress);
  const std::string nwid = zt::NetworkIDString(networkID_);
  const bool adhoc = zt::IsAdHocNetwork(networkID_);
  const std::string peer = zt::AddressString(ev.peer);
  const bool root = ev.role != zt::PeerRole::Leaf;
  const std::string role(zt::PeerRoleName(ev.role));
  switch (static_cast<EventCode>(ev.code)) {
    case EventCode::NodeUp:
      if (adhoc)
        log::Infoln("[ZeroTier](%s) node %s initialized", name, node);
      else
        log::Infoln("[ZeroTier](%s) node %s initialized; authorize this ID on network %s", name, node, nwid);
      break;
    case EventCode::NodeOnline:
      log::Infoln("[ZeroTier](%s) node %s is online via %s", name, node, ev.endpoint);
      break;
    case EventCode::NodeOffline:
      log::Warnln("[ZeroTier](%s) node %s is offline", name, node);
      break;
    case EventCode::NodeDown:
      log::Debugln("[ZeroTier](%s) node %s shut down", name, node);
      break;
    case EventCode::IdentityCollision:
      // Recovery closes the node and joins the runtime's workers. Run directly in this callback it
      // could wait for the very thread it runs on, so it gets its own.
      spawn([this, rt, a = ev.nodeAddress] { recoverIdentityCollision(rt, a); });
      break;
    case EventCode::ConfigPending:
      log::Debugln("[ZeroTier](%s) requesting configuration for network %s", name, nwid);
      break;
    case EventCode::ConfigReady:
      // Logging is the only effect here; the stack is built from the configuration that arrives
      // through onNetworkConfig.
      if (!clearLoggedNetworkFailure(rt)) return;
      if (adhoc)
        log::Infoln("[ZeroTier](%s) network %s ad-hoc configuration created", name, nwid);
      else
        log::Infoln("[ZeroTier](%s) network %s controller configuration accepted", name, nwid);
      break;
    case EventCode::ConfigChanged:
      if (!clearLoggedNetworkFailure(rt)) return;
      if (adhoc)
        log::Debugln("[ZeroTier](%s) network %s ad-hoc configuration refresh accepted", name, nwid);
      else
        log::Debugln("[ZeroTier](%s) network %s controller configuration update accepted", name, nwid);
      break;
    case EventCode::AccessDenied:
      // The result is true only if the failure differs from the last one recorded, so repeated
      // denials drop the stack again but are logged once.
      if (invalidateNetwork(rt, Error("ZeroTier network access denied"), ""))
        log::Warnln("[ZeroTier](%s) network %s access denied", name, nwid);
      break;
    case EventCode::NotFound: {
      Error err(adhoc ? "unsupported ZeroTier ad-hoc network ID" : "ZeroTier network not found or controller unsupported");
      if (invalidateNetwork(rt, err, "")) log::Warnln("[ZeroTier](%s) network %s: %v", name, nwid, err.Text());
      break;
    }
    case EventCode::AuthenticationRequired: {
      zt::NodePtr n;
      {
        std::shared_lock lock(stateMu_);
        n = rt->node;
      }
      auto url = n ? n->LoginURL(ev.authData) : Result<std::string>(Fail(Error("ZeroTier core is not ready")));
      if (url) {
        // A pending login is not recorded as an error. Flows in ensureStarted keep waiting and go
        // on once the user has logged in and a configuration arrives, or end with their own
        // context.
        if (invalidateNetwork(rt, std::nullopt, *url))
          log::Infoln("[ZeroTier](%s) network %s authentication required; complete login at %s", name, nwid, *url);
      } else {
        Error err = text::Errorf("ZeroTier network authentication required: %w", url.error());
        if (invalidateNetwork(rt, err, "")) log::Warnln("[ZeroTier](%s) network %s: %v", name, nwid, err.Text());
      }
      break;
    }
    case EventCode::NetworkLeft:
      if (invalidateNetwork(rt, Error("ZeroTier network was left"), ""))
        log::Warnln("[ZeroTier](%s) network %s was left", name, nwid);
      break;
    case EventCode::PeerIdentityLearned:
      if (root)
        log::Debugln("[ZeroTier](%s) loaded %s root identity %s", name, role, peer);
      else
        log::Debugln("[ZeroTier](%s) loaded peer identity %s", name, peer);
      break;
    case EventCode::PeerPathLearned:
      if (root)
        log::Debugln("[ZeroTier](%s) %s root %s authenticated path %s", name, role, peer, ev.endpoint);
      else
        log::Debugln("[ZeroTier](%s) peer %s authenticated path %s", name, peer, ev.endpoint);
      break;
    case EventCode::PeerRouteChanged:
      if (ev.route == static_cast<int>(zt::PeerRoute::Direct) && !ev.endpoint.empty())
        log::Debugln("[ZeroTier](%s) peer %s selected direct route via %s", name, peer, ev.endpoint);
      else if (ev.route == static_cast<int>(zt::PeerRoute::Direct))
        log::Debugln("[ZeroTier](%s) peer %s selected %d direct paths", name, peer, ev.pathCount);
      else if (ev.route == static_cast<int>(zt::PeerRoute::Relayed))
        log::Debugln("[ZeroTier](%s) peer %s selected upstream relay route", name, peer);
      else
        log::Debugln("[ZeroTier](%s) peer %s selected unknown route %d", name, peer, ev.route);
      break;
    case EventCode::LocalSurfaceChanged:
      log::Debugln("[ZeroTier](%s) external surface changed %s -> %s after report from %s root %s; revalidating %d paths",
                   name, ev.previousEndpoint, ev.endpoint, role, peer, ev.pathCount);
      break;
    default:
      log::Debugln("[ZeroTier](%s) ignored unknown node event %d", name, ev.code);
      break;
  }
}

// Takes down a node whose address is used by another identity. A configured identity must not be
// changed, so the outbound stays down and may retry after 30 seconds; a generated one is replaced
// and the node restarted at once.
void ZeroTier::recoverIdentityCollision(RuntimePtr rt, uint64_t address) {
  std::unique_lock op(operationMu_);
  if (closed_ || ctx_.Done()) return;
  ipStackPtr stack;
  const bool configured = configuredIdentity_.address != 0;
  std::optional<Error> err;
  {
    std::unique_lock lock(stateMu_);
    // A second event for the same collision finds another runtime or none and stops here, so one
    // collision does not cause two restarts.
    if (!rt || runtime_ != rt || rt->nodeAddress != address) return;
    stack = std::exchange(tunDevice_, nullptr);
    runtime_.reset();
    if (configured) {
      err = text::Errorf("configured ZeroTier identity %s: %w", zt::AddressString(address), zt::ErrIdentityCollision());
      identityCollisionRetryAt_ = clock_() + std::chrono::seconds(30);
    }
    config_ = {};
    latestConfig_ = {};
    haveLatestConfig_ = false;
    retryLatestConfig_ = false;
    authURL_.clear();
    loggedNetworkFailure_.clear();
    resolver_.reset();
    // Empty when the identity was generated, so flows that are waiting stay in ensureStarted
    // through the restart. With a configured identity they fail with the collision error.
    networkErr_ = err;
    ++configGeneration_;
    notifyStateLocked();
  }
  (void)rt->close(stack);
  if (configured) {
    log::Warnln("[ZeroTier](%s) %v; the next use can retry in %s", name_, err->Text(), std::string("30s"));
    return;
  }
  // rt still holds the closed node for this call. It has to come before startLocked, because the
  // next node is given the same state store.
  if (auto r = rt->node->RotateIdentity(*stateStore_); !r)
    log::Warnln("[ZeroTier](%s) unable to rotate collided identity: %v", name_, r.error().Text());
  log::Warnln("[ZeroTier](%s) node %s has an identity collision; generating a new identity", name_,
              zt::AddressString(address));
  if (auto r = startLocked(); !r && !Is(r.error(), errZeroTierClosed())) {
    log::Errorln("[ZeroTier](%s) restart after identity collision: %v", name_, r.error().Text());
    // The null runtime turns off the runtime comparison, as a failed start leaves none to compare
    // with. This records the error and wakes the waiting flows.
    invalidateNetwork(nullptr, r.error(), "");
  }
}

// ---- network configuration ----

void ZeroTier::enqueueNetworkConfig(const RuntimePtr& rt, const NetworkConfig& config) {
  if (ctx_.Done() || !rt) return;
  zt::NodePtr node;
  {
    std::shared_lock lock(stateMu_);
    node = rt->node;
  }
  if (!node) return;
  const zt::NetworkInfo info = node->Network(networkID_);
  // Passes a configuration on only if the node still holds it with status OK, so a callback that
  // arrives late cannot bring back settings the node has dropped.
  if (!info.known || info.status != zt::NetworkStatus::OK || !(info.config == config)) return;
  {
    std::unique_lock lock(stateMu_);
    if (closed_ || runtime_ != rt) return;
    // One slot that newer configurations overwrite. If B and C arrive while A is being applied,
    // the next pass applies C alone, and A is found stale because latestConfig_ no longer equals
    // it.
    latestConfig_ = config;
    haveLatestConfig_ = true;
  }
  std::lock_guard lock(queueMu_);
  if (!configCh_) {
    configCh_ = true;
    queueCv_.notify_all();
  }
}

void ZeroTier::runNetworkConfig() {
  for (;;) {
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [this] { return stopping_ || configCh_; });
      if (stopping_) return;
      // Cleared before latestConfig_ is read. A configuration stored after that read sets the flag
      // again and gets its own pass, so it cannot be missed.
      configCh_ = false;
    }
    RuntimePtr rt;
    NetworkConfig cfg;
    uint64_t gen;
    {
      std::shared_lock lock(stateMu_);
      // The network may have been invalidated between the signal and this point, which leaves
      // nothing to apply.
      if (!haveLatestConfig_) continue;
      rt = runtime_;
      cfg = latestConfig_;
      gen = configGeneration_;
    }
    auto r = applyNetworkConfig(gen, cfg);
    // Stale work is dropped without a trace, since a newer state has taken over and its outcome is
    // the one that counts.
    if (r || Is(r.error(), errZeroTierStale())) continue;
    if (recordConfigFailure(rt, gen, r.error(), cfg))
      log::Errorln("[ZeroTier](%s) apply network configuration: %v", name_, r.error().Text());
  }
}

// The caller holds stateMu_. Both comparisons are needed: enqueueNetworkConfig replaces
// latestConfig_ without raising the generation, and invalidateNetwork raises the generation even
// if an equal configuration comes back later.
bool ZeroTier::networkConfigCurrentLocked(const RuntimePtr& rt, uint64_t generation,
                                          const NetworkConfig& config) const {
  return configGeneration_ == generation && rt && runtime_ == rt && haveLatestConfig_ && latestConfig_ == config;
}

// Picks the configured servers first and the controller's second. A null result is not an error:
// it means that this network has no resolver, and the flows then use the engine's.
Result<resolver::ResolverPtr> ZeroTier::resolverForNetworkConfig(const NetworkConfig& config) {
  if (!option_.RemoteDnsResolve) return resolver::ResolverPtr();
  std::vector<dns::NameServer> servers = dns_;
  if (servers.empty() && !config.dnsServers.empty()) {
    std::vector<std::string> texts;
    // A port of 0 means none was given, so the bare address is passed and the parser decides on
    // the port.
    for (const auto& s : config.dnsServers)
      texts.push_back(s.port == 0 ? s.address : netip::JoinHostPort(s.address, std::to_string(s.port)));
    auto parse = dns::NameServerParser();
    if (!parse) return Fail(text::Errorf("parse ZeroTier controller DNS servers: %w", Error("no nameserver parser installed")));
    auto r = parse(texts);
    if (!r) return Fail(text::Errorf("parse ZeroTier controller DNS servers: %w", r.error()));
    servers = std::move(*r);
  }
  if (servers.empty()) return resolver::ResolverPtr();
  auto self = std::make_shared<ztTunnelAdapter>(std::static_pointer_cast<ZeroTier>(shared_from_this()), name_, addr_);
  // Queries travel through this outbound, so servers that can be reached only inside the network
  // work.
  for (auto& ns : servers) ns.ProxyAdapter = self;
  // IPv6 is turned on when an assigned address contains a colon, that is, when the stack has an
  // IPv6 address of its own.
  dns::Config c;
  c.Main = std::move(servers);
  for (const auto& a : config.assigned)
    if (a.find(':') != std::string::npos) c.IPv6 = true;
  return dns::NewResolver(std::move(c)).Main;
}

// Builds a new stack aside, configures the link and publishes both at the end. operationMu_ keeps
// starts, closes and the packet loops out meanwhile, but node events take just stateMu_ and can
// still change the state. Hence the check for staleness is repeated after the slow steps.
Result<void> ZeroTier::applyNetworkConfig(uint64_t generation, const NetworkConfig& config) {
  std::unique_lock op(operationMu_);
  // 1.
  if (ctx_.Done()) return Fail(errZeroTierClosed());
  // 2.
  RuntimePtr rt;
  ipStackPtr current;
  NetworkConfig previous;
  {
    std::shared_lock lock(stateMu_);
    if (!networkConfigCurrentLocked(runtime_, generation, config)) return Fail(errZeroTierStale());
    rt = runtime_;
    current = tunDevice_;
    previous = config_;
  }
  // 3.
  if (!rt) return Fail(Error("ZeroTier core is not started"));
  if (config.assigned.empty()) return Fail(Error("ZeroTier controller assigned no managed addresses"));
  // 4.
  auto res = resolverForNetworkConfig(config);
  if (!res) return Fail(res.error());
  // 5, 6.
  const uint32_t mtu = stackMTU(config.mtu);
  // A change in routes or name servers alone keeps the stack and its connections. The MTUs are
  // compared after stackMTU: with an option of 1400, a network going from 2800 to 1500 yields 1400
  // both times and changes nothing.
  const bool replace =
      !current || !zeroTierSameAddresses(config.assigned, previous.assigned) || stackMTU(previous.mtu) != mtu;
  // 7.
  ipStackPtr fresh;
  if (replace) {
    auto prefixes = zeroTierPrefixes(config);
    if (!prefixes) return Fail(prefixes.error());
    auto st = newIPStack(option_.IPStack.Mode, option_.IPStack.CongestionController, *prefixes, mtu);
    if (!st) return Fail(text::Errorf("create ZeroTier stack device: %w", st.error()));
    if (auto r = (*st)->Start(); !r) {
      (void)(*st)->Close();
      return Fail(r.error());
    }
    if (ctx_.Done()) {
      (void)(*st)->Close();
      return Fail(errZeroTierClosed());
    }
    fresh = *st;
  }
  // Until step 11 no one else knows the new stack, so the exits from here up to that step have to
  // close it themselves.
  const auto dropFresh = [&] {
    if (fresh) (void)fresh->Close();
  };
  // 8.
  {
    std::shared_lock lock(stateMu_);
    if (tunDevice_ != current || !networkConfigCurrentLocked(rt, generation, config)) {
      // The lock is released first, so closing the stack does not hold up readers of the state.
      lock.unlock();
      dropFresh();
      return Fail(errZeroTierStale());
    }
  }
  // 9.
  NetworkConfig linkConfig = config;
  // The link gets the MTU the stack uses and not the controller's raw value, so the two agree on
  // packet size.
  linkConfig.mtu = mtu;
  if (auto r = rt->ipLink->ApplyConfig(linkConfig); !r) {
    dropFresh();
    return Fail(r.error());
  }
  // 10, 11.
  {
    std::unique_lock lock(stateMu_);
    if (tunDevice_ != current || !networkConfigCurrentLocked(rt, generation, config)) {
      lock.unlock();
      // The link has already taken the new configuration, so the earlier one is put back to match
      // the stack still in use. A first configuration has nothing to go back to: config_ is then
      // empty and the step is skipped.
      if (previous.nwid == networkID_ && !previous.assigned.empty()) {
        NetworkConfig back = previous;
        back.mtu = stackMTU(previous.mtu);
        if (auto r = rt->ipLink->ApplyConfig(back); !r)
          log::Warnln("[ZeroTier](%s) restore IP link after stale configuration: %v", name_, r.error().Text());
      }
      dropFresh();
      return Fail(errZeroTierStale());
    }
    config_ = config;
    if (fresh) tunDevice_ = fresh;
    // Replaced even when the stack is kept, since the name servers may have changed on their own.
    resolver_ = *res;
    networkErr_.reset();
    authURL_.clear();
    retryLatestConfig_ = false;
    // Makes other work that started from the earlier state stale, such as a second apply of the
    // same configuration.
    ++configGeneration_;
    notifyStateLocked();
  }
  // 12.
  if (fresh) {
    // Started after the stack is published, because runStackPackets ends as soon as tunDevice_ is
    // not its own stack.
    spawn([this, rt, fresh] { runStackPackets(rt, fresh); });
    // The old stack is closed after the new one is in place. Its reader then fails, and
    // invalidateDevice sees a stack that is no longer current and leaves the new one alone.
    if (current) (void)current->Close();
    log::Infoln("[ZeroTier](%s) %s network %s (%s), addresses=%v routes=%v mtu=%d", name_,
                std::string(current ? "updated" : "joined"), zt::NetworkIDString(networkID_), config.name,
                zeroTierList(config.assigned), zeroTierRoutes(config.routes), mtu);
  }
  return {};
}

// Stores a failure unless the state has moved on, and tells the caller whether to log it. The
// notification makes waiting flows fail with this error, and the retry flag lets a later flow
// apply the same configuration again.
bool ZeroTier::recordConfigFailure(const RuntimePtr& rt, uint64_t generation, const Error& err,
                                   const NetworkConfig& config) {
  std::unique_lock lock(stateMu_);
  if (closed_ || !networkConfigCurrentLocked(rt, generation, config)) return false;
  networkErr_ = err;
  retryLatestConfig_ = true;
  notifyStateLocked();
  return true;
}

// Used when the network itself is lost, so the configuration is forgotten along with the stack. A
// null rt matches whatever runtime is current. Returns whether the failure text differs from the
// last one, which callers use to log a repeated event once.
bool ZeroTier::invalidateNetwork(const RuntimePtr& rt, std::optional<Error> err, const std::string& loginURL) {
  ipStackPtr stack;
  bool changed;
  {
    std::unique_lock lock(stateMu_);
    if (ctx_.Done() || (rt && runtime_ != rt)) return false;
    stack = std::exchange(tunDevice_, nullptr);
    resolver_.reset();
    haveLatestConfig_ = false;
    // The prefix keeps a login address apart from an error text, so a change from one to the other
    // counts as new, and so does a new address.
    const std::string text =
        !loginURL.empty() ? "authentication-required:" + loginURL : (err ? err->Text() : std::string());
    changed = text != loggedNetworkFailure_;
    loggedNetworkFailure_ = text;
    ++configGeneration_;
    networkErr_ = loginURL.empty() ? err : std::nullopt;
    authURL_ = loginURL;
    retryLatestConfig_ = false;
    notifyStateLocked();
  }
  // Closed outside stateMu_. The exchange above handed the pointer to this call alone, so two
  // events at once do not both close it.
  if (stack) (void)stack->Close();
  return changed;
}

// Used when the stack breaks but the network is still good: the configuration is kept and marked
// for another try, so the next flow can rebuild the stack from it. The reading and the writing
// thread may both fail on one stack; the first gets true and the second false.
bool ZeroTier::invalidateDevice(const ipStackPtr& stack, const Error& err) {
  {
    std::unique_lock lock(stateMu_);
    if (closed_ || !stack || tunDevice_ != stack) return false;
    tunDevice_.reset();
    resolver_.reset();
    networkErr_ = err;
    retryLatestConfig_ = haveLatestConfig_;
    notifyStateLocked();
  }
  (void)stack->Close();
  return true;
}

// Run by each flow before it waits. It first applies a kept configuration again, if that was what
// failed, and otherwise asks the node to refresh or join.
void ZeroTier::retryNetwork() {
  bool local;
  bool have;
  NetworkConfig latest;
  RuntimePtr rt;
  uint64_t gen;
  {
    std::unique_lock lock(stateMu_);
    // Nothing to do while a stack is up without an error, and one retry at a time is enough for
    // the flows that arrive together.
    if (closed_ || (tunDevice_ && !networkErr_) || networkRetrying_) return;
    networkRetrying_ = true;
    // Cleared so that the flow that called waits for the outcome of this attempt instead of
    // failing at once with the previous error.
    networkErr_.reset();
    local = retryLatestConfig_ && haveLatestConfig_;
    have = haveLatestConfig_;
    latest = latestConfig_;
    rt = runtime_;
    gen = configGeneration_;
  }
  // Clears the flag in its destructor, so each of the returns below allows the next retry.
  struct Done {
    ZeroTier* z;
    ~Done() {
      std::unique_lock lock(z->stateMu_);
      z->networkRetrying_ = false;
    }
  } done{this};
  if (local) {
    auto r = applyNetworkConfig(gen, latest);
    if (r) return;
    if (!Is(r.error(), errZeroTierStale())) recordConfigFailure(rt, gen, r.error(), latest);
  }
  if (!rt) return;
  const bool known = rt->node->Network(networkID_).known;
  const std::string action = known ? "refresh network configuration" : "rejoin network";
  auto r = known ? rt->node->RefreshNetwork(networkID_) : rt->node->Join(networkID_);
  if (r) return;
  {
    std::unique_lock lock(stateMu_);
    // The node call ran without a lock. If the runtime, generation or configuration has changed
    // since the snapshot, its error describes an older state and must not replace a newer result.
    if (closed_ || configGeneration_ != gen || runtime_ != rt || haveLatestConfig_ != have ||
        (have && !(latestConfig_ == latest)))
      return;
    networkErr_ = text::Errorf("%s: %w", action, r.error());
    if (!haveLatestConfig_) retryLatestConfig_ = false;
    notifyStateLocked();
  }
  if (local)
    log::Debugln("[ZeroTier](%s) %s after local apply failure: %v", name_, action, r.error().Text());
  else
    log::Debugln("[ZeroTier](%s) %s: %v", name_, action, r.error().Text());
}

// Returns once a stack exists, or fails when an error is recorded, the outbound closes or the
// caller's context ends. With a login pending none of the first three holds, so the wait lasts as
// long as the caller's context allows.
Task<Result<void>> ZeroTier::ensureStarted(Context ctx) {
  if (auto r = start(); !r) co_return Fail(r.error());
  retryNetwork();
  for (;;) {
    uint64_t gen;
    {
      std::shared_lock lock(stateMu_);
      if (networkErr_) co_return Fail(*networkErr_);
      if (tunDevice_) co_return Result<void>{};
      // Read under the same lock as the two checks. A change made after the unlock moves the
      // generation past this value, so the wait ends instead of missing it.
      gen = stateCh_.Generation();
    }
    auto arm = async::Either(zeroTierContextArm(ctx_), async::Either(zeroTierContextArm(ctx), stateCh_.After(gen)));
    co_await async::WaitFor(std::move(arm));
    if (ctx_.Done()) co_return Fail(errZeroTierClosed());
    if (auto e = ctx.Err()) co_return Fail(*e);
  }
}

// ---- packet path ----

void ZeroTier::enqueueFrame(const RuntimePtr& rt, zt::Frame&& frame) {
  if (!rt) return;
  {
    std::lock_guard lock(queueMu_);
    // The node's callback must not block, so a full queue drops the newest frame. The runtime is
    // stored with the frame so that frames of a replaced node can be told apart later.
    if (frameCh_.size() < 2048) {
      frameCh_.push_back({rt, std::move(frame)});
      queueCv_.notify_all();
      return;
    }
  }
  if (auto n = rt->drops.Drop(clock_()))
    log::Warnln("[ZeroTier](%s) dropped %d inbound frames because the bridge queue is full", name_, *n);
}

// Turns queued frames into IP packets and writes them to the stack. The vectors live outside the
// loop, so their memory is reused from batch to batch.
void ZeroTier::runInboundFrames() {
  std::vector<zeroTierInboundFrame> batch;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<Error> errors;
  std::vector<std::span<const uint8_t>> bufs;
  batch.reserve(64);
  packets.reserve(64);
  errors.reserve(64);
  bufs.reserve(64);
  for (;;) {
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [this] { return stopping_ || !frameCh_.empty(); });
      if (stopping_) return;
      // At most 64 frames per round, so operationMu_ is given up regularly: 100 queued frames are
      // handled as 64 and then 36.
      while (!frameCh_.empty() && batch.size() < 64) {
        batch.push_back(std::move(frameCh_.front()));
        frameCh_.pop_front();
      }
    }
    ipStackPtr stack;
    {
      // Held shared, so the runtime cannot be closed nor a configuration applied while frames are
      // being handled.
      std::shared_lock op(operationMu_);
      RuntimePtr rt;
      {
        std::shared_lock lock(stateMu_);
        rt = runtime_;
        stack = tunDevice_;
      }
      if (rt) {
        for (auto& f : batch) {
          if (f.runtime != rt) continue;
          // An empty result is not an error: the frame was dealt with and left no packet for the
          // stack.
          auto p = rt->ipLink->HandleFrame(f.frame);
          if (!p)
            errors.push_back(p.error());
          else if (!p->empty())
            packets.push_back(std::move(*p));
        }
      }
    }
    for (const auto& e : errors) log::Debugln("[ZeroTier](%s) process inbound frame: %v", name_, e.Text());
    // Written after operationMu_ is released, so a slow write does not delay applying or closing.
    // If the stack is replaced meanwhile, a failed write leaves the new one alone, as
    // invalidateDevice compares the pointers.
    if (stack && !packets.empty()) {
      // These are views into packets, so packets must stay unchanged until the write returns.
      bufs.assign(packets.begin(), packets.end());
      if (auto r = stack->Write(bufs, 0); !r && !ctx_.Done()) {
        if (invalidateDevice(stack, text::Errorf("ZeroTier stack write failed: %w", r.error())) &&
            !zeroTierClosedError(r.error()))
          log::Debugln("[ZeroTier](%s) stack write: %v", name_, r.error().Text());
      }
    }
    batch.clear();
    packets.clear();
    errors.clear();
    bufs.clear();
  }
}

// Reads packets from one stack and sends them over the link, on a thread of its own. It ends when
// the stack is closed, which makes Read fail, or when the runtime or stack is no longer the
// current one.
void ZeroTier::runStackPackets(RuntimePtr rt, ipStackPtr stack) {
  auto mtu = stack->MTU();
  const size_t size = mtu && *mtu > 0 ? *mtu : 65536;
  const size_t batchSize = stack->BatchSize() > 0 ? stack->BatchSize() : 1;
  // One block cut into equal buffers: with an MTU of 2800 and a batch of 8 it has 22400 bytes, and
  // the buffer with index 3 begins at byte 8400.
  std::vector<uint8_t> area(size * batchSize);
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < batchSize; ++i) bufs.emplace_back(area.data() + i * size, size);
  std::vector<size_t> sizes(batchSize);
  std::vector<Error> errors;
  while (!ctx_.Done()) {
    auto n = stack->Read(bufs, sizes, 0);
    if (!n) {
      if (ctx_.Done()) return;
      if (invalidateDevice(stack, text::Errorf("ZeroTier stack read failed: %w", n.error())) &&
          !zeroTierClosedError(n.error()))
        log::Errorln("[ZeroTier](%s) stack read: %v", name_, n.error().Text());
      return;
    }
    {
      std::shared_lock op(operationMu_);
      {
        std::shared_lock lock(stateMu_);
        // Read waits without a lock, so the state may have changed by now. Packets from a replaced
        // stack are discarded and not sent over the new link.
        if (runtime_ != rt || tunDevice_ != stack) return;
      }
      for (size_t i = 0; i < *n; ++i)
        if (auto r = rt->ipLink->WritePacket(std::span<const uint8_t>(bufs[i].data(), sizes[i])); !r)
          errors.push_back(r.error());
    }
    for (const auto& e : errors) log::Debugln("[ZeroTier](%s) send IP packet: %v", name_, e.Text());
    errors.clear();
  }
}

// ---- flows ----

Result<std::pair<zt::IPLinkPtr, ipStackPtr>> ZeroTier::networkStackFor(const netip::Addr& ip) {
  // Returns the link and stack that belong together for a destination. It serves the opening of a
  // flow as well as each UDP send, and it does not wait: without a ready stack it fails.
  std::shared_lock op(operationMu_);
  RuntimePtr rt;
  ipStackPtr stack;
  {
    std::shared_lock lock(stateMu_);
    rt = runtime_;
    stack = tunDevice_;
    if (!rt) return Fail(Error("ZeroTier core is not ready"));
    if (networkErr_) return Fail(*networkErr_);
    if (!stack) return Fail(Error("ZeroTier stack is not ready"));
  }
  if (auto r = rt->ipLink->ValidateDestination(ip.ToString()); !r) return Fail(r.error());
  // operationMu_ does not keep out invalidateNetwork and invalidateDevice, which can remove the
  // stack while the destination is being validated, so the state is compared once more.
  std::shared_lock lock(stateMu_);
  if (runtime_ != rt || tunDevice_ != stack || networkErr_)
    return Fail(Error("ZeroTier stack changed while validating destination"));
  return std::make_pair(rt->ipLink, stack);
}

namespace {

class zeroTierNetDialer final : public dialer::NetDialer {
 public:
  explicit zeroTierNetDialer(std::shared_ptr<ZeroTier> z) : zeroTier(std::move(z)) {}
  Task<Result<net::ConnPtr>> DialContext(constant::Context ctx, std::string network, std::string address) override {
    // Expects a literal address and port, as names are resolved before this dialer is called.
    // Checking here means that an address the resolver found is validated against the network too.
    auto ap = netip::ParseAddrPort(address);
    if (!ap) co_return Fail(ap.error());
    auto found = zeroTier->networkStackFor(ap->addr());
    if (!found) co_return Fail(found.error());
    auto stack = found->second;
    co_return co_await stack->DialTCP(std::move(ctx), std::move(network), netip::AddrPort(), *ap);
  }
  std::shared_ptr<ZeroTier> zeroTier;
};

}  // namespace

Task<Result<constant::ConnPtr>> ZeroTier::DialContext(Context ctx, MetadataPtr metadata) {
  auto started = co_await ensureStarted(ctx);
  if (!started) co_return Fail(started.error());
  auto res = currentResolver();
  auto self = std::static_pointer_cast<ZeroTier>(shared_from_this());
  auto nd = std::make_shared<zeroTierNetDialer>(self);
  Result<net::ConnPtr> c = net::ConnPtr();
  // With a network resolver this branch is taken even when an address is already known, so that
  // names can be looked up inside the network. Without one, the engine's resolver is used for a
  // missing address.
  if (!metadata->DstIP.IsValid() || res) {
    auto opts = DialOptions();
    opts.push_back(dialer::WithResolver(res ? res : resolver::EngineResolver().Load()));
    opts.push_back(dialer::WithNetDialer(nd));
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
  co_return NewConn(std::move(*c), *this);
}

Task<Result<void>> ZeroTier::ResolveUDP(Context ctx, MetadataPtr metadata) {
  // The network's resolver exists only once the network is up.
  auto started = co_await ensureStarted(ctx);
  if (!started) co_return Fail(started.error());
  auto res = currentResolver();
  // A known address is looked up again when the network has its own resolver, since its answer may
  // differ. Without a host name there is nothing to look up and the address stays as it is.
  if ((!metadata->DstIP.IsValid() || res) && !metadata->Host.empty()) {
    auto r = res ? res : resolver::EngineResolver().Load();
    auto ip = co_await resolveIPWithResolver(ctx, metadata->Host, prefer_, r);
    if (!ip) co_return Fail(text::Errorf("can't resolve ip: %w", ip.error()));
    metadata->DstIP = *ip;
  }
  co_return Result<void>{};
}

Task<Result<constant::PacketConnPtr>> ZeroTier::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto started = co_await ensureStarted(ctx);
  if (!started) co_return Fail(started.error());
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  // Comes after ResolveUDP, which writes the address found into metadata.
  auto found = networkStackFor(metadata->DstIP.Unmap());
  if (!found) co_return Fail(found.error());
  auto pc = found->second->ListenUDP(ctx, "udp", netip::AddrPort());
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  std::weak_ptr<ZeroTier> weak = std::static_pointer_cast<ZeroTier>(shared_from_this());
  // Remembers the link and stack the association was opened on. Once either is replaced, later
  // sends fail, so the client has to open a new association and does not write into a closed
  // stack.
  auto validate = [weak, link = found->first, stack = found->second](const netip::Addr& ip) -> Result<void> {
    auto z = weak.lock();
    if (!z) return Fail(errZeroTierClosed());
    auto now = z->networkStackFor(ip);
    if (!now) return Fail(now.error());
    if (now->first != link || now->second != stack)
      return Fail(Error("ZeroTier stack changed while packet connection was active"));
    return {};
  };
  auto wrapped = std::make_shared<zeroTierPacketConn>(std::move(*pc), std::move(validate));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::move(wrapped), *this, std::move(self));
}

constant::ProxyInfo ZeroTier::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// Stops the work before waiting for it: waiting flows and loops are told first, then the state is
// emptied, and the threads are joined last. A second call returns success at closed_.
Result<void> ZeroTier::Close() {
  // 1.
  cancel_();
  {
    // The flag is set under the mutex the loops wait with, so a loop cannot miss it between
    // testing its condition and going to sleep.
    std::lock_guard lock(queueMu_);
    stopping_ = true;
    queueCv_.notify_all();
  }
  // 2.
  {
    // The transport is closed before operationMu_ is requested, so an operation that holds that
    // lock while busy in the transport can finish and give it up.
    std::shared_lock lock(stateMu_);
    if (runtime_ && runtime_->wire) runtime_->wire->Close();
  }
  RuntimePtr rt;
  ipStackPtr stack;
  {
    // 3, 4.
    std::unique_lock op(operationMu_);
    if (closed_.exchange(true)) return {};
    std::unique_lock lock(stateMu_);
    rt = std::exchange(runtime_, nullptr);
    stack = std::exchange(tunDevice_, nullptr);
    resolver_.reset();
    config_ = {};
    latestConfig_ = {};
    haveLatestConfig_ = false;
    retryLatestConfig_ = false;
    authURL_.clear();
    loggedNetworkFailure_.clear();
    // A flow that looks at the state from now on gets the closed error instead of waiting for a
    // stack that will not come.
    networkErr_ = errZeroTierClosed();
    ++configGeneration_;
    notifyStateLocked();
  }
  // 5.
  Result<void> r = rt ? rt->close(stack) : (stack ? stack->Close() : Result<void>{});
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsMu_);
    // Swapped out so that threadsMu_ is not held during the joins. operationMu_ has been released
    // too, since the tasks may still need it to finish.
    threads.swap(threads_);
  }
  // Close may itself run on one of these threads, and a thread cannot join itself.
  for (auto& t : threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  return r;
}

}  // namespace zarvo::outbound
