// One QUIC connection, client or server, as a state machine without I/O
// (RFC 9000, 9001, 9002, 9221): received datagrams and the current time go
// in; datagrams to send, one timer deadline and events come out. The TLS
// handshake runs on the engine's own TLS machines in QUIC mode; randomness
// comes from a seeded source. A connection is driven from one thread.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/quic/ack_tracker.h"
#include "lib/quic/address_validation.h"
#include "lib/quic/connection_ids.h"
#include "lib/quic/datagram.h"
#include "lib/quic/early_data.h"
#include "lib/quic/errors.h"
#include "lib/quic/flow_control.h"
#include "lib/quic/frames.h"
#include "lib/quic/key_update.h"
#include "lib/quic/packet.h"
#include "lib/quic/pmtud.h"
#include "lib/quic/protection.h"
#include "lib/quic/random.h"
#include "lib/quic/reassembly.h"
#include "lib/quic/recovery.h"
#include "lib/quic/send_buffer.h"
#include "lib/quic/streams.h"
#include "lib/quic/transport_params.h"
#include "lib/tls/tlsengine/handshake.h"
#include "lib/tls/tlsengine/server.h"

namespace zarvo::quic {

struct ConnectionConfig {
  // Versions in our order of preference.
  std::vector<uint32_t> versions = {kVersion1};
  Duration handshake_timeout = 10'000 * kMillisecond;
  Duration idle_timeout = 30'000 * kMillisecond;
  Duration keep_alive = 0;  // 0: no keep-alive PINGs
  uint64_t initial_stream_window = 512 * 1024;
  uint64_t max_stream_window = 6 * 1024 * 1024;
  uint64_t initial_connection_window = 768 * 1024;
  uint64_t max_connection_window = 15 * 1024 * 1024;
  uint64_t max_incoming_streams = 100;
  uint64_t max_incoming_uni_streams = 100;
  size_t connection_id_length = 0;  // 0: 8
  ByteCount initial_packet_size = 1280;
  // Path MTU discovery: once the handshake is confirmed, PING probes find
  // the largest datagram the path carries, up to 1452 bytes (and the
  // peer's max_udp_payload_size). A lost probe is not congestion.
  bool disable_path_mtu_discovery = false;
  bool enable_datagrams = false;
  // With datagrams: the largest DATAGRAM frame (type, length and payload)
  // we take, announced as max_datagram_frame_size; a larger one from the
  // peer is a PROTOCOL_VIOLATION. 0: 65,535.
  uint64_t max_datagram_frame_size = 0;
  // Announces disable_active_migration: the peer must not move to another
  // address on purpose (a NAT rebinding is still followed).
  bool disable_active_migration = false;
  // 0-RTT: a client sends early with a ticket that allows it; a server
  // accepts it for its own tickets whose limits still hold.
  bool enable_0rtt = false;
  size_t datagram_queue = 128;  // received datagrams kept (the oldest go)
  // Bytes a stream holds written but not yet acknowledged.
  uint64_t stream_send_buffer = 1024 * 1024;
  // 1-RTT packets sealed with one key before we update it (0: near the
  // AEAD's limit).
  uint64_t key_update_after = 0;
  // Client: address-validation tokens from the servers' NEW_TOKEN frames,
  // kept by TLS server name; a new connection sends one in its Initials,
  // so the server may skip its Retry. None: tokens are not kept. May be
  // shared by connections on several threads.
  std::shared_ptr<TokenStore> token_store;
};

// Why a connection ended.
struct CloseReason {
  enum Kind : uint8_t {
    Transport,
    Application,
    IdleTimeout,
    HandshakeTimeout,
    StatelessReset,
    VersionNegotiationFailed,
  };
  Kind kind = Transport;
  TransportError transport;  // Transport
  uint64_t app_code = 0;     // Application
  std::string reason;        // Application
  bool remote = false;       // Application
  std::string String() const;
};

struct ConnectionEvent {
  enum Kind : uint8_t {
    HandshakeComplete,
    StreamOpened,      // the peer opened stream_id
    StreamReadable,    // data, FIN or a reset to read on stream_id
    StreamWritable,    // room to write on stream_id again
    StreamStopped,     // the peer sent STOP_SENDING on stream_id (code)
    StreamsAvailable,  // the peer allowed more streams
    DatagramReceived,
    Closed,              // CloseError() says why
    EarlyDataRejected,   // streams opened early failed; the connection goes on
    EarlyDataAccepted,   // server: the client's 0-RTT is being read
    PeerAddressChanged,  // server: datagrams go to PeerAddress() from now on
  };
  Kind kind;
  uint64_t stream_id = 0;
  uint64_t code = 0;
};

struct ConnectionStats {
  uint64_t packets_sent = 0, packets_lost = 0, packets_received = 0, undecryptable = 0;
  Duration smoothed_rtt = 0, latest_rtt = 0, min_rtt = 0;
  ByteCount max_datagram_size = 0;
  bool retried = false;     // client: the server asked for a Retry
  uint64_t peer_moves = 0;  // server: times it followed the client to another address
};

// What a sent packet carried, to act on when it is acknowledged or lost.
struct SentFrame {
  enum Kind : uint8_t {
    Stream,
    Crypto,
    Ack,
    MaxData,
    MaxStreamData,
    MaxStreams,
    ResetStream,
    StopSending,
    HandshakeDone,
    NewToken,
    MtuProbe,            // len: the probe's datagram size
    NewConnectionID,     // id: its sequence
    RetireConnectionID,  // id: the sequence retired
    PathChallenge,
    Other
  };
  Kind kind = Other;
  uint64_t id = 0;      // stream id; the space (Crypto, Ack); 1 = bidi (MaxStreams)
  uint64_t offset = 0;  // Stream, Crypto; the largest acknowledged (Ack)
  uint64_t len = 0;
  bool fin = false;
};
struct PacketRecord {
  PacketSpace space = PacketSpace::Initial;
  std::vector<SentFrame> frames;
  bool live = true;  // false once acknowledged, lost or dropped
};

// What a server connection learns from its endpoint: a Retry came first
// (the client's first destination ID and the Retry's source ID), and the
// key stateless reset tokens derive from.
struct ServerOptions {
  std::optional<ConnectionID> original_dcid;
  std::optional<ConnectionID> retry_scid;
  bool address_validated = false;  // a valid token came with the Initial
  // 0-RTT: the record of ClientHellos whose early data was accepted (owned
  // by the endpoint); none: 0-RTT is refused.
  ReplayFilter* replay = nullptr;
  std::vector<uint8_t> reset_key;  // empty: a random token
  // Sent in a NEW_TOKEN frame once the handshake is complete (empty: none).
  std::vector<uint8_t> new_token;
  // The endpoint hands refused clients elsewhere: a ClientHello that the
  // TLS settings' on_client_hello refuses without an alert ends the
  // connection silently (HelloRefused) instead of closing it with
  // CRYPTO_ERROR.
  bool hand_off = false;
};

class Connection {
 public:
  // A client; the TLS settings get the QUIC mode filled in. seed: the
  // connection's randomness.
  static std::unique_ptr<Connection> Client(ConnectionConfig cfg, tlsengine::Config tls,
                                            const std::array<uint8_t, 32>& seed, Time now);
  // A server for the client's first Initial (its destination and source
  // IDs, and the version it used).
  static std::unique_ptr<Connection> Server(ConnectionConfig cfg, tlsengine::ServerConfig tls,
                                            const Header& first_initial, const std::array<uint8_t, 32>& seed,
                                            Time now, ServerOptions options = {});
  ~Connection();

