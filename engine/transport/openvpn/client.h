// One OpenVPN client session over one packet link: the handshake (hard
// reset, TLS over the reliable control channel, key method 2, the one
// PUSH_REQUEST), the control watcher that answers the server's soft resets
// for the rest of the session, the data keys and their hand-over, and the
// packet IO with its idle clocks. The session never starts a renegotiation
// of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/transport/openvpn/config.h"
#include "engine/transport/openvpn/control.h"
#include "engine/transport/openvpn/data.h"
#include "engine/transport/openvpn/keys.h"
#include "engine/transport/openvpn/link.h"
#include "engine/transport/openvpn/mux.h"
#include "engine/transport/openvpn/push.h"

namespace zarvo::ssl {
class TlsConn;
struct Config;
}  // namespace zarvo::ssl

namespace zarvo::openvpn {

using SteadyClock = std::chrono::steady_clock;
using SteadyFunc = std::function<SteadyClock::time_point()>;

// What the session runs on. Clocks default to the system's; the tests pin
// them. Now decides the key hand-over and the idle clocks; the waits on the
// wire (push reads, the renegotiation's bound) run on the system's
// monotonic clock.
struct ClientOptions {
  net::Executor Executor;
  SteadyFunc Now;
  WallClock Wall;
  RandomSource Rand;
};

// The TLS session as the push readers use it.
class pushReadConn {
 public:
  virtual ~pushReadConn() = default;
  virtual Task<Result<size_t>> Read(Bytes buf) = 0;
  virtual void SetDeadline(net::Deadline d) = 0;
  virtual void SetReadDeadline(net::Deadline d) = 0;
};

struct TokenPushRead {
  std::optional<PushReply> Reply;
  std::string Rest;
};

// The short read of a rekey push: attempts of 300 ms (bounded by the
// deadlines), longer only while a continued reply is open. Time points:
// the continuation deadline, the AUTH_PENDING anchor, the wait deadline.
Task<Result<TokenPushRead>> readTokenPushReply(pushReadConn* r, std::string buf,
                                               std::optional<SteadyClock::time_point> contDeadline,
                                               std::optional<SteadyClock::time_point> anchor,
                                               std::optional<SteadyClock::time_point> waitDeadline,
                                               SteadyFunc now);

// The default transition window of a previous data key.
inline constexpr std::chrono::seconds kDefaultTransitionWindow{3600};
// A renegotiation's bound (and of the rekey push wait).
inline constexpr std::chrono::seconds kRekeyHandshakeTimeout{30};
// The send key moves to a new key at the latest this long after its start.
inline constexpr std::chrono::seconds kSendKeySwitchAfter{60};

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Private;
  Client(Private, std::shared_ptr<const ClientConfig> cfg, ClientOptions opts);
  ~Client();

  Task<Result<PushReply>> Handshake(Context ctx);
  // One IP packet (compress: it came from the stack and takes the comp-lzo
  // marker; pings go without).
  Task<Result<void>> writeDataPacket(Context ctx, ConstBytes packet, bool compress);
  Task<Result<Packet>> ReadIPPacket(Context ctx);
  Result<void> Close();

