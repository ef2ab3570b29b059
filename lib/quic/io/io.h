// The QUIC driver: runs lib/quic's sans-I/O connections on the engine's
// async runtime over any net::PacketConn. A connection lives on one
// executor (a client's: its socket's; a server's: the endpoint's socket's
// until its handshake is complete, then the one IoOptions names); its calls
// run there (no locks in the core), and one timer per connection follows
// the core's deadline. On a plain UDP socket datagrams go in batches
// (recvmmsg, sendmmsg, UDP GSO); other packet connections one by one.
//
// Client: Dial over a caller-supplied socket, which the connection owns.
// Server: Listen on a socket, Accept finished handshakes, Close ends every
// connection with "server closed". Streams are net::Conns.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "engine/common/net/conn.h"
#include "engine/common/net/notifier.h"
#include "lib/quic/connection.h"
#include "lib/quic/endpoint.h"

namespace zarvo::quicio {

using namespace ::zarvo::quic;  // NOLINT: the driver speaks the core's types

class Endpoint;
class Stream;
class Sender;

// How the driver uses its sockets (the caller's settings; nothing here is
// read from the process's environment).
struct IoOptions {
  // UDP segmentation offload for runs of equal-sized datagrams to one peer,
  // on plain UDP sockets. A socket whose kernel refuses it goes on without.
  bool gso = true;
  // Server: the executor a connection moves to once its handshake is
  // complete (asked once per connection, e.g. the runtime's next one).
  // Empty: every connection stays on the socket's executor. Over a
  // wrapped packet connection the moved ones hand their writes to the
  // socket's executor.
  std::function<net::Executor()> connection_executor;
};
// The variable the engine's executor sets from
// experimental.quic-go-disable-gso; the value read from it ("true" turns
// GSO off) goes into IoOptions through GsoFromSwitch.
inline constexpr std::string_view kDisableGsoVariable = "QUIC_GO_DISABLE_GSO";
bool GsoFromSwitch(const std::optional<std::string>& disable_gso);
// The options as the engine's settings leave them, read through the
// caller's environment reader (platform::GetEnv).
IoOptions IoOptionsFrom(const std::function<std::optional<std::string>(std::string_view)>& getenv);

// One connection, client or server side. Its coroutines may be awaited
// from any executor (they run on the connection's and resume the caller on
// its own); the plain calls that answer at once (OpenStream, SendDatagram,
// the queries) belong on the connection's executor, the closing ones post
// there.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();

  // Opens a stream without waiting: "too many open streams" without credit.
  Result<std::shared_ptr<Stream>> OpenStream(bool bidi = true);
  // Waits for credit (or the connection's end).
  net::Task<Result<std::shared_ptr<Stream>>> OpenStreamSync(bool bidi = true);
  // The next stream the peer opened (bidi or unidirectional).
  net::Task<Result<std::shared_ptr<Stream>>> AcceptStream(bool bidi = true);
  Result<void> SendDatagram(net::ConstBytes data);
  net::Task<Result<std::vector<uint8_t>>> ReceiveDatagram();
  // Closes with an application error code and reason.
  void CloseWithError(uint64_t code, std::string reason);
  // Resumes once the handshake is done (or failed).
  net::Task<Result<void>> HandshakeComplete();
  // Resumes once the connection has ended (at once when it has).
  net::Task<Result<void>> WaitClosed();
  // The TLS exporter of the connection's handshake (RFC 8446 7.5); fails
  // before the handshake has derived its secrets.
  net::Task<Result<std::vector<uint8_t>>> ExportKeyingMaterial(std::string label, std::vector<uint8_t> context,
                                                               size_t length);

  // Why the connection ended (an error naming it); nothing while it runs.
  std::optional<Error> CloseError() const;
  netip::AddrPort LocalAddr() const;
  // A server's connection follows a client that moved.
  netip::AddrPort RemoteAddr() const;
  tlsengine::ConnectionState TlsState() const { return core_->TlsState(); }
  ConnectionStats Stats() const { return core_->Stats(); }
  net::Executor GetExecutor() const { return ex_; }
  quic::Connection& Core() { return *core_; }
  // Swaps the congestion controller on the connection's executor (at once
  // when called there, else posted, ahead of any stream write the caller
  // starts after it).
  void SetCongestionControl(std::unique_ptr<CongestionControl> cc);
  size_t MaxDatagramPayload() const { return core_->MaxDatagramPayload(); }
  // How many streams of the kind the peer may open now (read on the
  // connection's executor).
  uint64_t MaxIncomingStreams(bool bidi = true) const { return core_->MaxIncomingStreams(bidi); }