  // A received datagram (modified in place while unprotecting). from: the
  // sender's address as the caller spells it (a server endpoint: the IP's
  // bytes, then the port's two); empty: the path in use. A server follows
  // a client that moved (validating the new address, sending at most three
  // times what came from it meanwhile); a client ignores it.
  void Receive(MutableBytes datagram, Time now, ConstBytes from = {});
  // Appends the next datagram to send to out (cleared first); false when
  // there is nothing to send now. Destination() says where it goes. The
  // packets are built and sealed in out itself: a caller that keeps out
  // from call to call allocates nothing.
  bool Produce(std::vector<uint8_t>& out, Time now);
  // The address of the datagram Produce gave last (empty: the path in use,
  // as the caller knows it; a server always names it once it has one).
  const std::vector<uint8_t>& Destination() const { return dest_; }
  // The peer's address in use (a server: the client's latest; empty: none
  // given).
  const std::vector<uint8_t>& PeerAddress() const { return peer_addr_; }
  // The current path was validated (or never changed).
  bool PathValidated() const { return path_validated_; }
  // Client: the connection now sends from a new local address. It moves
  // to an unused connection ID of the server's, starts the RTT estimate
  // and congestion window over and validates the path; the server
  // follows once a packet from the new address reaches it. Fails before
  // the handshake is confirmed, when the server disallowed migration, or
  // when it issued no spare ID.
  expected<void, std::string> Migrate(Time now);
  // Server: our connection IDs issued and retired since the last call
  // (the endpoint routes on them).
  struct IDChanges {
    std::vector<ConnectionID> added, retired;
  };
  IDChanges TakeIDChanges() { return std::exchange(id_changes_, {}); }
  // Connection IDs of the peer's we may move to.
  size_t SparePeerIDs() const { return peer_ids_ ? peer_ids_->Unused() : 0; }
  // When OnTimeout wants to run (0: never).
  Time Deadline() const;
  void OnTimeout(Time now);
  std::vector<ConnectionEvent> TakeEvents() { return std::exchange(events_, {}); }
  // The same into into (emptied first); the two vectors trade storage, so a
  // caller that keeps into allocates nothing once both have grown.
  void TakeEvents(std::vector<ConnectionEvent>& into) {
    into.clear();
    into.swap(events_);
  }

