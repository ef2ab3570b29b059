// Two connected in-memory stream ends whose directions close on their own:
// the end of a tunnel client's uplink becomes the end of the stream for the
// Sudoku server while its downlink stays open. Nothing is buffered: a write
// returns once readers of the other end have taken every byte, copied
// straight from the writer's buffer into the reader's.
#pragma once

#include <memory>
#include <utility>

#include "engine/common/net/conn.h"

namespace zarvo::sudokutunnel {

// Both ends report "pipe" as their addresses. Reads and writes may come
// from any task; the ends belong to no executor.
class HalfPipeConn : public net::Conn {
 public:
  // This end will write no more: the other end's reads report the end of
  // the stream. Repeated calls do nothing.
  virtual void CloseWriteNow() = 0;
  // This end will read no more: the other end's writes fail with
  // "io: read/write on closed pipe".
  virtual void CloseRead() = 0;
};

std::pair<std::shared_ptr<HalfPipeConn>, std::shared_ptr<HalfPipeConn>> NewHalfPipe();

}  // namespace zarvo::sudokutunnel
