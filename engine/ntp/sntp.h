// The SNTP client: one request and one answer over UDP through any dialer,
// bounded by 5 seconds. The answer comes from the network, so it is checked
// before anything in it is believed (mode, version, leap, stratum, the echo
// of our random transmit stamp, timestamps, round trip, root distance).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "engine/common/errors/errors.h"
#include "engine/constant/adapters.h"

namespace zarvo::ntp {

using SysClock = std::chrono::system_clock;

inline constexpr size_t kPacketSize = 48;
inline constexpr auto kExchangeTimeout = std::chrono::seconds(5);

struct Response {
  SysClock::time_point Time;             // the server's transmit time
  std::chrono::nanoseconds ClockOffset;  // NTP time minus system time
  std::chrono::nanoseconds RTT;
  uint8_t Stratum = 0;
};

// A client request (version 4, mode 3) whose transmit timestamp is the
// given nonce; the server echoes it as the originate timestamp.
std::array<uint8_t, kPacketSize> NewRequest(uint64_t nonce);

// Reads a server's answer to the request carrying nonce, sent at local time
// t1 and answered at local time t4. Any bytes give a response or an error.
Result<Response> ParseResponse(std::span<const uint8_t> packet, uint64_t nonce, SysClock::time_point t1,
                               SysClock::time_point t4);

// One exchange with server ("host:port") through dialer, at most 5 seconds,
// ending early when ctx ends.
constant::Task<Result<Response>> Query(constant::Context ctx, constant::DialerPtr dialer, std::string server);

}  // namespace zarvo::ntp