  bool IsServer() const { return server_; }
  // Server: the client's whole ClientHello has not been read yet. Until it
  // has, the connection sends nothing at all (no ACK either), so a refused
  // client can still be handed to another server.
  bool AwaitingClientHello() const { return awaiting_hello_; }
  // Server with ServerOptions::hand_off: on_client_hello refused the hello;
  // the connection ended without sending anything.
  bool HelloRefused() const { return hello_refused_; }
  bool HandshakeComplete() const { return handshake_complete_; }
  bool HandshakeConfirmed() const { return handshake_confirmed_; }
  // A client that may send 0-RTT now (within the remembered limits).
  bool CanSendEarly() const { return early_write_.has_value() && !handshake_complete_; }
  // Closing, draining or closed: no new work.
  bool IsClosed() const { return state_ != State::Open; }
  // Nothing more will be sent or received: the connection can go.
  bool Terminated() const { return state_ == State::Terminated; }
  const std::optional<CloseReason>& CloseError() const { return close_; }
  // The IDs this connection answers to (the server endpoint routes on them).
  std::vector<ConnectionID> LocalIDs() const;
  const ConnectionID& OriginalDestinationID() const { return odcid_; }
  uint32_t Version() const { return version_; }
  const tlsengine::ConnectionState& TlsState() const;
  // The TLS handshake itself (its hellos as sent and received), for
  // protocols that authenticate in them; null on the other side.
  const tlsengine::ClientHandshake* TlsClient() const { return tls_client_.get(); }
  const tlsengine::ServerHandshake* TlsServer() const { return tls_server_.get(); }
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, ConstBytes context,
                                                    size_t length) const;
  ConnectionStats Stats() const;
  LossRecovery& Recovery() { return recovery_; }
  const ConnectionConfig& Config() const { return cfg_; }
  // Swaps the congestion controller; bytes in flight stay counted.
  void SetCongestionControl(std::unique_ptr<CongestionControl> cc) {
    recovery_.SetCongestionControl(std::move(cc));
  }
  uint64_t KeyUpdates() const { return key_phases_ ? key_phases_->Updates() : 0; }
  // How many streams of the kind the peer may open now: the MAX_STREAMS
  // value we announced, or the larger one about to go out.
  uint64_t MaxIncomingStreams(bool bidi) const {
    return bidi ? incoming_bidi_.Limit() : incoming_uni_.Limit();
  }

  // Closes with an application error (a transport APPLICATION_ERROR before
  // the handshake is complete, as application closes go only in 1-RTT).
  void Close(uint64_t app_code, std::string reason, Time now);

