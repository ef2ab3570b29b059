/*
 * Checks incoming stream frames for direction, stream count and final size. A violation comes back
 * as a TransportError naming the frame type, and a refused call leaves counters and sizes
 * unchanged. Closed streams let TakeUpdate raise limit_, which OnStreamUsed then enforces.
 */
#include "lib/quic/streams.h"

#include <algorithm>

#include "lib/quic/frames.h"

namespace zarvo::quic {

expected<void, TransportError> CheckStreamDirection(uint64_t id, bool we_are_server, bool frame_carries_data,
                                                    uint64_t frame_type) {
  if (!IsUnidirectional(id)) return {};
  // On a server, id 3 is ours and id 2 the client's, so data on 3 fails, as does MAX_STREAM_DATA
  // on 2.
  bool ours = IsClientInitiated(id) != we_are_server;
  // Our unidirectional streams only send; the peer's only receive.
  if (ours == frame_carries_data) {
    return unexpected(MakeError(TransportErrorCode::StreamStateError,
                                frame_carries_data ? "data on a send-only stream" : "receive-only stream",
                                frame_type));
  }
  return {};
}

expected<uint64_t, TransportError> IncomingStreamLimit::OnStreamUsed(uint64_t index, uint64_t frame_type) {
  if (index >= limit_) {
    return unexpected(MakeError(TransportErrorCode::StreamLimitError, "stream past the limit", frame_type));
  }
  if (index < opened_) return 0;
  // With two streams opened, index 5 opens 2 to 5 and returns 4.
  uint64_t n = index + 1 - opened_;
  opened_ = index + 1;
  return n;
}

std::optional<uint64_t> IncomingStreamLimit::TakeUpdate() {
  uint64_t target = std::min(closed_ + window_, kMaxStreams);
  // With a window of 100, 49 closed streams give nothing; the 50th raises the limit to 150.
  if (target <= limit_ || target - limit_ < std::max<uint64_t>(1, window_ / 2)) return std::nullopt;
  limit_ = target;
  return limit_;
}

expected<void, TransportError> FinalSize::SetFinal(uint64_t size, uint64_t frame_type) {
  if ((final_ && *final_ != size) || size < highest_) {
    return unexpected(MakeError(TransportErrorCode::FinalSizeError, "final size changed", frame_type));
  }
  final_ = size;
  return {};
}

expected<void, TransportError> FinalSize::OnData(uint64_t end, bool fin, uint64_t frame_type) {
  if (final_ && end > *final_) {
    return unexpected(MakeError(TransportErrorCode::FinalSizeError, "data past the final size", frame_type));
  }
  if (fin) {
    // Runs before highest_ moves, so a fin ending below earlier data is refused.
    auto r = SetFinal(end, frame_type);
    if (!r) return r;
  }
  if (end > highest_) highest_ = end;
  return {};
}

expected<void, TransportError> FinalSize::OnReset(uint64_t final_size, uint64_t frame_type) {
  return SetFinal(final_size, frame_type);
}

}  // namespace zarvo::quic
