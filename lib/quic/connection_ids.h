// Connection IDs (RFC 9000 section 5.1): the ones the peer issued for us to
// use (NEW_CONNECTION_ID, retire_prior_to, the active limit we announced)
// and the ones we issued (RETIRE_CONNECTION_ID, replacements).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "lib/quic/errors.h"
#include "lib/quic/frames.h"
#include "lib/quic/random.h"
#include "lib/quic/transport_params.h"

namespace zarvo::quic {

struct IssuedConnectionID {
  uint64_t sequence = 0;
  ConnectionID cid;
  ResetToken reset_token{};
};

// The peer's IDs, which we send to.
class PeerConnectionIDs {
 public:
  // The ID of the peer's first packets (sequence 0) and, from a server's
  // transport parameters, its reset token. limit: our
  // active_connection_id_limit.
  PeerConnectionIDs(const ConnectionID& initial, std::optional<ResetToken> token, uint64_t limit);

  // PROTOCOL_VIOLATION for an ID reused with another sequence or token (or
  // a sequence with another ID), or any NEW_CONNECTION_ID while the peer
  // uses a zero-length ID; CONNECTION_ID_LIMIT_ERROR when more than our
  // limit stay active, or too many retirements pile up unsent.
  expected<void, TransportError> OnNewConnectionID(const NewConnectionIDFrame& f);

  // The ID to send to; moves on when the one in use was retired.
  const ConnectionID& Current() const;
  // A fresh, unused ID (for a new path); the current one is retired.
  bool SwitchToUnused();
  // IDs the peer issued that we have not used yet.
  size_t Unused() const { return ids_.empty() ? 0 : ids_.size() - 1; }
  // The server's reset token for its first ID, from its transport
  // parameters.
  void SetInitialResetToken(const ResetToken& token);
  // RETIRE_CONNECTION_ID frames to send; they stay pending until acknowledged.
  std::vector<uint64_t> TakeRetirements();
  bool HasRetirements() const { return !to_send_.empty(); }
  void OnRetirementAcked(uint64_t sequence);
  // The packet carrying the retirement was lost: it goes out again.
  void OnRetirementLost(uint64_t sequence);
  // Does the datagram end in the reset token of one of the peer's IDs?
  bool MatchesResetToken(ConstBytes datagram) const;
  size_t Active() const { return ids_.size(); }

 private:
  void Retire(std::map<uint64_t, IssuedConnectionID>::iterator it);

  std::map<uint64_t, IssuedConnectionID> ids_;  // active, by sequence
  std::optional<ResetToken> initial_token_;
  uint64_t current_ = 0;
  uint64_t limit_;
  uint64_t retire_prior_to_ = 0;
  std::vector<uint64_t> to_send_;
  std::vector<uint64_t> unacked_;
  bool zero_length_;
};

// Our IDs, which the peer sends to.
class LocalConnectionIDs {
 public:
  // length: bytes of each new ID (1-20); reset_key: the static key reset
  // tokens derive from. The initial ID is sequence 0.
  LocalConnectionIDs(const ConnectionID& initial, size_t length, std::vector<uint8_t> reset_key);

  // NEW_CONNECTION_ID frames that bring the peer up to its limit
  // (its active_connection_id_limit, capped by ours).
  std::vector<NewConnectionIDFrame> Replenish(uint64_t peer_limit, SeededRandom& rng);
  // PROTOCOL_VIOLATION for a sequence never issued, or the ID the packet
  // carrying the frame was sent to. retired: the ID that went, if one did.
  expected<void, TransportError> OnRetire(uint64_t sequence, const ConnectionID& packet_dcid,
                                          ConnectionID* retired = nullptr);
  bool IsOurs(const ConnectionID& cid) const;
  // The frame announcing an ID still active (to send again after a loss).
  std::optional<NewConnectionIDFrame> Announcement(uint64_t sequence) const;
  std::vector<ConnectionID> All() const;

 private:
  std::map<uint64_t, IssuedConnectionID> ids_;
  uint64_t next_sequence_ = 1;
  size_t length_;
  std::vector<uint8_t> reset_key_;
};

}  // namespace zarvo::quic