  // Streams. Opening never waits: without credit it fails with
  // "too many open streams".
  expected<uint64_t, std::string> OpenStream(bool bidi);
  // Writes what the send buffer takes (0: full, try after StreamWritable).
  expected<size_t, std::string> StreamWrite(uint64_t id, ConstBytes data);
  // FIN after the data written.
  expected<void, std::string> StreamCloseWrite(uint64_t id);
  struct ReadResult {
    size_t n = 0;
    bool fin = false;               // everything was read
    std::optional<uint64_t> reset;  // the peer reset the stream with this code
  };
  expected<ReadResult, std::string> StreamRead(uint64_t id, MutableBytes out);
  // RESET_STREAM: stop sending (CancelWrite).
  void StreamReset(uint64_t id, uint64_t code);
  // STOP_SENDING: stop receiving (CancelRead).
  void StreamStopSending(uint64_t id, uint64_t code);
  bool StreamExists(uint64_t id) const { return streams_.count(id) != 0; }
  // Server: the client opened this stream in a 0-RTT packet (its data may
  // be a replay).
  bool StreamOpenedEarly(uint64_t id) const;

  // Datagrams (RFC 9221): unreliable, never retransmitted. Fails when the
  // peer did not allow them or the payload is larger than MaxDatagramPayload.
  expected<void, std::string> SendDatagram(ConstBytes data);
  std::optional<std::vector<uint8_t>> TakeDatagram();
  // The largest datagram payload that fits one packet now (0: none).
  size_t MaxDatagramPayload() const;

  // Processes a decrypted payload as if it came in a packet of this type
  // (tests and fuzzing: frames under known keys). A fault closes the
  // connection and is returned.
  expected<void, TransportError> InjectFrames(PacketType type, ConstBytes payload, Time now);

 private:
  enum class State : uint8_t { Open, Closing, Draining, Terminated };
  struct Stream;
  // The largest DATAGRAM frame we announce and take.
  uint64_t OurMaxDatagramFrame() const;
  struct SpaceState;

  Connection(ConnectionConfig cfg, bool server, const std::array<uint8_t, 32>& seed, Time now);
  void InitSpaces();

  // Receiving.
  void OnRetry(const Header& h, ConstBytes packet, Time now);
  void OnVersionNegotiationPacket(const Header& h, Time now);
  // Starts the handshake (again, after Version Negotiation).
  void StartClient(Time now);
  // The compatible switch to version v: new Initial keys from then on.
  void SwitchVersion(uint32_t v);
  // The version 0-RTT is sent and read in: the one of the first packets.
  uint32_t EarlyVersion() const { return original_version_ ? original_version_ : version_; }
  void ReceivePacket(const Header& h, MutableBytes packet, Time now);
  void SwitchOnServerInitial(const Header& h, MutableBytes packet, Time now);
  expected<void, TransportError> ProcessFrames(PacketSpace space, PacketType type, ConstBytes payload,
                                               bool& ack_eliciting, Time now);
  expected<void, TransportError> OnFrame(PacketSpace space, const Frame& f, Time now);
  expected<void, TransportError> OnAck(PacketSpace space, const AckFrame& ack, Time now);
  expected<void, TransportError> OnCrypto(PacketSpace space, const CryptoFrame& f, Time now);
  expected<void, TransportError> OnStreamFrame(const StreamFrame& f);
  expected<Stream*, TransportError> StreamFor(uint64_t id, bool frame_carries_data, uint64_t frame_type);
  void OnPeerClose(const ConnectionCloseFrame& f, Time now);
  void OnRecoveryEvent(PacketSpace space, const RecoveryEvent& ev, Time now);
  void OnFrameAcked(const SentFrame& f);
  void OnFrameLost(const SentFrame& f);
  // Paths.
  void OnPeerMigrated(ConstBytes from, Time now);
  void StartPathValidation(Time now);
  void ResetPathState();
  void IssueConnectionIDs();
  // Bytes we may still send on the path in use (handshake and path limits).
  uint64_t SendAllowance() const;
  void UpdateAmplificationLimited(Time now);

  // TLS.
  expected<void, TransportError> DrainTls(Time now);
  expected<void, TransportError> TlsError(const Error& e);
  std::vector<uint8_t> OurTransportParameters() const;
  expected<void, TransportError> ApplyPeerParameters(const TransportParameters& p);
  void OnHandshakeComplete(Time now);
  void OnEarlyDataRejected(Time now);
  // 0-RTT within the limits the ticket remembered.
  void ApplyRememberedParameters();
  bool EarlyAcceptable(const tlsengine::EarlyDataOffer& offer, ReplayFilter* replay);
  void ConfirmHandshake(Time now);
  void DiscardSpace(PacketSpace space, Time now);

