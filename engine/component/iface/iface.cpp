/*
 * Answers which network interface has a given name or owns a given address, working from snapshots
 * of the system's interface list. A lookup goes through GetCache, which either reuses the current
 * snapshot or has Build list the interfaces and index them by name, exact address and subnet.
 * Snapshots are const once built, so lookups read them without a lock; the store's mutex guards
 * only its own fields. A failed listing reaches the caller as an error, distinct from the
 * not-found ones.
 */
#include "engine/component/iface/iface.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/common/singledo/singledo.h"

namespace zarvo::iface {

namespace {

using netip::Prefix;

constexpr auto kReuse = std::chrono::seconds(20);

struct Cache {
  std::shared_ptr<const InterfaceMap> byName;
  std::unordered_map<netip::Addr, InterfacePtr> byAddr;
  // Longest-prefix table, keyed by the masked prefix.
  std::vector<std::pair<Prefix, InterfacePtr>> table;
};

using Snapshot = std::shared_ptr<const Cache>;

// Holds the snapshot in a single-do slot: one build at a time, callers that
// arrive during a build wait for its outcome, and the outcome (an error too)
// is reused for 20 seconds after the build ended.
struct Store {
  std::mutex mu;
  std::unique_ptr<singledo::Single<Snapshot>> single;
  testing::Lister lister;
  testing::NowFn now;
};

Store& TheStore() {
  static Store s;
  return s;
}

// Length of a mask that is a run of ones followed by zeros, else 0.
int MaskLen(const std::vector<uint8_t>& m) {
  int bits = 0;
  bool zero_seen = false;
  for (uint8_t b : m) {
    for (int i = 7; i >= 0; --i) {
      bool one = (b >> i) & 1;
      if (one && zero_seen) return 0;
      if (one) ++bits;
      else zero_seen = true;
    }
  }
  return bits;
}

std::optional<netip::Addr> AddrFromBytes(const std::vector<uint8_t>& b) {
  if (b.size() == 4) return netip::Addr::V4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return netip::Addr::V6(a);
  }
  return std::nullopt;
}

std::optional<Prefix> ToPrefix(const platform::NetInterfaceAddr& a) {
  auto ip = AddrFromBytes(a.ip);
  if (!ip) return std::nullopt;
  Prefix p;
  if (!a.mask.empty()) {
    netip::Addr addr = *ip;
    if (a.mask.size() == 4) addr = addr.Unmap();
    p = Prefix(addr, MaskLen(a.mask));
  } else {
    netip::Addr addr = ip->Unmap();
    // Without a mask the address stands alone, as a /32 or /128.
    p = Prefix(addr, addr.BitLen());
  }
  if (!p.IsValid()) return std::nullopt;
  return p;
}

Result<Snapshot> Build(const testing::Lister& lister) {
  auto list = lister ? lister() : platform::ListNetInterfaces();
  if (!list) return Fail(list.error());
  auto cache = std::make_shared<Cache>();
  auto byName = std::make_shared<InterfaceMap>();
  std::map<std::pair<netip::Addr, int>, size_t> tableIndex;
  for (const auto& sys : *list) {
    if (!sys.addrs_ok) continue;
    auto ifc = std::make_shared<Interface>();
    ifc->Index = sys.index;
    ifc->MTU = sys.mtu;
    ifc->Name = sys.name;
    ifc->HardwareAddr = sys.hardware_addr;
    ifc->Flags = sys.flags;
    for (const auto& a : sys.addrs)
      if (auto p = ToPrefix(a)) ifc->Addresses.push_back(*p);
    InterfacePtr shared = ifc;
    (*byName)[ifc->Name] = shared;
    // An interface that is down can still be found by name, but its addresses stay out of both
    // address indexes.
    if (!(ifc->Flags & platform::kIfUp)) continue;
    for (const auto& p : ifc->Addresses) {
      cache->byAddr[p.addr()] = shared;
      Prefix m = p.Masked();
      auto key = std::make_pair(m.addr(), m.bits());
      if (auto it = tableIndex.find(key); it != tableIndex.end()) {
        cache->table[it->second].second = shared;
      } else {
        tableIndex[key] = cache->table.size();
        cache->table.emplace_back(m, shared);
      }
    }
  }
  cache->byName = std::move(byName);
  return std::shared_ptr<const Cache>(std::move(cache));
}

Result<Snapshot> GetCache() {
  Store& s = TheStore();
  singledo::Single<Snapshot>* single;
  testing::Lister lister;
  {
    std::lock_guard lk(s.mu);
    if (!s.single) s.single = std::make_unique<singledo::Single<Snapshot>>(kReuse, s.now);
    single = s.single.get();
    lister = s.lister;
  }
  // Runs after the lock is released, so a slow listing does not hold up FlushCache. The lister is
  // a copy for the same reason.
  auto r = single->Do([lister] { return Build(lister); });
  if (r.Err) return Fail(*r.Err);
  return r.Val;
}

Result<Prefix> PickIPAddr(const Interface& ifc, netip::Addr dst, bool (*family)(const netip::Addr&)) {
  dst = dst.WithoutZone();  // the interface's own addresses carry no zone
  std::optional<Prefix> candidate;
  for (const auto& p : ifc.Addresses) {
    if (!family(p.addr())) continue;
    if (dst.IsValid() && p.Contains(dst)) return p;
    if (!candidate && !p.addr().IsLinkLocalUnicast()) {
      candidate = p;
      if (!dst.IsValid()) break;
    }
  }
  if (candidate) return *candidate;
  return Fail(ErrAddrNotFound());
}

}  // namespace

