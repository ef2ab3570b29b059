// The downlink writers: the pure one (the uplink's grid encoding with the
// downlink table) and the packed one, which cuts the data into 6-bit groups
// of one layout byte each (4 wire bytes per 3 data bytes), with pad bytes
// and a pad marker that ends a partial group.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/sudoku/obfs/sudoku/conn.h"

namespace zarvo::sudokuobfs {

// A write-only half of a stream.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual Task<Result<size_t>> Write(net::ConstBytes p) = 0;
  // Half-closes what it writes to, when that can.
  virtual Task<Result<void>> CloseWrite() = 0;
};
using StreamWriterPtr = std::shared_ptr<StreamWriter>;

// A connection's writing half as a StreamWriter.
StreamWriterPtr WriterOf(net::ConnPtr c);

// An action the owner runs before it closes the stream (the packed writer's
// flush).
using Closer = std::function<Task<Result<void>>()>;

class PackedConn final : public net::ConnWrapper {
 public:
  PackedConn(net::ConnPtr c, TablePtr table, int64_t pmin, int64_t pmax);

  Task<Result<size_t>> Write(net::ConstBytes p) override;
  Task<Result<size_t>> Read(net::Bytes p) override;
  Task<Result<void>> CloseWrite() override;
  // Sends a partial group and a pad; a no-op but for one pad byte after
  // whole writes (every write ends on a group boundary).
  Task<Result<void>> Flush();

 private:
  void PaddingSlot();
  void AppendGroup(uint8_t g);
  void AppendByte(uint8_t b);
  void AppendBlocks(net::ConstBytes p);
  void AppendPad();
  size_t WriteProtectedPrefix(net::ConstBytes p);

  TablePtr table_;
  std::unique_ptr<WireReader> reader_;
  async::Mutex write_mu_;
  OutBuffer out_;
  uint64_t bit_buf_ = 0;
  int bit_count_ = 0;
  uint64_t read_bit_buf_ = 0;
  int read_bits_ = 0;
  SudokuRand rng_;
  uint64_t threshold_;
  uint8_t pad_marker_;
  std::vector<uint8_t> pad_pool_;
};

struct DownlinkWriter {
  StreamWriterPtr writer;
  std::vector<Closer> closers;
};

// The server's downlink writer: pure (grid encoding, no closers) or packed
// (a write-only view of a new PackedConn and its flush as the closer).
DownlinkWriter NewServerDownlinkWriter(net::ConnPtr stream, TablePtr table, int64_t pmin, int64_t pmax,
                                       bool pure);

}  // namespace zarvo::sudokuobfs
