/*
 * Accounts for flow control credit with running totals, so a refused receive leaves the totals as
 * they were and each new limit is computed from what was consumed.
 */
#include "lib/quic/flow_control.h"

#include <algorithm>

namespace zarvo::quic {

ReceiveFlow::ReceiveFlow(uint64_t initial_window, uint64_t max_window)
    : window_(initial_window), max_window_(std::max(initial_window, max_window)), limit_(initial_window) {}

expected<uint64_t, TransportError> ReceiveFlow::OnHighestOffset(uint64_t end) {
  if (end <= received_) return 0;
  uint64_t added = end - received_;
  auto r = OnReceived(added);
  if (!r) return unexpected(r.error());
  return added;
}

expected<void, TransportError> ReceiveFlow::OnReceived(uint64_t n) {
  // Compares against the room left, since adding a huge n to received_ could wrap.
  if (n > limit_ - received_) {
    return unexpected(MakeError(TransportErrorCode::FlowControlError, "data past the flow control limit"));
  }
  received_ += n;
  return {};
}

std::optional<uint64_t> ReceiveFlow::TakeUpdate(Time now, Duration smoothed_rtt) {
  // Announce once the room left is at most half a window.
  if (limit_ - consumed_ > window_ / 2) return std::nullopt;
  if (last_update_ != 0 && smoothed_rtt > 0 && now - last_update_ < 2 * smoothed_rtt) {
    window_ = std::min(window_ * 2, max_window_);
  }
  last_update_ = now;
  // With 150 consumed and a window of 100 the new limit is 250; had the window just doubled to
  // 200, 350.
  limit_ = consumed_ + window_;
  return limit_;
}

std::optional<uint64_t> SendFlow::TakeBlocked() {
  if (sent_ < limit_ || reported_ == limit_) return std::nullopt;
  reported_ = limit_;
  return limit_;
}

}  // namespace zarvo::quic
