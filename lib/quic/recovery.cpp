/*
 * Keeps a ledger of sent packets for each packet-number space and turns ACKs and timer expiries
 * into RTT samples, loss reports and probe requests. A packet enters through OnPacketSent and
 * leaves the counters through Remove once it is acknowledged, lost, replaced or its space is
 * discarded. The byte count, PTO count and single timer are shared by all spaces. Sends, fired
 * timeouts and newly acknowledged packets end in ArmTimer, which recomputes the deadline from the
 * current state, so Deadline has to be read again afterwards.
 */
#include "lib/quic/recovery.h"

#include <algorithm>
#include <cstdlib>

#include "lib/quic/newreno.h"

namespace zarvo::quic {

namespace {

// The controller's records of lost packets; MTU probes are left out.
void LostRecords(const std::vector<SentPacket>& lost, std::vector<LostPacketInfo>& out) {
  out.clear();
  for (const SentPacket& p : lost) {
    if (!p.mtu_probe) out.push_back({static_cast<int64_t>(p.pn), p.size});
  }
}

}  // namespace

// The first sample is taken whole and later ones are blended in. With smoothed 100, rttvar 50 and
// min 100 ms, a latest of 120 with a delay of 10 gives adjusted 110, rttvar (150 + 10) / 4 = 40
// and smoothed (700 + 110) / 8 = 101.25.
void RttStats::Update(Duration latest, Duration ack_delay, bool handshake_confirmed, Duration max_ack_delay) {
  latest_ = latest;
  if (!has_sample_) {
    has_sample_ = true;
    min_ = latest;
    smoothed_ = latest;
    rttvar_ = latest / 2;
    return;
  }
  min_ = std::min(min_, latest);
  if (handshake_confirmed) ack_delay = std::min(ack_delay, max_ack_delay);
  // The peer's delay is taken off only where that leaves at least min_rtt.
  Duration adjusted = latest >= min_ + ack_delay ? latest - ack_delay : latest;
  // Measures against the old smoothed_, so it must run before smoothed_ is updated.
  rttvar_ = (3 * rttvar_ + std::abs(smoothed_ - adjusted)) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

LossRecovery::LossRecovery(bool is_server, ByteCount initial_packet_size) : is_server_(is_server) {
  SetCongestionControl(std::make_unique<NewReno>(initial_packet_size));
}

void LossRecovery::ResetForNewPath() {
  // Assigned in place, so the pointer the controller got from SetRTTStatsProvider stays valid.
  rtt_ = RttStats{};
  if (auto* reno = dynamic_cast<NewReno*>(cc_.get())) reno->ResetForNewPath();
}

void LossRecovery::SetCongestionControl(std::unique_ptr<CongestionControl> cc) {
  cc->SetRTTStatsProvider(&rtt_);
  if (raised_datagram_size_) cc->SetMaxDatagramSize(raised_datagram_size_);
  // A non-owning second view of the same object, null when the controller lacks the extended
  // interface. Moving the unique_ptr afterwards does not change the address.
  cc_ex_ = dynamic_cast<CongestionControlEx*>(cc.get());
  cc_ = std::move(cc);
}

void LossRecovery::OnPacketSent(PacketSpace space, const SentPacket& p) {
  Space& sp = S(space);
  // The controller is given the bytes in flight without this packet, so the call comes before the
  // count is raised.
  cc_->OnPacketSent(p.time_sent, bytes_in_flight_, static_cast<int64_t>(p.pn), p.size, p.ack_eliciting);
  // ACK handling searches the deque by number, so it must stay sorted: the highest number is
  // appended, a lower one is inserted at its place. A number already held is replaced, and a live
  // entry leaves the counters first so its bytes are not counted twice.
  if (sp.sent.empty() || sp.sent.back().p.pn < p.pn) {
    sp.sent.push_back({p, true});
  } else {
    auto at = std::lower_bound(sp.sent.begin(), sp.sent.end(), p.pn,
                               [](const Sent& e, uint64_t pn) { return e.p.pn < pn; });
    if (at != sp.sent.end() && at->p.pn == p.pn) {
      if (at->live) Remove(sp, *at);
      *at = {p, true};
    } else {
      sp.sent.insert(at, {p, true});
    }
  }
  sp.largest_sent = std::max(sp.largest_sent, static_cast<int64_t>(p.pn));
  if (p.in_flight) bytes_in_flight_ += p.size;
  if (p.ack_eliciting) {
    sp.last_ack_eliciting = p.time_sent;
    ++sp.ack_eliciting_in_flight;
  }
  ++packets_sent_;
  ArmTimer(p.time_sent);
}

// Only marks the entry dead, because erasing from the middle of the deque would invalidate the
// iterators of the calling loops. The entry must still be live, or the counters would go down
// twice.
void LossRecovery::Remove(Space& sp, Sent& e) {
  if (e.p.in_flight) bytes_in_flight_ -= e.p.size;
  if (e.p.ack_eliciting) --sp.ack_eliciting_in_flight;
  e.live = false;
}

void LossRecovery::Trim(Space& sp) {
  while (!sp.sent.empty() && !sp.sent.front().live) sp.sent.pop_front();
  while (!sp.sent.empty() && !sp.sent.back().live) sp.sent.pop_back();
}

expected<RecoveryEvent, TransportError> LossRecovery::OnAckReceived(PacketSpace space, const AckFrame& ack,
                                                                    Duration ack_delay, Time now) {
  RecoveryEvent ev;
  if (auto r = OnAckReceived(space, ack, ack_delay, now, ev); !r) return unexpected(r.error());
  return ev;
}

expected<void, TransportError> LossRecovery::OnAckReceived(PacketSpace space, const AckFrame& ack,
                                                           Duration ack_delay, Time now, RecoveryEvent& ev) {
  Space& sp = S(space);
  ev.acked.clear();
  ev.lost.clear();
  ev.rtt_updated = false;
  ev.probes = 0;
  ev.probe_space = PacketSpace::Initial;
  if (ack.ranges.empty()) return {};
  // Without the clamp, a number above INT64_MAX would turn negative in the cast and pass the
  // check.
  if (static_cast<int64_t>(std::min<uint64_t>(ack.Largest(), INT64_MAX)) > sp.largest_sent) {
    return unexpected(MakeError(TransportErrorCode::ProtocolViolation, "ACK of a packet never sent",
                                ack.ecn ? frame_type::kAckEcn : frame_type::kAck));
  }
  // Taken before any packet is removed, since the controller is told what was in flight before
  // this ACK.
  ByteCount prior = bytes_in_flight_;
  sp.largest_acked = std::max(sp.largest_acked, static_cast<int64_t>(ack.Largest()));
  auto by_pn = [](const Sent& e, uint64_t pn) { return e.p.pn < pn; };
  for (const AckRange& r : ack.ranges) {
    for (auto it = std::lower_bound(sp.sent.begin(), sp.sent.end(), r.smallest, by_pn);
         it != sp.sent.end() && it->p.pn <= r.largest; ++it) {
      if (!it->live) continue;
      ev.acked.push_back(it->p);
      Remove(sp, *it);
    }
  }
  Trim(sp);
  if (ev.acked.empty()) return {};
  // The ranges are descending, each range's packets ascending.
  if (!std::is_sorted(ev.acked.begin(), ev.acked.end(),
                      [](const SentPacket& a, const SentPacket& b) { return a.pn < b.pn; }))
    std::sort(ev.acked.begin(), ev.acked.end(),
              [](const SentPacket& a, const SentPacket& b) { return a.pn < b.pn; });

  bool any_eliciting =
      std::any_of(ev.acked.begin(), ev.acked.end(), [](const SentPacket& p) { return p.ack_eliciting; });
  // The largest number must be newly acknowledged, otherwise a repeated ACK would time an old
  // packet again. It is the last entry because acked is sorted by now.
  if (ev.acked.back().pn == ack.Largest() && any_eliciting) {
    rtt_.Update(now - ev.acked.back().time_sent, ack_delay, handshake_confirmed_, max_ack_delay_);
    ev.rtt_updated = true;
    cc_->MaybeExitSlowStart();
  }

  // Runs after the RTT update and the new largest_acked, as both feed the loss thresholds. Losses
  // reach the controller before the acknowledged packets do.
  DetectLost(space, now, ev.lost);
  ReportLost(ev.lost, prior);
  acked_info_.clear();
  for (const SentPacket& p : ev.acked) {
    if (!p.in_flight) continue;
    cc_->OnPacketAcked(static_cast<int64_t>(p.pn), p.size, prior, now);
    acked_info_.push_back({static_cast<int64_t>(p.pn), p.size, 0});
  }
  if (cc_ex_) {
    LostRecords(ev.lost, lost_info_);
    cc_ex_->OnCongestionEventEx(prior, now, acked_info_, lost_info_);
  }
  // A client that does not yet know its address is validated keeps its backoff, even though the
  // server has answered.
  if (PeerCompletedAddressValidation()) pto_count_ = 0;
  ArmTimer(now);
  return {};
}

void LossRecovery::DetectLost(PacketSpace space, Time now, std::vector<SentPacket>& lost) {
  Space& sp = S(space);
  sp.loss_time = 0;
  Duration loss_delay = std::max(rtt_.LatestRTT(), rtt_.SmoothedOrInitial());
  loss_delay = std::max(loss_delay + loss_delay / 8, kGranularity);
  Time lost_send_time = now - loss_delay;
  for (auto it = sp.sent.begin(); it != sp.sent.end() && static_cast<int64_t>(it->p.pn) <= sp.largest_acked;
       ++it) {
    if (!it->live) continue;
    const SentPacket& p = it->p;
    bool by_count = static_cast<uint64_t>(sp.largest_acked) >= p.pn + kPacketThreshold;
    if (p.time_sent <= lost_send_time || by_count) {
      // A packet that was not in flight is dropped from the ledger without being reported.
      if (p.in_flight) lost.push_back(p);
      Remove(sp, *it);
      continue;
    }
    Time t = p.time_sent + loss_delay;
    sp.loss_time = sp.loss_time == 0 ? t : std::min(sp.loss_time, t);
  }
  Trim(sp);
}

void LossRecovery::ReportLost(const std::vector<SentPacket>& lost, ByteCount prior_in_flight) {
  for (const SentPacket& p : lost) {
    if (p.mtu_probe) continue;  // too large for the path, not congestion
    cc_->OnCongestionEvent(static_cast<int64_t>(p.pn), p.size, prior_in_flight);
    ++packets_lost_;
  }
}

// A call before the deadline changes nothing and returns an empty event. A pending loss time takes
// precedence, as in ArmTimer; that path asks for no probes and leaves the backoff alone.
RecoveryEvent LossRecovery::OnTimeout(Time now) {
  RecoveryEvent ev;
  if (timer_ == 0 || now < timer_) return ev;
  auto [loss_time, loss_space] = EarliestLossTime();
  if (loss_time != 0) {
    ByteCount prior = bytes_in_flight_;
    DetectLost(loss_space, now, ev.lost);
    ReportLost(ev.lost, prior);
    if (cc_ex_) {
      LostRecords(ev.lost, lost_info_);
      cc_ex_->OnCongestionEventEx(prior, now, {}, lost_info_);
    }
    ArmTimer(now);
    return ev;
  }
  if (!AnyAckElicitingInFlight()) {
    // A client that cannot know its address is validated keeps the
    // handshake going: a padded Initial earns the server more credit, a
    // Handshake packet proves the address.
    ev.probes = 1;
    ev.probe_space = has_handshake_keys_ ? PacketSpace::Handshake : PacketSpace::Initial;
  } else {
    ev.probes = 2;
    ev.probe_space = PtoTimeAndSpace(now).second;
  }
  // Raised before ArmTimer so that the next PTO uses the doubled period.
  ++pto_count_;
  ArmTimer(now);
  return ev;
}

void LossRecovery::DiscardSpace(PacketSpace space, Time now) {
  Space& sp = S(space);
  // Remove takes each live packet out of the shared byte count, and the controller is told of
  // neither loss nor acknowledgement.
  for (auto& e : sp.sent)
    if (e.live) Remove(sp, e);
  sp.sent.clear();
  sp.loss_time = 0;
  sp.last_ack_eliciting = 0;
  pto_count_ = 0;
  ArmTimer(now);
}

void LossRecovery::SetHandshakeConfirmed(Time now) {
  handshake_confirmed_ = true;
  ArmTimer(now);
}

void LossRecovery::SetHasHandshakeKeys(Time now) {
  has_handshake_keys_ = true;
  ArmTimer(now);
}

void LossRecovery::SetPeerCompletedAddressValidation(Time now) {
  peer_validated_ = true;
  ArmTimer(now);
}

void LossRecovery::SetAmplificationLimited(bool limited, Time now) {
  if (amplification_limited_ == limited) return;
  amplification_limited_ = limited;
  ArmTimer(now);
}

void LossRecovery::SetMaxDatagramSize(ByteCount size) {
  if (size <= raised_datagram_size_) return;
  raised_datagram_size_ = size;
  cc_->SetMaxDatagramSize(size);
}

bool LossRecovery::AnyAckElicitingInFlight() const {
  return std::any_of(spaces_.begin(), spaces_.end(),
                     [](const Space& s) { return s.ack_eliciting_in_flight > 0; });
}

// Before the first sample this is 333 + 4 * 166.5 = 999 ms.
Duration LossRecovery::PtoPeriod(bool include_max_ack_delay) const {
  Duration d = rtt_.SmoothedOrInitial() + std::max(4 * rtt_.RttVar(), kGranularity);
  return include_max_ack_delay ? d + max_ack_delay_ : d;
}

// A time of 0 means that no space has a loss pending; the space returned with it then has no
// meaning.
std::pair<Time, PacketSpace> LossRecovery::EarliestLossTime() const {
  Time best = 0;
  PacketSpace space = PacketSpace::Initial;
  for (size_t i = 0; i < spaces_.size(); ++i) {
    Time t = spaces_[i].loss_time;
    if (t != 0 && (best == 0 || t < best)) {
      best = t;
      space = static_cast<PacketSpace>(i);
    }
  }
  return {best, space};
}

// Each unanswered timeout doubles the period: 999 ms with a count of 2 becomes 3996 ms. With
// nothing ack-eliciting in flight the period runs from now, otherwise from the last ack-eliciting
// send of each space.
std::pair<Time, PacketSpace> LossRecovery::PtoTimeAndSpace(Time now) const {
  int backoff = std::min(pto_count_, 30);
  Duration duration = PtoPeriod(false) << backoff;
  if (!AnyAckElicitingInFlight()) {
    return {now + duration, has_handshake_keys_ ? PacketSpace::Handshake : PacketSpace::Initial};
  }
  Time best = 0;
  PacketSpace best_space = PacketSpace::Initial;
  for (size_t i = 0; i < spaces_.size(); ++i) {
    const Space& sp = spaces_[i];
    if (sp.ack_eliciting_in_flight == 0) continue;
    if (static_cast<PacketSpace>(i) == PacketSpace::Application) {
      // No application PTO before the handshake is confirmed.
      if (!handshake_confirmed_) break;
      // Changing duration in place works only because Application is the last space visited.
      duration += max_ack_delay_ << backoff;
    }
    Time t = sp.last_ack_eliciting + duration;
    if (best == 0 || t < best) {
      best = t;
      best_space = static_cast<PacketSpace>(i);
    }
  }
  return {best, best_space};
}

// The order matters: a loss deadline is armed even under the amplification limit, because
// declaring a loss sends nothing by itself. A timer_ of 0 means no timer.
void LossRecovery::ArmTimer(Time now) {
  if (Time t = EarliestLossTime().first; t != 0) {
    timer_ = t;
    return;
  }
  if (amplification_limited_) {
    timer_ = 0;
    return;
  }
  if (!AnyAckElicitingInFlight() && PeerCompletedAddressValidation()) {
    timer_ = 0;
    return;
  }
  timer_ = PtoTimeAndSpace(now).first;
}

}  // namespace zarvo::quic