  // Sending.
  struct PendingPacket {
    PacketSpace space = PacketSpace::Initial;
    uint64_t pn = 0;
    size_t pn_len = 1;
    std::vector<uint8_t> payload;  // probes and CONNECTION_CLOSE only (others are built in place)
    std::vector<SentFrame> frames;
    bool ack_eliciting = false;
    bool mtu_probe = false;
    bool path_frame = false;  // PATH_CHALLENGE or PATH_RESPONSE: padded
    // Where the packet lies in the datagram being built: its first byte,
    // its packet number and the end of its plaintext (the tag follows).
    size_t start = 0, pn_offset = 0, end = 0;
  };
  // A PATH_RESPONSE to a challenge that came from another address than the
  // one in use: alone in its datagram, to there (limit: what we may send).
  bool BuildOffPathResponse(PendingPacket& out, size_t& limit);
  // A path MTU probe of the prober's next size, if one is due.
  bool BuildMtuProbe(Time now, PendingPacket& out);
  void CollectFlowUpdates(Time now);
  // Builds a packet of space into out (header and frames, unsealed; room:
  // the bytes it may take with its tag). False, out unchanged, when there
  // is nothing to send.
  bool BuildPacket(PacketSpace space, size_t room, bool may_send_data, Time now, std::vector<uint8_t>& out,
                   PendingPacket& pk);
  // Appends the header of pk (a long header's length still to be set).
  void AppendHeader(std::vector<uint8_t>& out, PendingPacket& pk);
  const PacketKeys& WriteKeysFor(PacketSpace space) const;
  std::vector<SentFrame> TakeFrameList();
  // The record of a sent packet (null once acknowledged, lost or dropped).
  PacketRecord* FindRecord(uint64_t token);
  void DropRecords(PacketSpace space);
  void ReleaseRecord(PacketRecord& rec);  // (TrimRecords then drops ended ones off the front)
  void TrimRecords();
  void AppendAppFrames(std::vector<uint8_t>& payload, std::vector<SentFrame>& record, size_t room, Time now);
  bool HasDataToSend(PacketSpace space) const;
  void AddStreamFrames(std::vector<uint8_t>& payload, std::vector<SentFrame>& record, size_t room);
  size_t MaxPacketSize() const;

  // Closing.
  void CloseWithError(const TransportError& e, Time now);
  void EnterClosing(CloseReason r, Time now);
  void Terminate();
  void Emit(ConnectionEvent::Kind k, uint64_t id = 0, uint64_t code = 0) { events_.push_back({k, id, code}); }
  Time IdleDeadline() const;
  void MaybeFinishStream(uint64_t id);

  ConnectionConfig cfg_;
  bool server_;
  SeededRandom rng_;
  State state_ = State::Open;
  std::optional<CloseReason> close_;
  std::vector<ConnectionEvent> events_;
  uint32_t version_ = kVersion1;
  // After a compatible switch (v1 -> v2 inside one handshake): the version
  // of the client's first packets, which 0-RTT keeps, and the server's
  // Initial keys for the client's packets still sent in it.
  uint32_t original_version_ = 0;
  std::optional<PacketKeys> original_initial_read_;

  ConnectionID odcid_;          // the client's first destination ID
  ConnectionID initial_dcid_;   // what the Initial keys derive from
  std::vector<uint8_t> token_;  // client: sent in Initial packets
  std::optional<ConnectionID> retry_scid_;
  bool retried_ = false, reacted_to_vn_ = false;
  tlsengine::Config client_tls_;  // kept for a restart after Version Negotiation
  ConnectionID scid_;             // ours
  ConnectionID dcid_;             // the peer's
  bool got_server_packet_ = false;

  std::unique_ptr<tlsengine::ClientHandshake> tls_client_;
  std::unique_ptr<tlsengine::ServerHandshake> tls_server_;
  std::optional<TransportError> param_error_;  // from the server's TLS callback
  std::optional<TransportParameters> peer_params_;

