// A connection that misbehaves on cue, over any other: for the error paths
// of protocol code (a read failing in the middle of a frame, a write cut
// short, a peer taking bytes a few at a time, a stream whose end comes
// late) without a peer that has to behave so.
//
//   auto c = std::make_shared<testing::FaultConn>(pair.a);
//   c->FailRead(2, errs::UnexpectedEOF());  // the second read fails
//   c->LimitReads(1);                       // reads return one byte each
//
// Set the faults before the connection is used; they belong to its
// executor like its reads and writes. Everything not listed here goes to
// the wrapped connection unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "engine/common/async/context.h"
#include "engine/common/net/wrappers.h"

namespace zarvo::testing {

class FaultConn final : public net::ConnWrapper {
 public:
  explicit FaultConn(net::ConnPtr conn);
  ~FaultConn() override;

  // The n-th read (counted from 1 over the connection's life) fails with
  // err and reads nothing.
  void FailRead(size_t n, Error err);
  // The n-th write passes its first `passed` bytes on, then fails with err
  // (a write cut short: the peer has seen part of it).
  void FailWrite(size_t n, Error err, size_t passed = 0);
  // Each read returns at most n bytes.
  void LimitReads(size_t n);
  // Each write reaches the wrapped connection in pieces of at most n bytes,
  // so the peer may read them apart.
  void LimitWrites(size_t n);
  // The end of the stream, once the wrapped connection reports it, is
  // reported d later (a peer that closes late). Close ends the wait with
  // errs::Closed().
  void DelayEof(std::chrono::milliseconds d);

  // Reads and writes asked for so far (failed ones included).
  size_t Reads() const { return reads_; }
  size_t Writes() const { return writes_; }
  // A read is holding the end of the stream back now (any thread may ask).
  bool HoldingEof() const { return holding_eof_; }

  net::Task<Result<size_t>> Read(net::Bytes buf) override;
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override;
  void Close() override;

 private:
  struct Fault {
    size_t at = 0;
    Error err;
    size_t passed = 0;
  };

  std::optional<Fault> read_fault_, write_fault_;
  size_t read_limit_ = 0, write_limit_ = 0;  // 0: no limit
  std::chrono::milliseconds eof_delay_{0};
  size_t reads_ = 0, writes_ = 0;
  std::atomic<bool> holding_eof_{false};
  // Ended by Close, to end a delayed end of stream.
  std::pair<async::Context, async::CancelFunc> closed_;
};

}  // namespace zarvo::testing
