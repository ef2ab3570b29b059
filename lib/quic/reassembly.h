// Reassembly of CRYPTO and STREAM data that arrives out of order, bounded
// both in bytes (nothing beyond the read offset plus a window is kept) and
// in the number of separate chunks held.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "lib/quic/wire.h"

namespace zarvo::quic {

class ReassemblyBuffer {
 public:
  enum class InsertResult : uint8_t {
    Ok,
    BeyondWindow,   // data past read offset + window (CRYPTO_BUFFER_EXCEEDED, FLOW_CONTROL_ERROR)
    TooFragmented,  // more separate chunks than allowed
  };

  ReassemblyBuffer(uint64_t window, size_t max_chunks = 1024);

  // Adds data at offset. Bytes already read or already held are ignored
  // (retransmissions may overlap); nothing is kept on failure.
  InsertResult Insert(uint64_t offset, ConstBytes data);
  // Contiguous bytes ready at the read offset, without consuming them.
  size_t Readable() const;
  // Moves up to out.size() ready bytes into out; returns the count.
  size_t Read(MutableBytes out);

  uint64_t ReadOffset() const { return read_offset_; }
  // The highest offset seen (end of the furthest data).
  uint64_t HighestOffset() const { return highest_; }
  size_t BufferedBytes() const { return buffered_; }
  size_t Chunks() const { return chunks_.size() + (ReadyLen() ? 1 : 0); }
  // The window may move (flow control credit, a new encryption level).
  void SetWindow(uint64_t window) { window_ = window; }

 private:
  uint64_t window_;
  size_t max_chunks_;
  uint64_t read_offset_ = 0;
  uint64_t highest_ = 0;
  size_t buffered_ = 0;
  // Bytes from the read offset on, contiguous (from ready_[head_]): data
  // arriving in order is appended here, with no chunk of its own.
  std::vector<uint8_t> ready_;
  size_t head_ = 0;
  // Data past the ready bytes (never adjacent to them): disjoint, by offset.
  std::map<uint64_t, std::vector<uint8_t>> chunks_;

  size_t ReadyLen() const { return ready_.size() - head_; }
  uint64_t ReadyEnd() const { return read_offset_ + ReadyLen(); }
  // Appends data (which starts at ReadyEnd()) up to the next chunk, then
  // takes in the chunks that became adjacent; returns the bytes of data used.
  size_t AppendReady(ConstBytes data);
};

}  // namespace zarvo::quic