Result<netip::Prefix> Interface::PickIPv4Addr(const netip::Addr& destination) const {
  return PickIPAddr(*this, destination, [](const netip::Addr& a) { return a.Is4(); });
}

Result<netip::Prefix> Interface::PickIPv6Addr(const netip::Addr& destination) const {
  return PickIPAddr(*this, destination, [](const netip::Addr& a) { return a.IsValid() && !a.Is4(); });
}

const Error& ErrIfaceNotFound() {
  static const Error e("interface not found");
  return e;
}

const Error& ErrAddrNotFound() {
  static const Error e("addr not found");
  return e;
}

Result<std::shared_ptr<const InterfaceMap>> Interfaces() {
  auto c = GetCache();
  if (!c) return Fail(c.error());
  return (*c)->byName;
}

Result<InterfacePtr> ResolveInterface(std::string_view name) {
  auto c = GetCache();
  if (!c) return Fail(c.error());
  auto it = (*c)->byName->find(name);
  if (it == (*c)->byName->end()) return Fail(ErrIfaceNotFound());
  return it->second;
}

Result<InterfacePtr> ResolveInterfaceByAddr(const netip::Addr& addr) {
  auto c = GetCache();
  if (!c) return Fail(c.error());
  netip::Addr a = addr.Is6() ? netip::Addr::V6(addr.As16()) : addr;  // zones play no part
  if (auto it = (*c)->byAddr.find(a); it != (*c)->byAddr.end()) return it->second;
  const std::pair<Prefix, InterfacePtr>* best = nullptr;
  for (const auto& e : (*c)->table)
    if (e.first.Contains(a) && (!best || e.first.bits() > best->first.bits())) best = &e;
  if (best) return best->second;
  return Fail(ErrIfaceNotFound());
}

// True only for an exact address of an interface that was up when the snapshot was built; a
// neighbour on the same subnet is not local.
Result<bool> IsLocalIp(const netip::Addr& addr) {
  auto c = GetCache();
  if (!c) return Fail(c.error());
  netip::Addr a = addr.Is6() ? netip::Addr::V6(addr.As16()) : addr;
  return (*c)->byAddr.contains(a);
}

void FlushCache() {
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  if (s.single) s.single->Reset();
}

namespace testing {
void SetSource(Lister lister, NowFn now) {
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  s.lister = std::move(lister);
  s.now = std::move(now);
  // The slot took its clock when it was made, so it is dropped, not just reset; the next lookup
  // makes one with the new clock.
  s.single.reset();
}
}  // namespace testing

}  // namespace zarvo::iface
