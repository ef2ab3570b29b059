// An smux session: many byte streams over one reliable connection, both
// protocol versions, either side. Every stream is a net::Conn.
//
// One task reads the connection and one writes it, both on the executor of
// the connection; streams hand their frames to the writer through a queue,
// so a session and its streams may be used from any thread. Version 1
// bounds what all streams buffer together (reading stops past
// MaxReceiveBuffer); version 2 also keeps each sender within the window its
// peer announced.
//
// The peers know no half-close: a FIN says the sender's stream is done.
// CloseWrite sends it and keeps reading; a peer that only closes whole
// streams (the peer library) stops reading then, so what is written to it
// afterwards is dropped there.
#pragma once

#include <atomic>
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
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/smux/config.h"
#include "engine/transport/smux/frame.h"

namespace zarvo::smux {

using net::Task;

class Stream;

// "stream id overflows, should start a new connection"
const Error& ErrGoAway();
// "peer consumed more than sent"
const Error& ErrConsumed();

// A stream write that fails after some of its bytes were taken for sending
// says how many in its error: those reach the peer, the rest never will.
// 0 for an error that says nothing (nothing of that write went).
size_t BytesWritten(const Error& e);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The config is checked first (VerifyConfig); the session then starts its
  // tasks on the connection's executor.
  static Result<std::shared_ptr<Session>> Client(net::ConnPtr conn, Config config = DefaultConfig());
  static Result<std::shared_ptr<Session>> Server(net::ConnPtr conn, Config config = DefaultConfig());

  Task<Result<std::shared_ptr<Stream>>> OpenStream();
  Task<Result<std::shared_ptr<Stream>>> AcceptStream();
  // Closes every stream and the connection. Idempotent, any thread.
  void Close();
  bool IsClosed() const;
  // Closed, or the connection failed (read, write or protocol error): the
  // session takes no new streams. Ended() fires with it.
  bool IsEnded() const { return ended_.first.Done(); }
  const async::Context& Ended() const { return ended_.first; }
  // Why the session ended (closed pipe after a plain Close).
  Error Cause() const;
  size_t NumStreams() const;
  const Config& config() const { return config_; }
  const net::ConnPtr& conn() const { return conn_; }

  Session(net::ConnPtr conn, Config config, bool client);
  ~Session();

 private:
  friend class Stream;
  // One queued frame. The writer takes it, then writes it; until it is
  // taken it may be withdrawn, and it then never goes.
  struct SendReq {
    std::vector<uint8_t> bytes;
    bool taken = false;
    bool withdrawn = false;
    bool done = false;
    std::optional<Error> err;
  };
  using SendReqs = std::vector<std::shared_ptr<SendReq>>;
  // How a wait for queued frames ended: the first `taken` frames are
  // written or will be; err when the others never will (withdrawn, or the
  // session ended, in which case taken is 0).
  struct Flushed {
    size_t taken = 0;
    std::optional<Error> err;
  };

  static Result<std::shared_ptr<Session>> Start(net::ConnPtr conn, Config config, bool client);
  // Waits until the frames, queued in this order, are written. When the
  // deadline signal (if any) closes or the wait is cancelled first, the
  // frames the writer has not taken yet are withdrawn (with `withdraw`;
  // otherwise they stay queued and the wait fails: "i/o timeout" or
  // canceled). A frame taken already goes out, so it counts as written.
  Task<Flushed> Flush(SendReqs reqs, net::deadline::SignalPtr deadline, bool withdraw);
  // Queues a frame without waiting; nothing once the session ended.
  std::shared_ptr<SendReq> QueueFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data);
  void EndWith(const Error& e);
  void StreamClosed(uint32_t sid);
  void ReturnTokens(int64_t n);
  void HandleFrame(Frame f);

  static Task<void> RecvLoop(std::shared_ptr<Session> s);
  static Task<void> SendLoop(std::shared_ptr<Session> s);
  static Task<void> KeepAlive(std::weak_ptr<Session> w, async::Context ctx, Config cfg);

  net::ConnPtr conn_;
  net::Executor ex_;
  const Config config_;
  const uint8_t ver_;

  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<Error> cause_;
  uint32_t next_id_;
  bool go_away_ = false;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> accepts_;
  std::deque<std::shared_ptr<SendReq>> sendq_;

  std::pair<async::Context, async::CancelFunc> ended_;
  async::Notifier accept_ready_;  // a stream was queued for AcceptStream, or the end
  async::Notifier accept_taken_;  // room in the accept backlog
  async::Notifier send_ready_;    // frames queued
  async::Notifier sent_;          // frames written
  async::Notifier bucket_ready_;  // tokens returned
  std::atomic<int64_t> bucket_;
  std::atomic<bool> data_ready_{false};
};

class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id);

  Task<Result<size_t>> Read(net::Bytes p) override;
  Task<Result<size_t>> Write(net::ConstBytes p) override;
  // Sends the FIN and keeps reading.
  Task<Result<void>> CloseWrite() override;
  // Sends the FIN (unless CloseWrite did) and forgets the stream.
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  netip::AddrPort RemoteAddr() const override;
  std::string LocalAddrString() const override;
  std::string RemoteAddrString() const override;
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override;

  uint32_t ID() const { return id_; }
  const std::shared_ptr<Session>& session() const { return session_; }

 private:
  friend class Session;
  void Push(std::vector<uint8_t> data);
  void Fin();
  void Update(uint32_t consumed, uint32_t window);
  // Drops what is buffered; its size goes back to the session's bucket.
  int64_t Recycle();
  // The session ended: reads and writes fail with its cause.
  void SessionEnded();

  std::shared_ptr<Session> session_;
  const uint32_t id_;
  const size_t frame_size_;

  mutable std::mutex mu_;
  async::Notifier changed_;
  std::deque<std::vector<uint8_t>> buffers_;
  size_t head_off_ = 0;
  bool fin_ = false;       // the peer's FIN came
  bool fin_sent_ = false;  // ours went (or is queued)
  bool closed_ = false;    // Close ran
  bool session_ended_ = false;
  uint32_t num_read_ = 0;
  uint32_t incr_ = 0;
  uint32_t num_written_ = 0;
  uint32_t peer_consumed_ = 0;
  uint32_t peer_window_ = initialPeerWindow;
  net::deadline::PipeDeadline read_deadline_;
  net::deadline::PipeDeadline write_deadline_;
  async::Mutex write_mu_;
};

}  // namespace zarvo::smux
