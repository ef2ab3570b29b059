// The congestion-controller selection every QUIC-based proxy shares: the
// `congestion-controller`, `cwnd` and `bbr-profile` options name one of the
// engine's senders, which replaces the transport's built-in controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/transport/congestion/bbr.h"
#include "lib/quic/congestion.h"

namespace zarvo::quicio {
class Connection;
}

namespace zarvo::tuic::common {

enum class CongestionSender : uint8_t {
  BBR,      // "bbr", "bbr_orvo_v2": the second BBR sender with a profile
  BBRv1,    // "bbr_orvo_v1": the first BBR sender
  Cubic,    // "cubic"
  NewReno,  // "new_reno"
};

// What a name selects, with the sizes the sender starts from.
struct CongestionChoice {
  CongestionSender sender = CongestionSender::BBR;
  quic::ByteCount max_datagram_size = 0;
  quic::ByteCount initial_window = 0;
  // The window's cap; for the first BBR sender its initial recovery window.
  quic::ByteCount max_window = 0;
  std::string bbr_profile;  // BBR only
};

// The choice for a configured name (case-sensitive, compared whole), an
// initial window in packets (0: 32) and a BBR profile, on a connection
// whose initial packet size is packetSize. Nothing for any other name: the
// transport's own controller stays.
std::optional<CongestionChoice> ChooseCongestionController(std::string_view name, int cwnd,
                                                           std::string_view bbrProfile, uint16_t packetSize);

// Makes the sender of a choice; null for a sender this build does not
// have, which keeps the transport's own controller.
using CongestionSenders = std::function<std::unique_ptr<quic::CongestionControl>(const CongestionChoice&)>;

// The engine's senders: "bbr"/"bbr_orvo_v2" the second BBR sender with the
// profile, "bbr_orvo_v1" the first BBR sender, "cubic" and "new_reno" the
// CUBIC/Reno sender in either mode. random picks the second BBR sender's
// first PROBE_BW phase (called on the connection's executor); without one,
// each sender gets a generator of its own seeded from the system.
CongestionSenders BuiltinCongestionSenders(congestion::RandomSource random = {});

// Installs the controller the name selects on an established connection
// (client after DialQuic, server after Accept), before application data
// flows. Never fails: an unknown name, or a sender senders cannot make,
// leaves the transport's default.
void SetCongestionController(quicio::Connection& conn, std::string_view name, int cwnd,
                             std::string_view bbrProfile,
                             const CongestionSenders& senders = BuiltinCongestionSenders());

}  // namespace zarvo::tuic::common
