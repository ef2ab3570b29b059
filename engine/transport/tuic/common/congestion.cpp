/*
 * Turns a congestion controller's name and window settings into a sender on a QUIC connection.
 * ChooseCongestionController works out the kind and the windows in bytes without creating
 * anything; a CongestionSenders function builds the sender from that choice;
 * SetCongestionController joins the two. When no sender comes out of this, the connection is left
 * as it was.
 */
#include "engine/transport/tuic/common/congestion.h"

#include <random>

#include "engine/transport/congestion/bbr_v1.h"
#include "engine/transport/congestion/cubic.h"
#include "lib/quic/io/io.h"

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
  // cwnd counts packets and 0 means the default: with "bbr" and 1200-byte packets that is 32 *
  // 1200 = 38400 bytes, under a ceiling of 20000 * 1200 = 24000000.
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
    // packetSize does not enter the windows here: the default start is 32 * 1280 = 40960 bytes for
    // any packet size.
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

namespace {

// A generator of the sender's own: senders live on different executors,
// so they share none.
congestion::RandomSource SystemRandom() {
  // Held by a shared pointer, so copies of the returned function go on with one sequence instead
  // of repeating it.
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return (*gen)(); };
}

}  // namespace

CongestionSenders BuiltinCongestionSenders(congestion::RandomSource random) {
  return [random = std::move(random)](const CongestionChoice& c) -> std::unique_ptr<quic::CongestionControl> {
    switch (c.sender) {
      // A random source passed in is handed to every BBR sender; without one, each gets a
      // generator of its own.
      case CongestionSender::BBR:
        return std::make_unique<congestion::BBRSender>(c.max_datagram_size, c.initial_window, c.max_window,
                                                       c.bbr_profile, random ? random : SystemRandom());
      case CongestionSender::BBRv1:
        return std::make_unique<congestion::BBRv1Sender>(c.max_datagram_size, c.initial_window, c.max_window);
      case CongestionSender::Cubic:
      case CongestionSender::NewReno:
        return std::make_unique<congestion::CubicSender>(c.sender == CongestionSender::NewReno,
                                                         c.max_datagram_size, c.initial_window, c.max_window);
    }
    return nullptr;
  };
}

void SetCongestionController(quicio::Connection& conn, std::string_view name, int cwnd,
                             std::string_view bbrProfile, const CongestionSenders& senders) {
  // The packet size is a 16-bit value in the transport's settings.
  auto size = static_cast<uint16_t>(conn.Core().Config().initial_packet_size);
  auto choice = ChooseCongestionController(name, cwnd, bbrProfile, size);
  // An unknown name or an empty senders function is no error: the controller in place stays.
  if (!choice || !senders) return;
  if (auto cc = senders(*choice)) conn.SetCongestionControl(std::move(cc));
}

}  // namespace zarvo::tuic::common
