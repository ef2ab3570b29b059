// The machine's network interfaces as the system lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// Interface flag bits (the same on every OS).
enum NetInterfaceFlag : uint32_t {
  kIfUp = 1,
  kIfBroadcast = 2,
  kIfLoopback = 4,
  kIfPointToPoint = 8,
  kIfMulticast = 16,
  kIfRunning = 32,
};

struct NetInterfaceAddr {
  std::vector<uint8_t> ip;    // 4 or 16 bytes
  std::vector<uint8_t> mask;  // 4 or 16 bytes, empty when the system gave none
};

struct NetInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;
  uint32_t flags = 0;
  // False when the interface's addresses could not be read.
  bool addrs_ok = true;
  std::vector<NetInterfaceAddr> addrs;  // in the system's order
};

// Every interface with its addresses, in the system's order.
Result<std::vector<NetInterface>> ListNetInterfaces();

}  // namespace zarvo::platform
