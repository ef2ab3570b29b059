// An AnyTLS session: streams multiplexed over one carrier (a TLS
// connection after the authentication preamble), either side.
//
// The carrier is read by one receive task and written on its own executor
// (a write from another thread hops there), under one lock, so frames never
// interleave. Each stream receives through a synchronous pipe: the receive
// task waits until the stream's reader has taken a frame's data, so a
// stalled reader stalls the session (the readers' pace is the flow
// control). Streams and sessions may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/anytls/padding.h"
#include "engine/transport/anytls/pipe.h"

namespace zarvo::anytls {

// Frame commands.
inline constexpr uint8_t framePadding = 0;
inline constexpr uint8_t frameOpen = 1;
inline constexpr uint8_t frameData = 2;
inline constexpr uint8_t frameClose = 3;
inline constexpr uint8_t frameSettings = 4;
inline constexpr uint8_t frameAlert = 5;
inline constexpr uint8_t framePaddingScheme = 6;
inline constexpr uint8_t frameOpenResult = 7;
inline constexpr uint8_t framePing = 8;
inline constexpr uint8_t framePong = 9;
inline constexpr uint8_t frameServerSettings = 10;

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFrameData = 65535;
// How long a control frame may take to leave, and how long a client waits
// for the answer to the open of a second or later stream.
inline constexpr std::chrono::seconds kControlWriteTimeout{5};
inline constexpr std::chrono::seconds kOpenResultTimeout{3};

// Appends one frame header.
void AppendHeader(std::vector<uint8_t>& out, uint8_t cmd, uint32_t sid, uint16_t length);
// The frames of one stream write: parts of at most 65,535 bytes, each with
// its header, in one buffer.
std::vector<uint8_t> EncodeDataFrames(uint32_t sid, net::ConstBytes data);

class Stream;
using StreamPtr = std::shared_ptr<Stream>;
class Session;
using SessionPtr = std::shared_ptr<Session>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using NewStreamFn = std::function<void(StreamPtr)>;

  static SessionPtr NewClientSession(net::ConnPtr conn, PaddingRefPtr padding,
                                     std::string clientMetadata = {});
  static SessionPtr NewServerSession(net::ConnPtr conn, NewStreamFn onNewStream, PaddingRefPtr padding);

  // Client: holds back its settings until the first open and starts the
  // receive task; returns at once. Server: runs the receive loop and
  // returns when it ends (the caller then closes the session).
  Task<void> Run();
  // Client side: a new stream; its open leaves with its first data.
  Task<Result<StreamPtr>> OpenStream();
  // Once: closes every stream and the carrier; later calls give the
  // closed-pipe error.
  Result<void> Close();
  bool IsClosed() const { return closed_.load(); }

  // Set by the owner before Run; runs once when the session closes.
  void SetDieHook(std::function<void()> f) { die_hook_ = std::move(f); }
  uint64_t seq = 0;
  std::chrono::steady_clock::time_point idleSince;  // the pool's lock guards it

  uint8_t PeerVersion() const { return peer_version_.load(); }
  size_t NumStreams() const;
  const net::ConnPtr& conn() const { return conn_; }
  net::Executor GetExecutor() const { return ex_; }

  Session(net::ConnPtr conn, PaddingRefPtr padding, bool client);
  ~Session();

 private:
  friend class Stream;
  static Task<void> RecvLoop(SessionPtr self);
  static Task<Result<size_t>> HopWrite(SessionPtr s, std::vector<uint8_t> b);
  Task<Result<void>> RecvLoopBody();
  Task<Result<size_t>> WriteControlFrame(uint8_t cmd, uint32_t sid, std::vector<uint8_t> data);
  Task<Result<size_t>> WriteDataFrame(uint32_t sid, net::ConstBytes data);
  // The carrier writer: runs on the carrier's executor under conn_lock_.
  Task<Result<size_t>> WriteConn(std::vector<uint8_t> b);
  Task<Result<size_t>> WriteConnHere(std::vector<uint8_t> b);
  Task<Result<size_t>> WritePadded(std::vector<uint8_t> b);
  Task<Result<void>> StreamClosed(uint32_t sid);
  void StopOpenWatch();

  net::ConnPtr conn_;
  net::Executor ex_;
  async::Mutex conn_lock_;
  mutable std::mutex stream_lock_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  std::atomic<uint32_t> stream_id_{0};
  std::atomic<bool> closed_{false};
  std::function<void()> die_hook_;
  std::mutex syn_done_lock_;
  StopFunc syn_done_;
  PaddingRefPtr padding_;
  std::atomic<uint8_t> peer_version_{0};
  const bool is_client_;
  std::atomic<bool> send_padding_;
  std::atomic<bool> buffering_{false};
  std::vector<uint8_t> buffer_;  // conn_lock_
  std::atomic<uint32_t> pkt_counter_{0};
  std::string client_metadata_;
  NewStreamFn on_new_stream_;
};

class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(SessionPtr s, uint32_t id);

  Task<Result<size_t>> Read(net::Bytes b) override;
  // Frames of at most 65,535 bytes, all in one carrier write.
  Task<Result<size_t>> Write(net::ConstBytes b) override;
  // Closes with the closed-pipe error and tells the peer.
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  netip::AddrPort RemoteAddr() const override;
  std::string LocalAddrString() const override;
  std::string RemoteAddrString() const override;
  Result<void> SetReadDeadline(net::Deadline d) override { return pipe_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override { return sess_->ex_; }
  net::Conn* Upstream() const override { return sess_->conn_.get(); }

  // Server side: report the open's result once (version 2 peers only).
  Task<Result<void>> HandshakeSuccess();
  Task<Result<void>> HandshakeFailure(std::optional<Error> e);

  // Closes with e, tells the peer and runs the die hook; a later call
  // returns the first error.
  Task<Result<void>> CloseWithError(Error e);
  // Set by the owner before use; runs once when the stream closes.
  void SetDieHook(std::function<void()> f);

  uint32_t ID() const { return id_; }
  const SessionPtr& session() const { return sess_; }

 private:
  friend class Session;
  // The peer's close or the session's end: nothing is sent.
  void CloseLocally();
  std::optional<Error> DieErr() const;
  void RunDieHook();

  SessionPtr sess_;
  const uint32_t id_;
  PipePtr pipe_;
  net::deadline::PipeDeadline write_deadline_;
  mutable std::mutex mu_;
  bool died_ = false;
  std::optional<Error> die_err_;
  std::function<void()> die_hook_;
  std::atomic<bool> hook_ran_{false};
  std::atomic<bool> reported_{false};
};

}  // namespace zarvo::anytls
