// The multiplex session of the Sudoku protocol: many byte streams over one
// secured connection, in frames of a 9-byte header (type, stream id,
// length) and at most 256 KiB of payload. Only the client opens streams.
// Small frames are coalesced into one connection write; large ones go out
// without a copy. Each stream buffers at most 4 MiB of received data; a
// frame that would go past it holds the read loop (and so, through TCP, the
// peer) until the stream's reader makes room, and only a reader that makes
// no room within the receive wait gets its stream reset.
//
// Locks, in the order they may be held together: a stream's write lock,
// then that stream's state lock (released before any session operation);
// the session's write lock, then its pending lock. The streams lock is held
// only for table operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/common/pool/pool.h"

namespace zarvo::sudokumux {

using net::Task;

inline constexpr uint8_t frameOpen = 1;
inline constexpr uint8_t frameData = 2;
inline constexpr uint8_t frameClose = 3;
inline constexpr uint8_t frameReset = 4;
inline constexpr uint8_t framePing = 5;
inline constexpr uint8_t framePong = 6;

inline constexpr size_t kHeaderSize = 9;
inline constexpr size_t kMaxPayload = 262144;
inline constexpr size_t kMaxDataFrame = 131072;
inline constexpr size_t kDirectThreshold = 4096;
inline constexpr size_t kForceFlush = 65536;
inline constexpr size_t kMaxQueued = 4194304;
inline constexpr std::chrono::seconds kKeepalive{15};
// How long the read loop waits for a stream's reader to make room before it
// resets the stream with "mux receive queue full". Every other stream of the
// session waits with it, so this bounds the stall one stuck reader can cause.
inline constexpr std::chrono::seconds kReceiveWait{30};

class Session;
class Stream;

struct AcceptedStream {
  std::shared_ptr<Stream> stream;
  std::vector<uint8_t> payload;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // keepalive: the tick of the idle keepalive (15 s; tests shorten it).
  // receive_wait: how long a full stream may hold the read loop (kReceiveWait).
  static Result<std::shared_ptr<Session>> NewClientSession(
      net::ConnPtr c, std::chrono::milliseconds keepalive = kKeepalive,
      std::chrono::milliseconds receive_wait = kReceiveWait);
  static Result<std::shared_ptr<Session>> NewServerSession(
      net::ConnPtr c, std::chrono::milliseconds keepalive = kKeepalive,
      std::chrono::milliseconds receive_wait = kReceiveWait);

  Task<Result<std::shared_ptr<Stream>>> OpenStream(std::vector<uint8_t> payload);
  Task<Result<AcceptedStream>> AcceptStream();
  void Close();
  bool IsClosed() const { return closed_.first.Done(); }
  const async::Context& Done() const { return closed_.first; }

  Session(net::ConnPtr c, bool server);
  ~Session();

  // For tests: whether a full stream holds the read loop now.
  bool ReceiveHeldForTest() const { return receive_held_.load(); }

  // For tests: the last id handed out.
  void SetLastStreamIDForTest(uint32_t id) {
    std::lock_guard lk(streams_mu_);
    next_id_ = id;
  }

 private:
  friend class Stream;

  Task<Result<void>> SendFrame(uint8_t type, uint32_t id, net::ConstBytes payload);
  Task<Result<void>> SendQueued(uint8_t type, uint32_t id, net::ConstBytes payload);
  Task<Result<void>> FlushPending(bool force);
  Task<Result<void>> WriteBatch(net::ConstBytes extra);
  Task<Result<void>> SendDirect(uint8_t type, uint32_t id, net::ConstBytes payload);
  Task<void> SendReset(uint32_t id, std::string reason);
  void RequestPong();
  void CloseWithError(std::optional<Error> e);
  Error ClosedErr() const;

  uint32_t NextStreamID();
  std::shared_ptr<Stream> GetStream(uint32_t id);
  void RemoveStream(uint32_t id);

  static Task<void> ReadLoop(std::shared_ptr<Session> s);
  static Task<void> KeepaliveLoop(std::shared_ptr<Session> s, std::chrono::milliseconds interval);
  static Task<void> PongTask(std::shared_ptr<Session> s);
  static Task<void> ResetTask(std::shared_ptr<Session> s, uint32_t id, std::string reason);
  Task<Result<bool>> HandleFrame(uint8_t type, uint32_t id, pool::Block payload);

  net::ConnPtr conn_;
  net::Executor ex_;
  bool server_;
  std::chrono::milliseconds receive_wait_ = kReceiveWait;
  async::Mutex write_mu_;
  std::mutex pend_mu_;
  std::vector<uint8_t> pending_;
  bool has_pending_ = false;
  mutable std::mutex streams_mu_;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
  uint32_t next_id_ = 0;
  std::mutex accept_mu_;
  std::deque<AcceptedStream> accept_q_;
  async::Notifier accept_ready_;
  std::pair<async::Context, async::CancelFunc> closed_;
  std::once_flag close_once_;
  std::optional<Error> close_err_;
  std::atomic<bool> wrote_since_tick_{false};
  std::atomic<bool> pong_pending_{false};
  std::atomic<bool> receive_held_{false};
};

class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id);

  Task<Result<size_t>> Read(net::Bytes p) override;
  Task<Result<size_t>> Write(net::ConstBytes p) override;
  Task<Result<void>> CloseWrite() override;
  // Closes both directions (a close frame when the write side was open).
  void Close() override;
  // Close, returning once the close frame is out.
  Task<void> CloseAsync();
  Result<void> CloseRead();
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override;

  uint32_t id() const { return id_; }

 private:
  friend class Session;
  void CloseNoSend(std::optional<Error> e);
  // Marks the stream closed; whether its write side was open, or nothing
  // when it was closed already.
  std::optional<bool> MarkClosed();
  static Task<void> FinishClose(std::shared_ptr<Stream> st, bool write_open);
  bool CloseRemoteWrite();
  // Queues received data; when it does not fit, waits up to `wait` for the
  // reader to make room (or to close the stream: the data is then dropped).
  Task<Result<void>> Enqueue(pool::Block payload, std::chrono::milliseconds wait);
  // Queues payload when it fits or the stream no longer reads (true).
  bool TryEnqueue(pool::Block& payload, uint64_t& drained_gen);
  Error ClosedErr() const;

  std::shared_ptr<Session> session_;
  uint32_t id_;
  async::Mutex write_mu_;
  mutable std::mutex mu_;
  async::Notifier changed_;
  // Signalled when a full stream's reader takes data or the stream closes.
  async::Notifier drained_;
  bool drain_wanted_ = false;
  bool closed_ = false;
  bool local_read_closed_ = false;
  bool local_write_closed_ = false;
  bool remote_write_closed_ = false;
  std::optional<Error> close_err_;
  // Received payloads in pooled blocks (no zeroing, no allocation per
  // frame once the pool is warm), given back as the reader empties them.
  pool::Block read_buf_;
  size_t read_off_ = 0;
  std::deque<pool::Block> queue_;
  size_t queued_bytes_ = 0;
};

// "mux receive queue full"
const Error& ErrReceiveQueueFull();

}  // namespace zarvo::sudokumux
