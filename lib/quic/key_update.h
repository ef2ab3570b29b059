// 1-RTT key phases (RFC 9001 section 6): which keys open a received packet,
// key updates started by either side, the old read keys kept for a while
// for late packets, and the AEAD limits (section 6.6). Sans-I/O: time and
// the PTO period are passed in.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/quic/congestion.h"
#include "lib/quic/errors.h"
#include "lib/quic/protection.h"

namespace zarvo::quic {

class KeyPhases {
 public:
  // The first 1-RTT keys. update_after: packets we seal with one key before
  // we want to move to the next (capped by the AEAD's confidentiality
  // limit; small values let tests force updates).
  KeyPhases(PacketKeys read, PacketKeys write, uint64_t update_after = 0);

  enum class Slot : uint8_t { Current, Next, Previous, None };

  // Sending side.
  const PacketKeys& WriteKeys() const { return write_; }
  bool Phase() const { return phase_; }
  void OnPacketSent(uint64_t pn);
  // One of our packets was acknowledged: once it is one of the current
  // phase, we may start the next update.
  void OnPacketAcked(uint64_t pn);
  // We may start an update: the handshake is confirmed and the peer
  // acknowledged a packet of the current phase.
  bool CanInitiate(bool handshake_confirmed) const;
  // We want one: update_after packets were sealed with the current key.
  bool UpdateWanted() const { return sent_in_phase_ >= update_after_; }
  // The key cannot be used further and no update is possible yet: the
  // connection must stop (AEAD_LIMIT_REACHED).
  bool AtConfidentialityLimit() const { return sent_in_phase_ >= ConfidentialityLimit(write_.suite); }
  // Starts an update: new write keys at once, the old read keys kept for 3
  // PTO for the peer's packets still on their way.
  void Initiate(Time now, Duration pto);

  // Receiving side: the keys to try for a packet with this phase bit and
  // (header-decoded) packet number; nullptr when none (dropped).
  Slot SlotFor(bool phase_bit, uint64_t pn) const;
  const PacketKeys* Keys(Slot s) const;
  // The packet opened with the keys of slot s. Opening with the next keys
  // is the peer's update, which we follow. KEY_UPDATE_ERROR when the peer
  // updated twice without waiting for our acknowledgement, or used newer
  // keys for a lower packet number than older keys.
  expected<void, TransportError> OnPacketOpened(Slot s, uint64_t pn, Time now, Duration pto);
  // A packet failed authentication; AEAD_LIMIT_REACHED past the integrity
  // limit across all keys.
  expected<void, TransportError> OnOpenFailed();

  // The old read keys go at this instant (0: none held).
  Time DiscardDeadline() const { return prev_ ? prev_discard_at_ : 0; }
  void OnTimer(Time now);

  uint64_t Updates() const { return updates_; }

 private:
  void Advance(Time now, Duration pto);

  bool phase_ = false;
  PacketKeys read_, write_;
  PacketKeys next_read_, next_write_;
  std::optional<PacketKeys> prev_;
  Time prev_discard_at_ = 0;
  uint64_t update_after_;
  uint64_t sent_in_phase_ = 0;
  int64_t first_sent_in_phase_ = -1;  // our first packet number in this phase
  bool acked_in_phase_ = false;       // the peer acknowledged one of them
  // The lowest packet number received in the current phase (none yet: the
  // maximum), and the largest.
  uint64_t first_recv_in_phase_ = ~uint64_t{0};
  int64_t largest_recv_in_phase_ = -1;
  uint64_t failed_opens_ = 0;
  uint64_t updates_ = 0;
};

}  // namespace zarvo::quic
