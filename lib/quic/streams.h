// Stream IDs and the stream-level rules of RFC 9000 sections 2-4 that do not
// need a stream's buffers: who opened a stream and which way it goes, the
// limit on streams the peer may open (MAX_STREAMS credit handed back as
// streams end), and final sizes.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/quic/errors.h"
#include "lib/quic/wire.h"

namespace zarvo::quic {

inline bool IsClientInitiated(uint64_t id) { return (id & 1) == 0; }
inline bool IsUnidirectional(uint64_t id) { return (id & 2) != 0; }
inline uint64_t StreamIndex(uint64_t id) { return id >> 2; }
inline uint64_t StreamIdFor(uint64_t index, bool client, bool uni) {
  return index << 2 | (client ? 0 : 1) | (uni ? 2 : 0);
}

// Frames that carry data toward us (STREAM, RESET_STREAM,
// STREAM_DATA_BLOCKED) need a stream that can receive; frames about our
// sending (MAX_STREAM_DATA, STOP_SENDING) one that can send. A stream we
// opened only sending, or the peer's unidirectional one the other way, is
// STREAM_STATE_ERROR.
expected<void, TransportError> CheckStreamDirection(uint64_t id, bool we_are_server, bool frame_carries_data,
                                                    uint64_t frame_type);

// Streams the peer may open of one kind (bidirectional or unidirectional).
class IncomingStreamLimit {
 public:
  // limit: the initial_max_streams we announced; the credit is kept at
  // this many open streams.
  explicit IncomingStreamLimit(uint64_t limit) : window_(limit), limit_(limit) {}

  // The peer used stream index i (opening every lower one implicitly);
  // STREAM_LIMIT_ERROR at or beyond the limit. Returns how many streams
  // this opened (0 when already open).
  expected<uint64_t, TransportError> OnStreamUsed(uint64_t index, uint64_t frame_type);
  // One of the peer's streams finished both ways.
  void OnStreamClosed() { ++closed_; }
  // The MAX_STREAMS value to send, once half the window was closed.
  std::optional<uint64_t> TakeUpdate();

  uint64_t Limit() const { return limit_; }
  uint64_t Opened() const { return opened_; }

 private:
  uint64_t window_;
  uint64_t limit_;
  uint64_t opened_ = 0;  // indices below are open or were
  uint64_t closed_ = 0;
};

// A receiving stream's final size (section 4.5): once known it never
// changes, and no data lies past it.
class FinalSize {
 public:
  // Data at [offset, end), the last of the stream when fin.
  expected<void, TransportError> OnData(uint64_t end, bool fin, uint64_t frame_type);
  // RESET_STREAM with its final size.
  expected<void, TransportError> OnReset(uint64_t final_size, uint64_t frame_type);

  std::optional<uint64_t> Known() const { return final_; }
  uint64_t Highest() const { return highest_; }

 private:
  expected<void, TransportError> SetFinal(uint64_t size, uint64_t frame_type);
  uint64_t highest_ = 0;
  std::optional<uint64_t> final_;
};

}  // namespace zarvo::quic