  // Client: goes on over a new socket (owned from now on; it should run on
  // the connection's executor): the old one is closed, the connection
  // moves to a fresh ID of the server's and validates the new path.
  // Fails (leaving the connection as it was) before the handshake is
  // confirmed, when the server disallows migration or issued no spare ID.
  net::Task<Result<void>> Migrate(net::PacketConnPtr pc);

 private:
  friend class Endpoint;
  friend class Stream;
  friend net::Task<Result<std::shared_ptr<Connection>>> DialOn(net::PacketConnPtr pc, netip::AddrPort remote,
                                                               tlsengine::Config tls, ConnectionConfig cfg,
                                                               bool early, IoOptions io);
  net::Task<Result<std::shared_ptr<Stream>>> OpenStreamSyncHere(bool bidi);
  net::Task<Result<std::shared_ptr<Stream>>> AcceptStreamHere(bool bidi);
  net::Task<Result<std::vector<uint8_t>>> ReceiveDatagramHere();
  net::Task<Result<void>> HandshakeCompleteHere();
  net::Task<Result<void>> WaitClosedHere();
  net::Task<Result<void>> MigrateHere(net::PacketConnPtr pc);
  Connection(net::PacketConnPtr pc, netip::AddrPort remote, net::Executor ex);

  // Sends what the core has, handles its events and re-arms the timer
  // (called elsewhere than the connection's executor, it goes there).
  net::Task<void> Flush();
  static net::Task<void> FlushOwned(std::shared_ptr<Connection> c);
  void HandleEvents();
  // Tells the endpoint that a handshake it released ended (once).
  void EndReleasedHandshake();
  // Server: hands the core's new and retired IDs to the endpoint's table.
  void ReportIDChanges();
  // A moved server connection's datagrams, handed over by the endpoint.
  struct Inbound;
  static net::Task<void> ReceiveHanded(std::shared_ptr<Connection> self, std::shared_ptr<Inbound> in);
  // Reads the connection's socket until it ends or is replaced (Migrate).
  net::Task<void> ReadLoop(std::shared_ptr<Connection> self);
  net::Task<void> TimerLoop(std::shared_ptr<Connection> self, std::shared_ptr<boost::asio::steady_timer> timer,
                            uint64_t epoch);
  void Start();
  static Time Now();
  void Finish();  // terminated: stop loops, leave the endpoint

  net::PacketConnPtr pc_;
  std::shared_ptr<Sender> sender_;  // pc_'s sending side on ex_
  bool gso_ = true;                 // a client's setting, for the sockets Migrate brings
  netip::AddrPort remote_;
  std::vector<uint8_t> remote_bytes_;  // remote_ as the core spells addresses
  // Guards pc_ and remote_ for the address queries from other threads
  // (only the connection's executor changes them).
  mutable std::mutex addr_mu_;
  net::Executor ex_;
  std::unique_ptr<quic::Connection> owned_;  // client connections
  quic::Connection* core_ = nullptr;
  std::weak_ptr<Endpoint> endpoint_;  // server connections
  net::Notifier changed_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  // Bumped when a server connection moves to its own executor: the timer
  // loop of the old one ends without touching anything else.
  uint64_t epoch_ = 0;
  Time armed_ = 0;
  bool flushing_ = false, flush_again_ = false, finished_ = false;
  bool server_ = false;
  bool handed_out_ = false;  // server: queued for Accept (early or complete)
  bool move_pending_ = false;  // server: moves once the running flush is done
  bool moved_ = false;         // server: runs on an executor of its own
  // server: moved before its handshake completed; the endpoint counts it as
  // handshaking until it hears the handshake ended
  bool handshake_released_ = false;
  // Server, on the endpoint's executor: the datagram's destination ID that
  // created it, and the IDs the endpoint's table routes to it once moved
  // (pinned_: those the core endpoint also knows; they stay until the end).
  quic::ConnectionID initial_dcid_;
  std::set<quic::ConnectionID> routed_, pinned_;
  // Datagrams handed to the connection's executor and not yet read.
  std::atomic<size_t> queued_{0};
  std::deque<uint64_t> incoming_bidi_, incoming_uni_;
  std::optional<Error> close_error_;
};

