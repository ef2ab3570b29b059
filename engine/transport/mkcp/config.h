// The settings of one mKCP connection or listener and the values derived
// from them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/errors/errors.h"

namespace zarvo::mkcp {

// Option keys as the configuration names them; a field left at 0 takes its
// default.
struct Config {
  uint32_t MTU = 0;               // "mtu", bytes; 1350
  uint32_t TTI = 0;               // "tti", ms; 50
  uint32_t UplinkCapacity = 0;    // "uplink-capacity", MiB/s; 5
  uint32_t DownlinkCapacity = 0;  // "downlink-capacity", MiB/s; 20
  bool Congestion = false;        // "congestion"
  uint32_t WriteBuffer = 0;       // "write-buffer", bytes; 2 MiB
  uint32_t ReadBuffer = 0;        // "read-buffer"; carried only
  std::string Seed;               // "seed"
  std::string Header;             // "header"
};

inline constexpr uint32_t kMaxTTI = 1000;
inline constexpr uint32_t kMaxCapacity = 4095;
inline constexpr uint32_t kMaxMTU = 65535;

// Refuses values the derived arithmetic cannot hold: a TTI above 1000 ms
// (no flush per second left), a capacity above 4095 MiB/s (the byte rate
// overflows 32 bits) and an MTU above 65,535 (a segment's length field is 16
// bits). The error names the key.
Result<void> Validate(const Config& c);

// The derived values, all in 32-bit arithmetic, of a validated config.
struct Derived {
  uint32_t mtu = 0;
  uint32_t tti = 0;
  uint32_t send_base = 0;            // segments per interval the uplink allows
  uint32_t receive_window_size = 0;  // segments
  uint32_t mss = 0;                  // payload per data segment
  uint32_t write_limit = 0;          // segments writers may queue
};
// overhead: the packet writer's (header size plus protection overhead).
Derived Derive(const Config& c, uint32_t overhead);

}  // namespace zarvo::mkcp