  std::array<std::unique_ptr<SpaceState>, 3> spaces_;
  std::optional<PacketKeys> app_read_, app_write_;      // until both are in
  std::optional<PacketKeys> early_write_, early_read_;  // 0-RTT
  std::set<uint64_t> rejected_streams_;                 // opened in rejected 0-RTT
  Time now_ = 0;
  std::unique_ptr<KeyPhases> key_phases_;
  LossRecovery recovery_;
  AmplificationLimit amplification_;
  bool handshake_complete_ = false, handshake_confirmed_ = false;
  bool handshake_done_pending_ = false;
  bool awaiting_hello_ = false;  // server: no ClientHello read yet, nothing sent
  bool hello_refused_ = false;
  std::vector<uint8_t> new_token_;  // server: to send until acknowledged
  bool new_token_pending_ = false;
  bool sent_handshake_packet_ = false;

  // Streams.
  std::map<uint64_t, std::unique_ptr<Stream>> streams_;
  uint64_t next_bidi_ = 0, next_uni_ = 0;          // our next stream indices
  uint64_t peer_max_bidi_ = 0, peer_max_uni_ = 0;  // streams the peer allows us
  IncomingStreamLimit incoming_bidi_, incoming_uni_;
  bool max_streams_bidi_pending_ = false, max_streams_uni_pending_ = false;
  ReceiveFlow conn_recv_;
  SendFlow conn_send_{0};
  bool max_data_pending_ = false;
  std::optional<uint64_t> data_blocked_pending_;
  std::vector<uint64_t> flow_dirty_;  // streams whose reader consumed data (each once)
  uint64_t last_served_ = 0;       // round robin over sending streams

  // Datagrams.
  std::deque<std::vector<uint8_t>> dgram_out_, dgram_in_;

  // Timers and liveness.
  Time created_ = 0;
  Time last_activity_ = 0;
  Time last_ack_eliciting_sent_ = 0;
  bool sent_since_receive_ = false;
  Time close_until_ = 0;
  bool close_pending_ = false;
  uint64_t close_received_count_ = 0;
  std::vector<std::vector<uint8_t>> close_frames_;  // per space: CONNECTION_CLOSE payload

  std::array<int, 3> probes_{};
  // Records of sent packets by token (records_base_ is the front's), in
  // sending order; the front is trimmed as records end.
  std::deque<PacketRecord> records_;
  uint64_t records_base_ = 1;
  uint64_t next_record_ = 1;
  std::vector<std::vector<SentFrame>> spare_frames_;  // emptied frame lists, reused
  std::vector<PendingPacket> building_;               // the packets of the datagram being built
  AckFrame ack_scratch_;                              // an ACK being tried
  RecoveryEvent ack_event_;                           // what the ACK being processed did
  std::vector<DatagramPacket> split_;                 // the packets of the datagram being received
  ConnectionStats stats_;
  ResetToken reset_token_{};
  bool ping_pending_ = false;
  Time pacing_until_ = 0;  // the pacer lets held-back data go then
  struct PathResponse {
    std::array<uint8_t, 8> data;
    std::vector<uint8_t> to;  // empty: the path in use
    uint64_t allowance = 0;   // another path: three times what came from it
  };
  std::deque<PathResponse> path_responses_;
  // Connection IDs and paths.
  std::unique_ptr<LocalConnectionIDs> local_ids_;
  std::unique_ptr<PeerConnectionIDs> peer_ids_;
  std::deque<NewConnectionIDFrame> new_ids_pending_;
  IDChanges id_changes_;      // server: for the endpoint
  ConnectionID packet_dcid_;  // the packet being processed was sent to it
  std::vector<uint8_t> peer_addr_, dest_;
  std::vector<uint8_t> validated_addr_;  // the last validated one, while a new one is not
  std::vector<uint8_t> receiving_from_;  // the datagram being processed (another path)
  bool path_validated_ = true;
  bool non_probing_ = false;                       // the packet had a frame other than probing ones
  AmplificationLimit path_limit_;                  // the path in use until it is validated
  std::deque<std::array<uint8_t, 8>> challenges_;  // outstanding PATH_CHALLENGE data
  bool challenge_pending_ = false;
  bool path_frame_built_ = false;   // AppendAppFrames put a path frame in
  size_t receiving_bytes_ = 0;      // the size of the datagram being processed
  Time path_deadline_ = 0;          // validation gives up then
  std::optional<PmtuProber> pmtu_;  // from handshake confirmation, unless off
  size_t path_mtu_ = 0;             // the largest datagram we send
  bool receiving_early_ = false;    // the frames being processed came in 0-RTT
};

}  // namespace zarvo::quic