// One direction's deadline of a stream. It may be set from any thread;
// the connection's executor asks Expired before every wait and waits on
// the connection's notifier, which a timer pokes when the deadline passes.
// A new deadline (or none) replaces the old one whole: a passed deadline
// never outlives it.
class StreamDeadline : public std::enable_shared_from_this<StreamDeadline> {
 public:
  ~StreamDeadline();
  // wake: what to poke when the deadline passes (the connection's notifier,
  // reached through a weak reference).
  void Set(net::Deadline d, std::function<void()> wake);
  bool Expired() const;

 private:
  mutable std::mutex mu_;
  net::Deadline at_;
  uint64_t timer_ = 0, gen_ = 0;
  bool fired_ = false;
};

// A stream of a connection, as a net::Conn.
class Stream final : public net::Conn {
 public:
  Stream(std::shared_ptr<Connection> c, uint64_t id, bool early = false)
      : conn_(std::move(c)), id_(id), early_(early) {}
  ~Stream() override;
  uint64_t ID() const { return id_; }
  // Accepted by a server: the client opened it in 0-RTT.
  bool Early() const { return early_; }
  void CancelRead(uint64_t code);
  void CancelWrite(uint64_t code);

  net::Task<Result<size_t>> Read(net::Bytes buf) override;
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override;
  // FIN after the data written.
  net::Task<Result<void>> CloseWrite() override;
  void Close() override;
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  net::Task<Result<size_t>> ReadHere(net::Bytes buf);
  net::Task<Result<size_t>> WriteHere(net::ConstBytes buf);
  net::Task<Result<void>> CloseWriteHere();
  std::function<void()> Waker() const;
  std::shared_ptr<Connection> conn_;
  uint64_t id_;
  bool early_ = false;
  bool read_done_ = false, write_closed_ = false;
  // A passed deadline fails reads (writes) with errs::DeadlineExceeded until
  // a new one is set.
  std::shared_ptr<StreamDeadline> read_deadline_ = std::make_shared<StreamDeadline>(),
                                  write_deadline_ = std::make_shared<StreamDeadline>();
};

// The dial itself, on pc's executor.
net::Task<Result<std::shared_ptr<Connection>>> DialOn(net::PacketConnPtr pc, netip::AddrPort remote,
                                                      tlsengine::Config tls, ConnectionConfig cfg,
                                                      bool early, IoOptions io = {});
// A client connection over pc (owned from now on) to remote. With early
// set and a ticket that allows 0-RTT (cfg.enable_0rtt, a session cache in
// tls) it returns at once, usable within the remembered limits; streams
// opened then fail with ErrEarlyDataRejected if the server refuses.
net::Task<Result<std::shared_ptr<Connection>>> Dial(net::PacketConnPtr pc, netip::AddrPort remote,
                                                    tlsengine::Config tls, ConnectionConfig cfg,
                                                    bool early = false, IoOptions io = {});

// Sends a datagram from the endpoint's socket to the handed-off client
// (callable from any executor; fails once the endpoint is closed).
using HandOffSend = std::function<net::Task<Result<void>>(std::vector<uint8_t> datagram)>;
// Takes the datagrams of a client whose ClientHello tls.on_client_hello
// refused without an alert: those of the refused attempt, then every later
// one from that address, in the order they came. Runs on the endpoint's
// executor and must not block.
using HandOff =
    std::function<void(std::vector<uint8_t> datagram, netip::AddrPort from, const HandOffSend& send)>;

struct ListenOptions {
  // Set: refused clients go here (EndpointConfig::hand_off and its bounds
  // apply); unset: a refused ClientHello is closed with CRYPTO_ERROR.
  HandOff hand_off;
  // The socket side: GSO, and where connections move once their handshake
  // is complete.
  IoOptions io;
};

