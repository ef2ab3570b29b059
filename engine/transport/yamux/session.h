// A yamux session: many byte streams over one reliable connection, either
// side, as its published specification describes. Every stream is a
// net::Conn with its own flow-control window in each direction.
//
// One task reads the connection and one writes it, both on the executor of
// the connection; streams hand their frames to the writer through a queue,
// so a session and its streams may be used from any thread.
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
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/yamux/frame.h"

namespace zarvo::yamux {

using net::Task;

struct Config {
  // Streams the peer opened that wait for AcceptStream; one more is reset.
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  std::chrono::milliseconds KeepAliveInterval{30000};
  // A ping not answered within this time ends the session.
  std::chrono::milliseconds ConnectionWriteTimeout{10000};
  // The receive window a stream grows to (never below the initial one).
  uint32_t MaxStreamWindowSize = initialStreamWindow;
};
Config DefaultConfig();
Result<void> VerifyConfig(const Config& c);

const Error& ErrSessionShutdown();   // "session shutdown"
const Error& ErrStreamsExhausted();  // "streams exhausted"
const Error& ErrDuplicateStream();   // "duplicate stream initiated"
const Error& ErrRemoteGoAway();      // "remote end is not accepting connections"
const Error& ErrConnectionReset();   // "connection reset"
const Error& ErrKeepAliveTimeout();  // "keepalive timeout"
const Error& ErrProtocolGoAway();    // "yamux protocol error"

class Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  static Result<std::shared_ptr<Session>> Client(net::ConnPtr conn, Config config = DefaultConfig());
  static Result<std::shared_ptr<Session>> Server(net::ConnPtr conn, Config config = DefaultConfig());

  // Opens a stream (its SYN queued at once; no wait for the peer's ACK).
  Task<Result<std::shared_ptr<Stream>>> OpenStream();
  Task<Result<std::shared_ptr<Stream>>> AcceptStream();
  // Closes every stream and the connection. Idempotent, any thread.
  void Close();
  bool IsClosed() const;
  bool IsEnded() const { return ended_.first.Done(); }
  const async::Context& Ended() const { return ended_.first; }
  Error Cause() const;
  size_t NumStreams() const;
  // The peer sent a go-away: no new streams.
  bool RemoteGoAway() const;
  const net::ConnPtr& conn() const { return conn_; }

  Session(net::ConnPtr conn, Config config, bool client);
  ~Session();

 private:
  friend class Stream;
  struct SendReq {
    std::vector<uint8_t> bytes;
    bool done = false;
    std::optional<Error> err;
  };

  static Result<std::shared_ptr<Session>> Start(net::ConnPtr conn, Config config, bool client);
  Task<Result<void>> WriteFrame(std::vector<uint8_t> bytes, net::deadline::SignalPtr deadline = nullptr);
  // Queues the frames in order and waits until all are written.
  Task<Result<void>> WriteFrames(std::vector<std::vector<uint8_t>> frames, net::deadline::SignalPtr deadline);
  std::shared_ptr<SendReq> QueueFrame(std::vector<uint8_t> bytes);
  void EndWith(const Error& e);
  void StreamClosed(uint32_t sid);
  // A frame that breaks the protocol: a go-away with the protocol error
  // code goes out (briefly awaited), then the session ends with e.
  static Task<void> ProtocolError(std::shared_ptr<Session> s, Error e);
  // Handles one frame; an error ends the session.
  std::optional<Error> HandleFrame(Frame f);

  static Task<void> RecvLoop(std::shared_ptr<Session> s);
  static Task<void> SendLoop(std::shared_ptr<Session> s);
  static Task<void> KeepAlive(std::weak_ptr<Session> w, async::Context ctx, Config cfg);

  net::ConnPtr conn_;
  net::Executor ex_;
  const Config config_;

  mutable std::mutex mu_;
  bool closed_ = false;
  bool remote_go_away_ = false;
  std::optional<Error> cause_;
  uint32_t next_id_;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> accepts_;
  std::deque<std::shared_ptr<SendReq>> sendq_;
  uint32_t ping_id_ = 0;
  std::optional<uint32_t> ping_wait_;  // the ping whose answer is awaited

  std::pair<async::Context, async::CancelFunc> ended_;
  async::Notifier accept_ready_;
  async::Notifier send_ready_;
  async::Notifier sent_;
};

class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id, bool incoming);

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
  // Flags the next frame of this stream carries (SYN on the first one we
  // send of a stream we opened, ACK on the first of one the peer opened).
  uint16_t TakeFlags();
  // The frame header of a window update growing the receive window back,
  // when it is due (or forced by pending flags). Under mu_.
  std::optional<std::vector<uint8_t>> WindowUpdateLocked(bool force);
  // Received frame parts; an error breaks the protocol.
  std::optional<Error> Push(std::vector<uint8_t> data);
  void Flags(uint16_t flags);
  void Grow(uint32_t delta);
  void SessionEnded();

  std::shared_ptr<Session> session_;
  const uint32_t id_;

  mutable std::mutex mu_;
  async::Notifier changed_;
  std::deque<std::vector<uint8_t>> buffers_;
  size_t head_off_ = 0;
  size_t buffered_ = 0;
  uint32_t recv_window_ = initialStreamWindow;
  uint32_t send_window_ = initialStreamWindow;
  uint16_t pending_flags_;
  bool fin_ = false;       // the peer's FIN came
  bool fin_sent_ = false;  // ours went (or is queued)
  bool reset_ = false;     // the peer reset it
  bool closed_ = false;    // Close ran
  bool session_ended_ = false;
  net::deadline::PipeDeadline read_deadline_;
  net::deadline::PipeDeadline write_deadline_;
  async::Mutex write_mu_;
};

}  // namespace zarvo::yamux
