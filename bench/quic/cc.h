// --cc=NAME of the benchmark programs: "reno" (the transport's NewReno,
// the default), the engine's senders with the windows the proxies'
// selector gives them on 1280-byte packets ("bbr", "bbr_orvo_v1",
// "cubic", "new_reno"), or "brutal:MBPS" (the Hysteria Brutal sender at
// MBPS Mbit/s). A factory: each connection gets its own.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "engine/transport/congestion/bbr.h"
#include "engine/transport/congestion/bbr_v1.h"
#include "engine/transport/congestion/brutal.h"
#include "engine/transport/congestion/cubic.h"
#include "lib/quic/newreno.h"

namespace zarvo::benchcc {

using Make = std::function<std::unique_ptr<quic::CongestionControl>()>;
constexpr quic::ByteCount kSize = 1280;

// Nothing for a name it does not know.
inline std::optional<Make> Parse(std::string_view name) {
  if (name == "reno")
    return Make(
        []() -> std::unique_ptr<quic::CongestionControl> { return std::make_unique<quic::NewReno>(kSize); });
  if (name == "bbr")
    return Make([]() -> std::unique_ptr<quic::CongestionControl> {
      auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
      return std::make_unique<congestion::BBRSender>(kSize, 32 * kSize, 20'000 * kSize, "standard",
                                                     [gen] { return (*gen)(); });
    });
  if (name == "bbr_orvo_v1")
    return Make([]() -> std::unique_ptr<quic::CongestionControl> {
      return std::make_unique<congestion::BBRv1Sender>(kSize, 32 * 1280, 12'800'000);
    });
  if (name == "cubic" || name == "new_reno")
    return Make([reno = name == "new_reno"]() -> std::unique_ptr<quic::CongestionControl> {
      return std::make_unique<congestion::CubicSender>(reno, kSize, 32 * kSize, 20'000 * kSize);
    });
  if (name.starts_with("brutal:")) {
    const double mbps = std::strtod(std::string(name.substr(7)).c_str(), nullptr);
    if (!(mbps > 0)) return std::nullopt;
    const auto bps = static_cast<uint64_t>(mbps * 1e6 / 8);
    if (bps == 0) return std::nullopt;
    return Make([bps]() -> std::unique_ptr<quic::CongestionControl> {
      return congestion::NewBrutalSender(congestion::BrutalKind::Hysteria, bps);
    });
  }
  return std::nullopt;
}

}  // namespace zarvo::benchcc
