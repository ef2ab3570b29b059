// The UDP underlay: one packet connection carrying the sessions of one
// client (client side) or of every client of a port (server side). Every
// datagram is one segment under a nonce of its own; each session runs its
// own reliable, ordered carriage (arq.h) and is a byte stream (a
// net::Conn) to its user.
//
// One task reads the packet connection and one drives the carriages (it
// sends what they owe and sleeps until their next timer or a change), both
// on the connection's executor; sessions are used from any thread.
//
// A session ends when both sides sent their close and the own close was
// acknowledged, or fails when the peer stops answering (the carriage's
// retries ran out). An ended session's id is remembered for a while, so a
// late copy of its segments is answered with an acknowledgement and never
// opens it again.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/mieru/arq.h"
#include "engine/transport/mieru/protocol.h"
#include "engine/transport/mieru/underlay.h"

namespace zarvo::mieru {

using net::Task;

// "mieru: peer does not answer": a session's segments went unacknowledged
// through every retry.
const Error& ErrPeerGone();

// Payload bytes per datagram under a pattern's paddings (datagrams stay
// within 1,400 bytes).
size_t PacketMSS(const TrafficPattern& p);

class PacketSession;
using PacketSessionPtr = std::shared_ptr<PacketSession>;

// The key a peer's datagrams are sealed with, and its user.
struct PacketKeys {
  std::string user;
  std::array<uint8_t, kKeySize> key{};
  // Client: the key of the minute before, still accepted from the server.
  std::optional<std::array<uint8_t, kKeySize>> previous;
};

// Server: the user and key that open a datagram of an unknown peer (or of
// a peer whose key changed); nothing when none does.
struct PacketAuth {
  std::string user;
  std::array<uint8_t, kKeySize> key{};
  Segment seg;
};
using PacketAuthenticator = std::function<Task<std::optional<PacketAuth>>(std::vector<uint8_t> datagram)>;
// Server: true when the nonce of a datagram that opens a session was not
// seen before (a replay is dropped).
using NonceCheck = std::function<bool(ConstBytes nonce)>;
// Server: a session a client opened, with the payload of its open request.
using PacketAcceptFn = std::function<void(PacketSessionPtr s, std::vector<uint8_t> request)>;

struct PacketOptions {
  TrafficPattern pattern;
  ArqOptions arq;
  // Unix seconds (the metadata's timestamps, the client's key minutes).
  std::function<int64_t()> nowSeconds;
  // Client: the user and password its keys come from.
  std::string user, password;
  // Client: the underlay closes when its last session ends.
  bool retireWhenIdle = true;
  // How long an ended session's id is remembered.
  std::chrono::seconds linger{300};
};

class PacketUnderlay : public std::enable_shared_from_this<PacketUnderlay> {
 public:
  // A client underlay sending to server with the key of the current minute.
  static std::shared_ptr<PacketUnderlay> NewClient(net::PacketConnPtr pc, netip::AddrPort server,
                                                   ConstBytes key, PacketOptions o);
  // A server underlay on one port.
  static std::shared_ptr<PacketUnderlay> NewServer(net::PacketConnPtr pc, PacketAuthenticator auth,
                                                   NonceCheck fresh, PacketAcceptFn accept, PacketOptions o);

  // Client: opens a session whose open request carries payload.
  Result<PacketSessionPtr> OpenSession(std::vector<uint8_t> payload);

  void Close();
  bool IsEnded() const;
  size_t NumSessions() const;
  // Open sessions below max and not retired.
  bool HasRoom(size_t max) const;
  netip::AddrPort LocalAddr() const { return pc_->LocalAddr(); }
  const net::PacketConnPtr& conn() const { return pc_; }

  PacketUnderlay(net::PacketConnPtr pc, bool client, PacketOptions o);
  ~PacketUnderlay();

