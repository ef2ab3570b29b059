// A snapshot of the machine's network interfaces with their addresses,
// shared by every caller and rebuilt at most every 20 seconds (or after
// FlushCache): binding sockets to an interface by name, finding the interface
// that owns an address, and picking a local address of an interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "platform/netif.h"

namespace zarvo::iface {

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;  // platform::NetInterfaceFlag bits; 1 = up
  // The addresses keep their host bits.
  std::vector<netip::Prefix> Addresses;

  // An address of the interface's family for a destination (which may be the
  // invalid address): the prefix holding the destination, else the first one
  // that is not link-local.
  Result<netip::Prefix> PickIPv4Addr(const netip::Addr& destination) const;
  Result<netip::Prefix> PickIPv6Addr(const netip::Addr& destination) const;
};

using InterfacePtr = std::shared_ptr<const Interface>;
using InterfaceMap = std::map<std::string, InterfacePtr, std::less<>>;

const Error& ErrIfaceNotFound();  // "interface not found"
const Error& ErrAddrNotFound();   // "addr not found"

// The by-name map of the current snapshot.
Result<std::shared_ptr<const InterfaceMap>> Interfaces();
Result<InterfacePtr> ResolveInterface(std::string_view name);
// Exact address first, then the longest prefix holding it. The address is
// used as given: an IPv4-mapped address matches no IPv4 entry.
Result<InterfacePtr> ResolveInterfaceByAddr(const netip::Addr& addr);
// Whether addr belongs to an interface that is up.
Result<bool> IsLocalIp(const netip::Addr& addr);
// Drops the snapshot; the next lookup lists the interfaces again.
void FlushCache();

namespace testing {
// Replaces the system's interface list and the clock (nullptr restores the
// system's); flushes the snapshot.
using Lister = std::function<Result<std::vector<platform::NetInterface>>()>;
using NowFn = std::function<std::chrono::steady_clock::time_point()>;
void SetSource(Lister lister, NowFn now = nullptr);
}  // namespace testing

}  // namespace zarvo::iface
