// The TCP underlay: one connection carrying the segments of many sessions,
// each session a byte stream (a net::Conn). One task reads the connection
// and one writes it, both on its executor; sessions hand segments to the
// writer through a queue, so sessions may be used from any thread.
//
// Session life: the opener sends an open request (its payload is the
// request), the other side answers with an open response. Either side ends
// its sending with a close request (the peer's reads then end cleanly); the
// peer's own end is a close response. A session whose both directions have
// ended is forgotten. A session that reads too slowly stops the reading of
// the whole connection once it holds kSessionBuffer bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/mieru/protocol.h"

namespace zarvo::mieru {

using net::Task;

inline constexpr size_t kSessionBuffer = 4 << 20;

class Session;
using SessionPtr = std::shared_ptr<Session>;

// A random non-zero session id.
uint32_t RandomSessionID();
// A random padding length from 0 to max.
size_t RandomPadding(int32_t max);

// The bytes a session received and its reader has not taken yet. Not
// locked: its session's mutex guards it.
class ReadQueue {
 public:
  void Push(std::vector<uint8_t> b) {
    size_ += b.size();
    bufs_.push_back(std::move(b));
  }
  // Copies what fits into p from the front.
  size_t Take(std::span<uint8_t> p);
  bool Empty() const { return bufs_.empty(); }
  size_t Size() const { return size_; }
  void Clear() {
    bufs_.clear();
    head_ = size_ = 0;
  }

 private:
  std::deque<std::vector<uint8_t>> bufs_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// "io: read/write on closed pipe": the session or its underlay was closed.
const Error& ErrClosedPipe();
// "mieru: underlay is retired": it takes no new sessions.
const Error& ErrRetired();

struct UnderlayOptions {
  bool client = true;
  std::string user;  // the authenticated (server) or own (client) user
  TrafficPattern pattern;
  // Client: the underlay retires (and closes) when its last session ends.
  bool retireWhenIdle = true;
  // Server: an underlay without sessions for this long is closed (0: never).
  std::chrono::seconds idle{0};
  // Minutes since the epoch for the metadata's timestamps.
  std::function<int64_t()> nowSeconds;
};

class Underlay : public std::enable_shared_from_this<Underlay> {
 public:
  // A client underlay: its first write carries nonce in front.
  static std::shared_ptr<Underlay> NewClient(net::ConnPtr c, ConstBytes key, ConstBytes nonce,
                                             UnderlayOptions o);
  // A server underlay whose reader already holds the bytes read so far (the
  // client's nonce taken off) and whose reply nonce is fresh.
  static std::shared_ptr<Underlay> NewServer(net::ConnPtr c, ConstBytes key,
                                             std::unique_ptr<SegmentReader> reader, UnderlayOptions o);

  // Client: opens a session whose open request carries payload.
  Result<SessionPtr> OpenSession(std::vector<uint8_t> payload);
  // Server: the next session a client opened, with its request payload.
  Task<Result<std::pair<SessionPtr, std::vector<uint8_t>>>> AcceptSession();

  void Close();
  bool IsEnded() const { return ended_.first.Done(); }
  const async::Context& Ended() const { return ended_.first; }
  Error Cause() const;
  size_t NumSessions() const;
  // Open sessions below max and not retired.
  bool HasRoom(size_t max) const;
  const std::string& User() const { return opt_.user; }
  const net::ConnPtr& conn() const { return conn_; }

  Underlay(net::ConnPtr c, ConstBytes key, UnderlayOptions o);
  ~Underlay();

 private:
  friend class Session;
  struct SendReq {
    Metadata md;
    std::vector<uint8_t> payload;
    bool done = false;
    std::optional<Error> err;
  };
  void Start(std::unique_ptr<SegmentReader> reader);
  std::shared_ptr<SendReq> Queue(Metadata md, std::vector<uint8_t> payload);
  Task<Result<void>> Send(Metadata md, std::vector<uint8_t> payload, net::deadline::SignalPtr deadline);
  void EndWith(const Error& e);
  void Forget(uint32_t id);
  Result<void> HandleSegment(Segment s, SessionPtr* backpressure);
  Metadata NewMetadata(ProtocolType t, uint32_t sid) const;

  static Task<void> ReadLoop(std::shared_ptr<Underlay> u, std::unique_ptr<SegmentReader> reader);
  static Task<void> WriteLoop(std::shared_ptr<Underlay> u);

  net::ConnPtr conn_;
  net::Executor ex_;
  UnderlayOptions opt_;
  std::array<uint8_t, kKeySize> key_{};
  std::unique_ptr<Cipher> send_;
  std::vector<uint8_t> firstNonce_;  // written in front of the first segment

  mutable std::mutex mu_;
  std::optional<Error> cause_;
  bool retired_ = false;
  bool everOpened_ = false;
  std::unordered_map<uint32_t, SessionPtr> sessions_;
  std::deque<std::pair<SessionPtr, std::vector<uint8_t>>> accepts_;
  std::deque<std::shared_ptr<SendReq>> sendq_;

  std::pair<async::Context, async::CancelFunc> ended_;
  async::Notifier acceptReady_;
  async::Notifier sendReady_;
  async::Notifier sent_;
};

class Session final : public net::Conn, public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Underlay> u, uint32_t id);

  Task<Result<size_t>> Read(net::Bytes p) override;
  Task<Result<size_t>> Write(net::ConstBytes p) override;
  // Sends the close request and keeps reading.
  Task<Result<void>> CloseWrite() override;
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  netip::AddrPort RemoteAddr() const override;
  std::string LocalAddrString() const override;
  std::string RemoteAddrString() const override;
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override;

  uint32_t ID() const { return id_; }
  // The user the underlay authenticated.
  const std::string& UserName() const { return u_->User(); }
  // Client: resolves when the server answered the open request.
  bool Established() const;

 private:
  friend class Underlay;
  // The reader task delivers; true when the session still wants bytes.
  void Push(std::vector<uint8_t> data, uint32_t seq);
  void PeerClosed();
  void SetEstablished();
  void UnderlayEnded();
  size_t Buffered() const;
  // The session is gone on both sides (or locally closed and the peer done).
  bool Finished() const;
  Task<Result<void>> SendClose();

  std::shared_ptr<Underlay> u_;
  const uint32_t id_;
  mutable std::mutex mu_;
  async::Notifier changed_;
  ReadQueue bufs_;
  uint32_t sendSeq_ = 0;
  uint32_t recvSeq_ = 0;
  bool established_ = false;
  bool peerFin_ = false;
  bool finSent_ = false;
  bool closed_ = false;
  bool underlayEnded_ = false;
  net::deadline::PipeDeadline readDeadline_;
  net::deadline::PipeDeadline writeDeadline_;
};

}  // namespace zarvo::mieru