  // The idle clocks: nanoseconds from the session's base (one hour before
  // it started), so every recorded value is at least an hour.
  int64_t nowNano() const;
  int64_t LastSendNano() const { return lastSendNano_.load(); }
  int64_t LastReceiveNano() const { return lastReceiveNano_.load(); }
  // The first fatal control error after the handshake, if any.
  std::optional<Error> LastRekeyErr() const;
  // The key id of the newest data key, and a wait until it is key (or the
  // session ended).
  std::optional<uint8_t> CurrentKeyID() const;
  Task<void> WaitForKey(uint8_t key);
  // The cipher of the current data key.
  std::string NegotiatedCipher() const;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<const ClientConfig>, PacketIOPtr, ClientOptions);
  using StopFunc = std::function<void()>;
  using TimePoint = SteadyClock::time_point;

  SteadyClock::time_point now() const { return now_(); }
  // Deadlines handed to the control channel and TLS are on the system's
  // monotonic clock, whatever Now says.
  static SteadyClock::time_point ioNow() { return SteadyClock::now(); }
  Duration transitionWindow() const;

  Task<Result<void>> waitServerReset(Context ctx);
  Task<Result<StopFunc>> startTLSEpoch(Context ctx);
  Result<std::shared_ptr<ssl::Config>> tlsConfig() const;
  void consumeQueuedControl();
  Task<Result<PushReply>> doKeyExchange(Context ctx);
  void installDataChannel(std::shared_ptr<DataChannel> dc);
  TimePoint rekeyWaitDeadline(TimePoint t) const;
  Task<Result<KeyMethod2Record>> readServerKeyMethod(Context ctx);
  Task<Result<PushReply>> readPushReply(Context ctx);
  Task<Result<void>> consumeRekeyPush();
  void applyAuthPendingTimeout(PushReply& r);
  std::optional<TimePoint> authPendingDeadline() const;
  Task<void> watchControl();
  Task<void> flushControlACKs();
  StopFunc retransmitControl(Context ctx, async::CancelFunc sink);
  StopFunc interruptControlConnOnDone(Context ctx);
  std::optional<Error> controlOperationError(const Context& ctx) const;
  void failControl(Error err);
  std::optional<TimePoint> retiringWindowDeadline(const ControlPacket& softReset) const;
  void stageRetiringWindow(std::optional<TimePoint> deadline);
  Task<Result<void>> renegotiate(ControlPacket softReset, std::optional<TimePoint> deadline);
  Result<std::vector<uint8_t>> decryptDataPacket(ConstBytes packet);
  bool stagedWindowPassedLocked(TimePoint t) const;
  bool switchDueLocked(const std::shared_ptr<DataChannel>& candidate, TimePoint t) const;
  std::shared_ptr<ssl::TlsConn> tls() const;

  std::shared_ptr<const ClientConfig> config_;
  ClientOptions opts_;
  SteadyFunc now_;
  std::shared_ptr<PacketMux> mux_;
  SessionID localSession_{};
  std::shared_ptr<ControlChannel> control_;
  std::shared_ptr<ControlConn> controlConn_;
  mutable std::mutex tlsMu_;
  std::shared_ptr<ssl::TlsConn> tlsConn_;
  TimePoint controlEstablishedAt_{};
  Duration rekeyHandshakeTimeout_ = kRekeyHandshakeTimeout;

  // The key fields, under dataLock_ (never held across a suspension).
  mutable std::shared_mutex dataLock_;
  std::shared_ptr<DataChannel> data_, outboundKey_, retiring_;
  TimePoint outboundStart_{};
  std::optional<TimePoint> deferredUntil_;
  std::optional<TimePoint> pendingDeferredUntil_;
  uint8_t pendingDeferredKeyID_ = 0;
  bool pendingDeferredSet_ = false;
  std::optional<TimePoint> retiringExpiry_, pendingRetiringExpiry_, pendingOutboundStart_;
  std::map<uint8_t, std::shared_ptr<DataChannel>> dataByKey_;
  async::Notifier dataChanged_;
  std::string negotiatedCipher_;

  // The push fields: Handshake's, then only the watcher's.
  std::optional<PushReply> pushPending_;
  bool pushContinuationPending_ = false;
  std::optional<PushReply> push_;
  bool pushRequested_ = false;
  std::string authUser_, authPass_;
  std::string leftoverTLS_;

  mutable std::mutex errMu_;
  std::optional<Error> lastRekeyErr_;
  Context runCtx_ = Context::Background();
  async::CancelFunc cancel_;
  async::Mutex writeSem_;
  TimePoint clockBase_;
  std::atomic<int64_t> lastSendNano_{0}, lastReceiveNano_{0};
};

Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<const ClientConfig> cfg, PacketIOPtr io,
                                          ClientOptions opts);

}  // namespace zarvo::openvpn
