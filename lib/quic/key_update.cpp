/*
 * Decides which keys seal and open packets while the two sides rotate them. SlotFor picks a slot
 * from the phase bit and packet number, Keys turns it into a key set, and OnPacketOpened or
 * OnOpenFailed takes the outcome. Our own update and the peer's both go through Advance, so read
 * and write keys move together.
 */
#include "lib/quic/key_update.h"

#include <algorithm>

namespace zarvo::quic {

// The next keys are derived from read_ and write_, which the class declares ahead of them, so both
// are already set. By default an eighth of the limit stays in reserve: 800 would give 700.
KeyPhases::KeyPhases(PacketKeys read, PacketKeys write, uint64_t update_after)
    : read_(std::move(read)),
      write_(std::move(write)),
      next_read_(NextKeys(read_)),
      next_write_(NextKeys(write_)),
      update_after_(update_after == 0 ? ConfidentialityLimit(write_.suite)
                                      : std::min(update_after, ConfidentialityLimit(write_.suite))) {
  // Stay clear of the hard limit: updating needs a round trip.
  if (update_after == 0) update_after_ -= update_after_ / 8;
}

void KeyPhases::OnPacketSent(uint64_t pn) {
  if (first_sent_in_phase_ < 0) first_sent_in_phase_ = static_cast<int64_t>(pn);
  ++sent_in_phase_;
}

void KeyPhases::OnPacketAcked(uint64_t pn) {
  // A lower number was sealed in an earlier phase and proves nothing about the current keys.
  if (first_sent_in_phase_ >= 0 && static_cast<int64_t>(pn) >= first_sent_in_phase_) acked_in_phase_ = true;
}

bool KeyPhases::CanInitiate(bool handshake_confirmed) const { return handshake_confirmed && acked_in_phase_; }

void KeyPhases::Advance(Time now, Duration pto) {
  prev_ = std::move(read_);
  prev_discard_at_ = now + 3 * pto;
  read_ = std::move(next_read_);
  write_ = std::move(next_write_);
  next_read_ = NextKeys(read_);
  next_write_ = NextKeys(write_);
  phase_ = !phase_;
  sent_in_phase_ = 0;
  first_sent_in_phase_ = -1;
  acked_in_phase_ = false;
  // With the maximum here, packets still carrying the old bit after our own Initiate sort below it
  // and go to prev_.
  first_recv_in_phase_ = ~uint64_t{0};
  largest_recv_in_phase_ = -1;
  ++updates_;
}

void KeyPhases::Initiate(Time now, Duration pto) { Advance(now, pto); }

// With first_recv_in_phase_ at 100, a flipped bit on packet 90 gives Previous, or None once prev_
// is gone; on 120 it gives Next.
KeyPhases::Slot KeyPhases::SlotFor(bool phase_bit, uint64_t pn) const {
  if (phase_bit == phase_) return Slot::Current;
  // A flipped bit below the first packet of this phase is a late packet of
  // the previous one; above it, the peer's next update.
  if (pn < first_recv_in_phase_) return prev_ ? Slot::Previous : Slot::None;
  return Slot::Next;
}

const PacketKeys* KeyPhases::Keys(Slot s) const {
  switch (s) {
    case Slot::Current:
      return &read_;
    case Slot::Next:
      return &next_read_;
    case Slot::Previous:
      return prev_ ? &*prev_ : nullptr;
    default:
      return nullptr;
  }
}

expected<void, TransportError> KeyPhases::OnPacketOpened(Slot s, uint64_t pn, Time now, Duration pto) {
  switch (s) {
    case Slot::Current:
      first_recv_in_phase_ = std::min(first_recv_in_phase_, pn);
      largest_recv_in_phase_ = std::max(largest_recv_in_phase_, static_cast<int64_t>(pn));
      return {};
    case Slot::Previous:
      return {};
    case Slot::Next:
      if (static_cast<int64_t>(pn) <= largest_recv_in_phase_) {
        return unexpected(
            MakeError(TransportErrorCode::KeyUpdateError, "newer keys for an older packet number"));
      }
      // The peer moves on before acknowledging anything of the phase it
      // started (or we started): two updates without confirmation.
      if (updates_ > 0 && !acked_in_phase_ && sent_in_phase_ == 0) {
        return unexpected(MakeError(TransportErrorCode::KeyUpdateError, "consecutive key updates"));
      }
      Advance(now, pto);
      // Must follow Advance, which resets both marks.
      first_recv_in_phase_ = pn;
      largest_recv_in_phase_ = static_cast<int64_t>(pn);
      return {};
    default:
      return {};
  }
}

// The count runs on across key updates: Advance leaves failed_opens_ alone.
expected<void, TransportError> KeyPhases::OnOpenFailed() {
  if (++failed_opens_ >= IntegrityLimit(read_.suite)) {
    return unexpected(
        MakeError(TransportErrorCode::AeadLimitReached, "too many packets failed authentication"));
  }
  return {};
}

void KeyPhases::OnTimer(Time now) {
  if (prev_ && now >= prev_discard_at_) prev_.reset();
}

}  // namespace zarvo::quic