 private:
  friend class PacketSession;
  struct Peer {
    std::shared_ptr<PacketKeys> keys;
  };
  using SessionKey = std::pair<netip::AddrPort, uint32_t>;
  struct Tombstone {
    std::chrono::steady_clock::time_point until;
    uint32_t unAck = 0;
    std::shared_ptr<PacketKeys> keys;
  };

  void Start();
  void Kick() { kick_.Notify(); }
  Millis NowMs() const;
  void EndWith(const Error& e);
  std::vector<uint8_t> Seal(const PacketKeys& k, const Segment& s);
  // A segment from a peer whose keys opened it.
  void HandleSegment(const netip::AddrPort& from, const std::shared_ptr<PacketKeys>& keys, Segment seg,
                     ConstBytes nonce);
  Task<std::optional<std::pair<std::shared_ptr<PacketKeys>, Segment>>> Open(netip::AddrPort from,
                                                                            ConstBytes datagram);
  Task<void> RefreshKey();

  static Task<void> ReadLoop(std::shared_ptr<PacketUnderlay> u);
  static Task<void> DriveLoop(std::shared_ptr<PacketUnderlay> u);

  const net::PacketConnPtr pc_;
  const bool client_;
  PacketOptions opt_;
  const size_t mss_;
  const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();

  // Client only.
  netip::AddrPort server_;
  int64_t keyMinute_ = 0;
  // Server only.
  PacketAuthenticator auth_;
  NonceCheck fresh_;
  PacketAcceptFn accept_;

  mutable std::mutex mu_;
  std::optional<Error> cause_;
  bool retired_ = false;
  bool everOpened_ = false;
  std::map<netip::AddrPort, Peer> peers_;
  std::map<SessionKey, PacketSessionPtr> sessions_;
  std::map<SessionKey, Tombstone> tombs_;
  // Acknowledgements owed for ended sessions: (peer, segment).
  std::deque<std::pair<netip::AddrPort, Segment>> extra_;

  async::Notifier kick_;
  net::deadline::PipeDeadline timer_;
};

class PacketSession final : public net::Conn, public std::enable_shared_from_this<PacketSession> {
 public:
  PacketSession(std::shared_ptr<PacketUnderlay> u, netip::AddrPort peer, std::shared_ptr<PacketKeys> keys,
                uint32_t id, bool client, const ArqOptions& o);

  Task<Result<size_t>> Read(net::Bytes p) override;
  Task<Result<size_t>> Write(net::ConstBytes p) override;
  // Sends the close and keeps reading.
  Task<Result<void>> CloseWrite() override;
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  netip::AddrPort RemoteAddr() const override { return peer_; }
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override;

  uint32_t ID() const { return id_; }
  const std::string& UserName() const { return keys_->user; }
  // Client: the server answered the open request.
  bool Established() const;

 private:
  friend class PacketUnderlay;
  // The carriage took a segment of this session; what it delivered in
  // order goes to the reader. The open request's payload (server) comes
  // back through request.
  void Input(const Segment& s, Millis now, std::optional<std::vector<uint8_t>>* request);
  // What the carriage sends now; done when the session ended or failed.
  std::vector<Segment> Output(Millis now, bool* done, std::optional<Millis>* wake);
  void UnderlayEnded();
  uint32_t NextExpected() const;
  void UpdateBacklog();

  std::shared_ptr<PacketUnderlay> u_;
  const netip::AddrPort peer_;
  const std::shared_ptr<PacketKeys> keys_;
  const uint32_t id_;
  const bool client_;
  mutable std::mutex mu_;
  Arq arq_;
  async::Notifier changed_;
  ReadQueue bufs_;
  bool established_ = false;
  bool peerFin_ = false;
  bool finSent_ = false;
  bool closed_ = false;
  bool failed_ = false;
  bool underlayEnded_ = false;
  net::deadline::PipeDeadline readDeadline_;
  net::deadline::PipeDeadline writeDeadline_;
};

}  // namespace zarvo::mieru