// A server on pc. The endpoint's core, and every connection until its
// handshake is complete, run on pc's executor; with io.connection_executor
// a connection then moves to the executor it names, and the reading loop
// hands it its datagrams by destination ID.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  static std::shared_ptr<Endpoint> Listen(net::PacketConnPtr pc, EndpointConfig cfg, ListenOptions opts = {});
  ~Endpoint();
  // The next connection whose handshake completed (with accept_early in
  // the config: or whose 0-RTT data was accepted, the handshake going on).
  net::Task<Result<std::shared_ptr<Connection>>> Accept();
  // Ends every connection ("server closed") and the socket.
  void Close();
  netip::AddrPort Addr() const { return pc_->LocalAddr(); }
  // Whether the socket still sends runs of datagrams segmented: false with
  // GSO off, once the kernel refused it, and on a wrapped connection.
  bool Segmenting() const;

 private:
  friend class Connection;
  struct ReadBatch;
  Endpoint(net::PacketConnPtr pc, EndpointConfig cfg, ListenOptions opts);
  net::Task<void> ReadLoop(std::shared_ptr<Endpoint> self);
  // One datagram read: to a moved connection (by destination ID) or
  // through the core; what it asks for is collected in the batch.
  void ReceiveOne(MutableBytes datagram, const netip::AddrPort& from, ReadBatch& batch);
  // Gives the core's hand-off datagrams to the handler.
  void HandOffDatagrams(ServerEndpoint::Outcome& o, netip::AddrPort from);
  static net::Task<Result<void>> SendHandedOff(std::weak_ptr<Endpoint> ep, netip::AddrPort to,
                                               std::vector<uint8_t> datagram);
  // The driver's accept queue changed: the core refuses new clients while
  // it is full.
  void AcceptQueueChanged() { core_.SetAcceptQueueLength(ready_.size() + moving_); }
  net::Task<Result<std::shared_ptr<Connection>>> AcceptHere();
  void CloseHere();
  void Remove(Connection* c);
  // An ended connection leaves the accept queue (if it waits there).
  void Unqueue(Connection* c);
  // Queues a connection whose finished handshake waited for its flush for
  // Accept, first moving it to its own executor (move: it did not end).
  void HandOut(const std::shared_ptr<Connection>& c, bool move);
  bool Move(const std::shared_ptr<Connection>& c);
  std::shared_ptr<Sender> SenderOn(const net::Executor& ex);
  void ApplyIDChanges(Connection* c, const quic::Connection::IDChanges& ch);
  static net::Task<void> CloseAll(std::shared_ptr<Endpoint> ep,
                                  std::vector<std::shared_ptr<Connection>> conns);
  static net::Task<void> CloseConnection(std::shared_ptr<Connection> c);

  net::PacketConnPtr pc_;
  ListenOptions opts_;
  std::shared_ptr<Sender> sender_;  // on pc_'s executor
  // Senders of the executors connections moved to, each on its own handle
  // of the socket.
  std::vector<std::pair<net::Executor, std::shared_ptr<Sender>>> senders_;
  // Moved connections by every ID they can be reached by.
  std::map<quic::ConnectionID, std::shared_ptr<Connection>> routes_;
  bool spread_ = false;
  size_t moving_ = 0;  // finished handshakes waiting for their flush to move
  ServerEndpoint core_;
  std::map<quic::Connection*, std::shared_ptr<Connection>> conns_;
  std::deque<std::shared_ptr<Connection>> ready_;
  net::Notifier changed_;
  bool closed_ = false;
};

// How a connection ended, matched with Is: the server closed; no network
// activity for the idle timeout; the handshake ran out of time; a stateless
// reset; Version Negotiation found no common version. The three timeouts
// also count as network timeouts (they wrap errs::DeadlineExceeded).
const Error& ErrServerClosed();
const Error& ErrIdleTimeout();
const Error& ErrHandshakeTimeout();
const Error& ErrStatelessReset();
const Error& ErrVersionNegotiation();
// A stream opened in 0-RTT that the server refused.
const Error& ErrEarlyDataRejected();
// Transport closes carry a quic::TransportError, application closes this
// (found with As).
struct ApplicationError {
  uint64_t code = 0;
  bool remote = false;
  std::string reason;
};
// The error a core close reason stands for.
Error ErrorOf(const CloseReason& r);

}  // namespace zarvo::quicio
