/*
 * Keeps two tables of connection IDs keyed by sequence number, one for IDs the peer gave us and
 * one for IDs we gave it. On the peer side a retired ID leaves the table at once; its number waits
 * in to_send_, then in unacked_ after TakeRetirements, until an acknowledgement drops it or a loss
 * queues it again. On the local side Replenish refills what OnRetire removed. OnNewConnectionID
 * may already have changed its tables when it reports a limit error, so the caller must treat that
 * as final.
 */
#include "lib/quic/connection_ids.h"

#include <algorithm>

#include "lib/quic/stateless_reset.h"

namespace zarvo::quic {

namespace {

unexpected<TransportError> CidError(TransportErrorCode c, std::string reason, uint64_t frame) {
  return unexpected(MakeError(c, std::move(reason), frame));
}

}  // namespace

// Sequence 0 gets a placeholder token when none is given; initial_token_ records whether the
// stored one is real, and MatchesResetToken skips sequence 0 until it is. A limit below 2 counts
// as 2.
PeerConnectionIDs::PeerConnectionIDs(const ConnectionID& initial, std::optional<ResetToken> token,
                                     uint64_t limit)
    : initial_token_(token), limit_(std::max<uint64_t>(2, limit)), zero_length_(initial.empty()) {
  ids_[0] = IssuedConnectionID{0, initial, token.value_or(ResetToken{})};
}

expected<void, TransportError> PeerConnectionIDs::OnNewConnectionID(const NewConnectionIDFrame& f) {
  constexpr uint64_t kType = frame_type::kNewConnectionID;
  if (zero_length_) {
    return CidError(TransportErrorCode::ProtocolViolation, "NEW_CONNECTION_ID with zero-length IDs", kType);
  }
  for (const auto& [seq, id] : ids_) {
    bool same_seq = seq == f.sequence, same_cid = id.cid == f.cid;
    if (same_seq && same_cid && id.reset_token == f.reset_token) return {};  // a retransmission
    if (same_seq || same_cid) {
      return CidError(TransportErrorCode::ProtocolViolation, "connection ID reused differently", kType);
    }
  }
  if (f.sequence < retire_prior_to_) {
    // Retired already by an earlier frame: say so, keep nothing.
    if (std::find(to_send_.begin(), to_send_.end(), f.sequence) == to_send_.end() &&
        std::find(unacked_.begin(), unacked_.end(), f.sequence) == unacked_.end()) {
      to_send_.push_back(f.sequence);
    }
  } else {
    ids_[f.sequence] = IssuedConnectionID{f.sequence, f.cid, f.reset_token};
  }
  // Runs after the new ID is stored, so that Retire has an ID to move current_ to, and before the
  // limit check. With 0 and 1 active, limit 2 and a frame with sequence 2 and retire_prior_to 2,
  // the table briefly holds three, then drops 0 and 1 and ends with current_ at 2.
  if (f.retire_prior_to > retire_prior_to_) {
    retire_prior_to_ = f.retire_prior_to;
    while (!ids_.empty() && ids_.begin()->first < retire_prior_to_) Retire(ids_.begin());
  }
  if (ids_.size() > limit_) {
    return CidError(TransportErrorCode::ConnectionIdLimitError, "more connection IDs than our limit", kType);
  }
  // Bounds the retirements a peer can make us track by raising retire_prior_to: with limit_ 2,
  // eight outstanding pass and a ninth fails.
  if (to_send_.size() + unacked_.size() > 4 * limit_) {
    return CidError(TransportErrorCode::ConnectionIdLimitError, "too many connection IDs to retire", kType);
  }
  return {};
}

// The sequence is read before the erase invalidates the iterator. If the current ID goes, the
// lowest remaining sequence takes over.
void PeerConnectionIDs::Retire(std::map<uint64_t, IssuedConnectionID>::iterator it) {
  to_send_.push_back(it->first);
  bool was_current = it->first == current_;
  ids_.erase(it);
  if (was_current && !ids_.empty()) current_ = ids_.begin()->first;
}

const ConnectionID& PeerConnectionIDs::Current() const {
  auto it = ids_.find(current_);
  return it != ids_.end() ? it->second.cid : ids_.begin()->second.cid;
}

// Changes nothing when the current ID has no sibling. With 3, 5 and 6 active and 3 in use, 3 is
// queued for retirement and 5 becomes current.
bool PeerConnectionIDs::SwitchToUnused() {
  auto next = std::find_if(ids_.begin(), ids_.end(), [this](const auto& e) { return e.first != current_; });
  if (next == ids_.end()) return false;
  uint64_t target = next->first;
  Retire(ids_.find(current_));
  current_ = target;
  return true;
}

// The token may arrive after sequence 0 was retired; then only initial_token_ changes and there is
// no entry to match against.
void PeerConnectionIDs::SetInitialResetToken(const ResetToken& token) {
  initial_token_ = token;
  if (auto it = ids_.find(0); it != ids_.end()) it->second.reset_token = token;
}

// Looks only in unacked_, so a loss reported after the acknowledgement does not queue the sequence
// again.
void PeerConnectionIDs::OnRetirementLost(uint64_t sequence) {
  auto it = std::find(unacked_.begin(), unacked_.end(), sequence);
  if (it == unacked_.end()) return;
  unacked_.erase(it);
  to_send_.push_back(sequence);
}

std::vector<uint64_t> PeerConnectionIDs::TakeRetirements() {
  std::vector<uint64_t> out = std::move(to_send_);
  // A moved-from vector has an unspecified value, so it is emptied explicitly before reuse.
  to_send_.clear();
  unacked_.insert(unacked_.end(), out.begin(), out.end());
  return out;
}

void PeerConnectionIDs::OnRetirementAcked(uint64_t sequence) {
  unacked_.erase(std::remove(unacked_.begin(), unacked_.end(), sequence), unacked_.end());
}

bool PeerConnectionIDs::MatchesResetToken(ConstBytes datagram) const {
  for (const auto& [seq, id] : ids_) {
    if (seq == 0 && !initial_token_) continue;
    if (IsStatelessReset(datagram, id.reset_token)) return true;
  }
  return false;
}

LocalConnectionIDs::LocalConnectionIDs(const ConnectionID& initial, size_t length,
                                       std::vector<uint8_t> reset_key)
    : length_(std::min(length, kMaxConnectionIDLen)), reset_key_(std::move(reset_key)) {
  ids_[0] = IssuedConnectionID{0, initial, StatelessResetToken(reset_key_, initial)};
}

// The initial ID counts towards the target while it is active: with peer_limit 4 and only sequence
// 0 left, this issues 1, 2 and 3.
std::vector<NewConnectionIDFrame> LocalConnectionIDs::Replenish(uint64_t peer_limit, SeededRandom& rng) {
  constexpr uint64_t kOurCap = 8;
  std::vector<NewConnectionIDFrame> out;
  if (length_ == 0) return out;  // zero-length IDs cannot have siblings
  uint64_t target = std::min(peer_limit, kOurCap);
  while (ids_.size() < target) {
    uint8_t raw[kMaxConnectionIDLen];
    rng.Fill(MutableBytes(raw, length_));
    ConnectionID cid(ConstBytes(raw, length_));
    // A draw that repeats an active ID is discarded before a sequence number is spent, so the
    // numbering has no gaps.
    if (IsOurs(cid)) continue;
    IssuedConnectionID id{next_sequence_++, cid, StatelessResetToken(reset_key_, cid)};
    ids_[id.sequence] = id;
    out.push_back(NewConnectionIDFrame{id.sequence, 0, id.cid, id.reset_token});
  }
  return out;
}

expected<void, TransportError> LocalConnectionIDs::OnRetire(uint64_t sequence,
                                                            const ConnectionID& packet_dcid,
                                                            ConnectionID* retired) {
  constexpr uint64_t kType = frame_type::kRetireConnectionID;
  if (sequence >= next_sequence_) {
    return CidError(TransportErrorCode::ProtocolViolation, "retiring a connection ID never issued", kType);
  }
  auto it = ids_.find(sequence);
  // A repeated retirement succeeds and leaves *retired untouched, so a caller can tell that
  // nothing was removed.
  if (it == ids_.end()) return {};
  if (it->second.cid == packet_dcid) {
    return CidError(TransportErrorCode::ProtocolViolation, "retiring the connection ID in use", kType);
  }
  if (retired) *retired = it->second.cid;
  ids_.erase(it);
  return {};
}

// Sequence 0 was never announced in a frame, so there is none to repeat. Others keep their ID and
// token, so the repeat passes as a retransmission.
std::optional<NewConnectionIDFrame> LocalConnectionIDs::Announcement(uint64_t sequence) const {
  auto it = ids_.find(sequence);
  if (it == ids_.end() || sequence == 0) return std::nullopt;
  return NewConnectionIDFrame{sequence, 0, it->second.cid, it->second.reset_token};
}

bool LocalConnectionIDs::IsOurs(const ConnectionID& cid) const {
  return std::any_of(ids_.begin(), ids_.end(), [&](const auto& e) { return e.second.cid == cid; });
}

std::vector<ConnectionID> LocalConnectionIDs::All() const {
  std::vector<ConnectionID> out;
  for (const auto& [seq, id] : ids_) out.push_back(id.cid);
  return out;
}

}  // namespace zarvo::quic
