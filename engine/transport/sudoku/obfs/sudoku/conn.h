// The grid-encoded stream: every byte written leaves as a hint group of the
// connection's table mixed with pad bytes at a per-connection rate; every
// byte read is rebuilt from four hints. The server's reading side can record
// the raw bytes it took, so a failed handshake can be handed on byte for byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/pool/pool.h"
#include "engine/transport/sudoku/obfs/sudoku/table.h"

namespace zarvo::sudokuobfs {

using net::Task;
__extension__ using Uint128 = unsigned __int128;

// "INVALID_SUDOKU_MAP_MISS": four hints that name no byte; fatal for the
// connection.
const Error& ErrMapMiss();

// The per-connection generator (wyrand).
class SudokuRand {
 public:
  explicit SudokuRand(uint64_t seed) : state_(seed) {}
  // Seeded from the system's secure random source (the clock when it fails).
  static SudokuRand NewSeeded();
  uint64_t Uint64() {
    state_ += 0xA0761D6478BD642FULL;
    Uint128 m = static_cast<Uint128>(state_) * (state_ ^ 0xE7037ED1A0B428DBULL);
    return static_cast<uint64_t>(m >> 64) ^ static_cast<uint64_t>(m);
  }
  uint32_t Uint32() { return static_cast<uint32_t>(Uint64() >> 32); }

 private:
  uint64_t state_;
};

// The padding rate of one connection, as a fraction of 2^32, drawn once
// between the two percentages.
uint64_t PickPaddingThreshold(SudokuRand* g, int64_t min_pct, int64_t max_pct);

// Encodes p at dst (room for 9 bytes per input byte with padding, 4
// without) and returns the bytes written: 4 wire bytes per byte without
// padding, 4 to 9 with it (six draws per byte, taken whether their pads go
// out or not).
size_t AppendSudokuPayload(uint8_t* dst, const Table& table, SudokuRand& g, uint64_t threshold,
                           net::ConstBytes p);

// Output buffer kept between writes: a small one stays with its owner, a
// large one is borrowed from the pool for one write.
class OutBuffer {
 public:
  OutBuffer() = default;
  ~OutBuffer() { Done(); }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  // Prepares room for need bytes (emptied): the kept buffer when it is big
  // enough, else a new one of need bytes up to 2048, else a pooled 32 KiB.
  void Prepare(size_t need);
  uint8_t* data() { return data_; }
  size_t len = 0;
  size_t Capacity() const { return cap_; }
  net::ConstBytes Bytes() const { return {data_, len}; }
  // Ends a write: a buffer above 2048 bytes goes back to the pool.
  void Done();

 private:
  std::unique_ptr<uint8_t[]> small_;
  pool::Slice large_;
  uint8_t* data_ = nullptr;
  size_t cap_ = 0;
  size_t small_cap_ = 0;
};

// The grid encoder of one writer (a Conn or the pure downlink writer).
class PayloadWriter {
 public:
  PayloadWriter(TablePtr table, int64_t pmin, int64_t pmax);
  // Writes the encoding of p in writes of at most 32768 bytes.
  Task<Result<size_t>> Write(net::ConnPtr stream, net::ConstBytes p);

 private:
  TablePtr table_;
  SudokuRand rng_;
  uint64_t threshold_;
  OutBuffer out_;
};

// Buffered reads from a stream: a 512-byte inline buffer, and a pooled 32 KiB
// one only while reads keep filling the buffer.
class WireReader {
 public:
  explicit WireReader(net::ConnPtr src) : src_(std::move(src)) {}
  ~WireReader();
  WireReader(const WireReader&) = delete;
  WireReader& operator=(const WireReader&) = delete;
  // The buffered bytes, filling first when none are; fails only with nothing
  // buffered.
  Task<Result<net::ConstBytes>> Peek();
  void Discard(size_t n);
  net::ConstBytes Buffered() const { return {buf_ + r_, w_ - r_}; }

 private:
  net::ConnPtr src_;
  uint8_t* buf_ = nullptr;
  size_t cap_ = 0;
  pool::Slice pooled_;
  size_t r_ = 0, w_ = 0;
  bool was_full_ = false;
  uint8_t small_[512];
};

class Conn final : public net::ConnWrapper {
 public:
  Conn(net::ConnPtr c, TablePtr table, int64_t pmin, int64_t pmax, bool record);

  Task<Result<size_t>> Read(net::Bytes p) override;
  Task<Result<size_t>> Write(net::ConstBytes p) override;
  // Half-closes the stream beneath when it can; else nothing.
  Task<Result<void>> CloseWrite() override;

  void StopRecording();
  // Every raw byte taken from the stream so far: the recorded ones, then the
  // ones read ahead and not decoded yet. Only while no read runs.
  std::vector<uint8_t> GetBufferedAndRecorded();

  const TablePtr& table() const { return table_; }

 private:
  TablePtr table_;
  std::unique_ptr<WireReader> reader_;
  std::vector<uint8_t> recorder_;
  std::atomic<bool> recording_{false};
  std::mutex record_lock_;
  uint8_t hint_buf_[3] = {};
  int hint_count_ = 0;
  async::Mutex write_mu_;
  PayloadWriter writer_;
};

// Half-closes c when it can; a stream without half-close is left as it is.
Task<Result<void>> HalfClose(net::ConnPtr c);

}  // namespace zarvo::sudokuobfs
