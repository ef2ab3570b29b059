// Flow control (RFC 9000 section 4) for one stream or the connection:
// the receive window we announce, auto-tuned between an initial and a
// maximum size, and the credit the peer gave us for sending.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/quic/congestion.h"
#include "lib/quic/errors.h"
#include "lib/quic/wire.h"

namespace zarvo::quic {

class ReceiveFlow {
 public:
  ReceiveFlow(uint64_t initial_window, uint64_t max_window);

  // A stream's data reached offset end (retransmissions may repeat old
  // offsets); returns the bytes newly counted, for the connection's flow.
  // FLOW_CONTROL_ERROR past the limit we announced.
  expected<uint64_t, TransportError> OnHighestOffset(uint64_t end);
  // The connection's flow: n more bytes arrived on some stream.
  expected<void, TransportError> OnReceived(uint64_t n);
  // The application took n bytes.
  void OnConsumed(uint64_t n) { consumed_ += n; }
  // The limit to announce now (MAX_DATA / MAX_STREAM_DATA), once half the
  // window was consumed. A window used up within two RTTs of the last
  // update doubles, up to the maximum.
  std::optional<uint64_t> TakeUpdate(Time now, Duration smoothed_rtt);

  uint64_t Limit() const { return limit_; }
  uint64_t Window() const { return window_; }
  uint64_t Received() const { return received_; }

 private:
  uint64_t window_, max_window_;
  uint64_t limit_;
  uint64_t received_ = 0;
  uint64_t consumed_ = 0;
  Time last_update_ = 0;
};

class SendFlow {
 public:
  explicit SendFlow(uint64_t initial_limit) : limit_(initial_limit) {}
  // MAX_DATA / MAX_STREAM_DATA: limits only grow.
  void OnMaxData(uint64_t limit) { limit_ = limit > limit_ ? limit : limit_; }
  uint64_t Available() const { return limit_ - sent_; }
  void OnSent(uint64_t n) { sent_ += n; }
  // The limit to report in DATA_BLOCKED / STREAM_DATA_BLOCKED: once per
  // limit, when blocked.
  std::optional<uint64_t> TakeBlocked();

  uint64_t Limit() const { return limit_; }
  uint64_t Sent() const { return sent_; }

 private:
  uint64_t limit_;
  uint64_t sent_ = 0;
  std::optional<uint64_t> reported_;
};

}  // namespace zarvo::quic
