#include "engine/transport/tuic/common/congestion.h"

#include "lib/quic/io/io.h"
#include "lib/quic/newreno.h"

namespace zarvo::tuic::common {

namespace {

constexpr int kDefaultWindowPackets = 32;
constexpr quic::ByteCount kMaxWindowPackets = 20'000;
// The first BBR sender counts its initial window in fixed 1280-byte packets.
constexpr quic::ByteCount kBBRv1PacketSize = 1280;
constexpr quic::ByteCount kBBRv1RecoveryWindow = 12'800'000;

}  // namespace

std::optional<CongestionChoice> ChooseCongestionController(std::string_view name, int cwnd,
                                                           std::string_view bbrProfile, uint16_t packetSize) {
  const quic::ByteCount size = packetSize;
  const quic::ByteCount packets = cwnd == 0 ? kDefaultWindowPackets : cwnd;
  CongestionChoice c;
  c.max_datagram_size = size;
  if (name == "bbr" || name == "bbr_orvo_v2") {
    c.sender = CongestionSender::BBR;
    c.initial_window = packets * size;
    c.max_window = kMaxWindowPackets * size;
    c.bbr_profile = std::string(bbrProfile);
    return c;
  }
  if (name == "bbr_orvo_v1") {
    c.sender = CongestionSender::BBRv1;
    c.initial_window = packets * kBBRv1PacketSize;
    c.max_window = kBBRv1RecoveryWindow;
    return c;
  }
  // The loss-based senders always start at 32 packets.
  if (name == "cubic" || name == "new_reno") {
    c.sender = name == "cubic" ? CongestionSender::Cubic : CongestionSender::NewReno;
    c.initial_window = kDefaultWindowPackets * size;
    c.max_window = kMaxWindowPackets * size;
    return c;
  }
  return std::nullopt;
}

CongestionSenders BuiltinCongestionSenders() {
  return [](const CongestionChoice& c) -> std::unique_ptr<quic::CongestionControl> {
    if (c.sender != CongestionSender::NewReno) return nullptr;
    return std::make_unique<quic::NewReno>(c.max_datagram_size, c.initial_window, c.max_window);
  };
}

void SetCongestionController(quicio::Connection& conn, std::string_view name, int cwnd,
                             std::string_view bbrProfile, const CongestionSenders& senders) {
  // The packet size is a 16-bit value in the transport's settings.
  auto size = static_cast<uint16_t>(conn.Core().Config().initial_packet_size);
  auto choice = ChooseCongestionController(name, cwnd, bbrProfile, size);
  if (!choice || !senders) return;
  if (auto cc = senders(*choice)) conn.SetCongestionControl(std::move(cc));
}

}  // namespace zarvo::tuic::common
