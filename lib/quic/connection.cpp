/*
 * Runs one QUIC connection as a state machine without sockets or threads: the caller hands in
 * datagrams through Receive, takes outgoing ones from Produce and calls OnTimeout when Deadline
 * has passed. Receiving mostly sets pending flags and fills queues, which Produce later turns into
 * frames. Sent packets tracked by recovery leave a record of their frames under a token;
 * acknowledgement and loss come back through OnRecoveryEvent, which settles the frames or marks
 * them for sending again. TLS messages travel in the CRYPTO streams, and DrainTls installs keys as
 * they appear. Nothing here locks, so calls must not overlap.
 */
#include "lib/quic/connection.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/quic/datagram.h"
#include "lib/quic/stateless_reset.h"
#include "lib/quic/version_negotiation.h"
#include "lib/tls/tlsengine/alert.h"

namespace zarvo::quic {

namespace {

// CRYPTO data held past the read offset per level, and the largest
// handshake message taken.
constexpr uint64_t kCryptoWindow = 128 * 1024;
// Our ACK delays go out in units of 8 microseconds (2^3). FillAck shifts by this value and the
// transport parameters announce it, so both have to use the same constant.
constexpr uint64_t kAckDelayExponent = 3;
constexpr Duration kMaxAckDelay = 25 * kMillisecond;
constexpr size_t kMinClientInitialDatagram = 1200;
// Challenges waiting for our answer; when a fifth arrives the oldest is dropped, which bounds the
// queue whatever the peer sends.
constexpr size_t kMaxPathResponses = 4;
// The DATAGRAM frame size announced when the configuration leaves it at zero; OnFrame holds the
// peer to the same figure.
constexpr uint64_t kDefaultMaxDatagramFrame = 65535;
// Connection IDs of the peer's we keep ready for a new path.
constexpr uint64_t kOurActiveIdLimit = 4;
// PATH_CHALLENGE data awaiting its answer.
constexpr size_t kMaxChallenges = 3;
// The PTO of a path without an RTT sample (kInitialRtt, its variance, the
// default max_ack_delay): a path validation waits at least three of them.
constexpr Duration kInitialPto = 3 * kInitialRtt + kMaxAckDelay;
// How far short of the datagram limit a full 1-RTT datagram may come and
// still be padded to it.
constexpr size_t kFillSlack = 16;
// The datagram size a PATH_CHALLENGE or PATH_RESPONSE is padded to.
constexpr size_t kPathProbeSize = 1200;

// The enum value is the index into spaces_, probes_ and close_frames_. Other code here writes 0, 1
// and 2 directly for Initial, Handshake and Application, so the enumerators must keep that order.
size_t Idx(PacketSpace s) { return static_cast<size_t>(s); }

tlsengine::Level LevelOf(PacketSpace s) {
  switch (s) {
    case PacketSpace::Initial:
      return tlsengine::Level::Initial;
    case PacketSpace::Handshake:
      return tlsengine::Level::Handshake;
    default:
      return tlsengine::Level::Application;
  }
}

// The early level falls into the default on purpose: 0-RTT and 1-RTT packets share the Application
// space and its packet numbers.
PacketSpace SpaceOfLevel(tlsengine::Level l) {
  switch (l) {
    case tlsengine::Level::Initial:
      return PacketSpace::Initial;
    case tlsengine::Level::Handshake:
      return PacketSpace::Handshake;
    default:
      return PacketSpace::Application;
  }
}

// Application gives the 1-RTT type here. AppendHeader chooses 0-RTT itself while no 1-RTT keys
// exist, so this is asked only for the two handshake spaces there.
PacketType TypeOf(PacketSpace s) {
  switch (s) {
    case PacketSpace::Initial:
      return PacketType::Initial;
    case PacketSpace::Handshake:
      return PacketType::Handshake;
    default:
      return PacketType::OneRTT;
  }
}

// len must not exceed kMaxConnectionIDLen, the size of the buffer; the constructor clamps the
// configured length to it.
ConnectionID RandomID(SeededRandom& rng, size_t len) {
  std::array<uint8_t, kMaxConnectionIDLen> b{};
  rng.Fill(MutableBytes(b.data(), len));
  return ConnectionID(ConstBytes(b.data(), len));
}

bool SameBytes(ConstBytes a, ConstBytes b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A peer's address as the endpoint spells it (IP, then the two port
// bytes): did only the port change?
bool OnlyPortDiffers(ConstBytes a, ConstBytes b) {
  // For an IPv4 address of 4 + 2 bytes the first four are compared and the last two ignored. Equal
  // addresses give true as well, so the caller must already know that they differ.
  return a.size() == b.size() && a.size() > 2 && std::equal(a.begin(), a.end() - 2, b.begin());
}

// Frames that only probe a path: a packet of nothing else does not move
// the connection to the address it came from.
bool IsProbingFrame(const Frame& f) {
  return std::holds_alternative<PaddingFrame>(f) || std::holds_alternative<PathChallengeFrame>(f) ||
         std::holds_alternative<PathResponseFrame>(f) || std::holds_alternative<NewConnectionIDFrame>(f);
}

std::vector<uint8_t> RandomKey(SeededRandom& rng) {
  std::vector<uint8_t> k(32);
  rng.Fill(MutableBytes(k.data(), k.size()));
  return k;
}

// Appends f to payload when it fits within room bytes; true when it did.
template <typename F>
bool Put(std::vector<uint8_t>& payload, size_t room, const F& f) {
  // The frame is encoded first and measured afterwards, then cut off again if it went too far.
  // room is therefore the largest total size of payload, not the space still free in it.
  size_t at = payload.size();
  AppendFrame(payload, f);
  if (payload.size() <= room) return true;
  payload.resize(at);
  return false;
}

// Protects packet in place: it holds the header up to and including the
// packet number (at pn_offset, pn_len bytes), the plaintext, then room for
// the tag (the last kAeadTag bytes). As SealPacket, on a span.
void SealInPlace(const PacketKeys& k, MutableBytes packet, size_t pn_offset, size_t pn_len, uint64_t pn) {
  const size_t header_len = pn_offset + pn_len;
  // The header protection sample is 16 bytes taken 4 bytes after the start of the packet number,
  // whatever its real length. With a one-byte number and a 16-byte tag the plaintext must have at
  // least 3 bytes; callers pad with zero bytes to get there.
  if (k.aead->Overhead() != kAeadTag || packet.size() < pn_offset + 4 + 16 || packet.size() < header_len + kAeadTag)
    std::abort();
  const size_t plain_len = packet.size() - header_len - kAeadTag;
  auto nonce = k.Nonce(pn);
  // The payload is sealed first, with the still readable header as associated data, because the
  // mask below is computed from a sample of the ciphertext. Masking the header earlier would
  // change what the peer authenticates.
  k.aead->Seal(packet.subspan(header_len), nonce, ConstBytes(packet.data() + header_len, plain_len),
               ConstBytes(packet.data(), header_len));
  auto mask = k.hp->Mask(ConstBytes(packet.data() + pn_offset + 4, 16));
  // A long header (top bit set) hides the low four bits of the first byte, a short one the low
  // five, which include the key phase. The packet number takes the mask from its second byte on.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
}

}  // namespace

// What one packet-number space holds: received numbers, the next number to send and the CRYPTO
// stream in both directions. The Application space leaves read and write empty, since its keys
// live in key_phases_ and the early key members.
struct Connection::SpaceState {
  explicit SpaceState(Duration max_ack_delay) : acks(max_ack_delay), crypto_recv(kCryptoWindow) {}
  std::optional<PacketKeys> read, write;  // Initial and Handshake
  AckTracker acks;
  uint64_t next_pn = 0;
  // Stays -1 until the peer acknowledges something here; the encoded length of the next packet
  // number is chosen from the distance to it.
  int64_t largest_acked = -1;
  SendBuffer crypto_send;
  ReassemblyBuffer crypto_recv;
  std::vector<uint8_t> crypto_msg;  // read but not yet a whole message
  // Set once the keys are dropped. Code that reaches a space through a stored index checks this
  // before touching its CRYPTO data, since late events may still name it.
  bool discarded = false;
};

// Both halves of one stream. A half that the direction lacks counts as done from the start. The
// pending flags ask the next packet to carry a frame; they are cleared when the frame fits and set
// again when it is lost.
struct Connection::Stream {
  Stream(uint64_t id_, bool send, bool recv, uint64_t send_limit, const ConnectionConfig& cfg)
      : id(id_),
        can_send(send),
        can_recv(recv),
        send_flow(send_limit),
        recv(cfg.max_stream_window),
        recv_flow(cfg.initial_stream_window, cfg.max_stream_window) {}
  uint64_t id;
  bool can_send, can_recv;
  // Sending.
  SendBuffer send;
  SendFlow send_flow;
  // The three stages of our FIN: the application closed its side, a frame with the FIN left and
  // has not been reported lost, and the peer has it together with the data.
  bool fin_queued = false, fin_sent = false, fin_acked = false;
  // Set by StreamReset or by the peer's STOP_SENDING, whichever comes first. From then on no
  // stream data is sent or repeated, and the code stays for resending RESET_STREAM.
  std::optional<uint64_t> reset_code;
  bool reset_pending = false, reset_acked = false;
  // StreamWrite took less than it was offered. The acknowledgement that brings the buffer below
  // its limit clears this and emits StreamWritable, so a writer that got everything in sees no
  // such event.
  bool write_blocked = false;
  // Receiving.
  ReassemblyBuffer recv;
  ReceiveFlow recv_flow;
  FinalSize final;
  bool fin_read = false;
  // The peer's reset code, kept until StreamRead hands it out; reset_read then marks the receiving
  // half as done.
  std::optional<uint64_t> peer_reset;
  bool reset_read = false;
  std::optional<uint64_t> stop_code;
  bool stop_pending = false;
  bool max_stream_data_pending = false;
  bool early = false;  // the peer opened it in a 0-RTT packet

  bool SendDone() const { return !can_send || fin_acked || reset_acked; }
  // After STOP_SENDING the stream is kept until its final size is known. Frames for an erased
  // stream are ignored, so erasing it earlier would leave late bytes out of the connection's flow
  // control.
  bool RecvDone() const { return !can_recv || fin_read || reset_read || (stop_code && final.Known()); }
};

std::string CloseReason::String() const {
  switch (kind) {
    case Transport:
      return transport.String();
    case Application:
      return fmt::format("Application error 0x{:x} ({}){}{}", app_code, remote ? "remote" : "local",
                         reason.empty() ? "" : ": ", reason);
    case IdleTimeout:
      return "timeout: no recent network activity";
    case HandshakeTimeout:
      return "timeout: handshake did not complete in time";
    case StatelessReset:
      return "received a stateless reset";
    case VersionNegotiationFailed:
      return "no compatible QUIC version found";
  }
  return "";
}

Connection::Connection(ConnectionConfig cfg, bool server, const std::array<uint8_t, 32>& seed, Time now)
    : cfg_(std::move(cfg)),
      server_(server),
      rng_(seed),
      recovery_(server, cfg_.initial_packet_size),
      incoming_bidi_(cfg_.max_incoming_streams),
      incoming_uni_(cfg_.max_incoming_uni_streams),
      conn_recv_(cfg_.initial_connection_window, cfg_.max_connection_window),
      created_(now),
      last_activity_(now) {
  // The datagram size starts at the configured value but not below 1200, the smallest size a QUIC
  // path must carry. Path MTU probes raise it later.
  path_mtu_ = static_cast<size_t>(std::max<ByteCount>(cfg_.initial_packet_size, 1200));
  // Zero means 8 here, so our own connection IDs are not empty; SplitDatagram needs the length of
  // scid_ to find the end of the ID in a short header.
  if (cfg_.connection_id_length == 0) cfg_.connection_id_length = 8;
  cfg_.connection_id_length = std::min(cfg_.connection_id_length, kMaxConnectionIDLen);
  if (cfg_.versions.empty()) cfg_.versions = {kVersion1};
  // The first configured version is the client's opening choice. Server replaces it with the
  // version of the Initial that arrived.
  version_ = cfg_.versions.front();
  rng_.Fill(reset_token_);
  spaces_[0] = std::make_unique<SpaceState>(0);
  spaces_[1] = std::make_unique<SpaceState>(0);
  // Only this space delays its ACKs. The two handshake spaces get a delay of 0, which makes an ACK
  // due as soon as an ack-eliciting packet arrives.
  spaces_[2] = std::make_unique<SpaceState>(kMaxAckDelay);
}

Connection::~Connection() = default;

void Connection::InitSpaces() {
  // Both sides derive the Initial keys from the same destination ID, and the last argument picks
  // the server's or the client's direction: a client reads with the server's keys and writes with
  // its own. This must run again whenever version_ or initial_dcid_ changes, as after a Retry.
  spaces_[0]->read = InitialKeys(version_, initial_dcid_, !server_);
  spaces_[0]->write = InitialKeys(version_, initial_dcid_, server_);
}

std::unique_ptr<Connection> Connection::Client(ConnectionConfig cfg, tlsengine::Config tls,
                                               const std::array<uint8_t, 32>& seed, Time now) {
  std::unique_ptr<Connection> c(new Connection(std::move(cfg), false, seed, now));
  // The source ID has to exist before StartClient, which puts it into the transport parameters;
  // the server's packets are then matched against it.
  c->scid_ = RandomID(c->rng_, c->cfg_.connection_id_length);
  // Our reset tokens come from a key of this connection's own.
  c->local_ids_ =
      std::make_unique<LocalConnectionIDs>(c->scid_, c->cfg_.connection_id_length, RandomKey(c->rng_));
  c->client_tls_ = std::move(tls);
  // A token an earlier connection got from this server spares a Retry.
  if (c->cfg_.token_store && !c->client_tls_.server_name.empty()) {
    if (auto t = c->cfg_.token_store->Pop(c->client_tls_.server_name)) c->token_ = std::move(*t);
  }
  c->StartClient(now);
  return c;
}

void Connection::SwitchVersion(uint32_t v) {
  // EarlyVersion and the checks in ReceivePacket still need the version of the first flight, so it
  // is saved before being overwritten.
  original_version_ = version_;
  version_ = v;
  // InitSpaces replaces the read keys, so a server moves the old ones aside first: Initial packets
  // the client sent before it learned of the switch still need them. A client leaves this to
  // SwitchOnServerInitial, which may have to undo the switch.
  if (server_) original_initial_read_ = std::move(spaces_[0]->read);
  InitSpaces();
}

// Runs when the client is created and again after version negotiation, so it must set up the
// destination ID, Initial keys and TLS from scratch without relying on an earlier attempt.
void Connection::StartClient(Time now) {
  // The first destination ID is the client's own random choice of at least 8 bytes. It keys the
  // Initial packets, and odcid_ keeps it for checking a Retry and the server's transport
  // parameters.
  odcid_ = RandomID(rng_, std::max<size_t>(8, cfg_.connection_id_length));
  dcid_ = initial_dcid_ = odcid_;
  InitSpaces();
  // A copy is handed over so that client_tls_ remains for a second attempt after version
  // negotiation.
  auto tls = client_tls_;
  tlsengine::QuicClientSettings q;
  if (tls.quic) q = *tls.quic;
  q.transport_parameters = OurTransportParameters();
  q.early_data = cfg_.enable_0rtt;
  tls.quic = q;
  tls_client_ = std::make_unique<tlsengine::ClientHandshake>(std::move(tls));
  if (auto s = tls_client_->Start(); !s) {
    CloseReason r;
    // The handshake could not even start, so there is nobody to tell: the connection ends at once
    // without a CONNECTION_CLOSE.
    r.transport = TlsError(s.error()).error();
    close_ = std::move(r);
    Emit(ConnectionEvent::Closed);
    Terminate();
    return;
  }
  // Draining moves the ClientHello into the Initial CRYPTO stream, from where the first Produce
  // sends it.
  if (auto d = DrainTls(now); !d) CloseWithError(d.error(), now);
}

std::unique_ptr<Connection> Connection::Server(ConnectionConfig cfg, tlsengine::ServerConfig tls,
                                               const Header& first_initial,
                                               const std::array<uint8_t, 32>& seed, Time now,
                                               ServerOptions options) {
  std::unique_ptr<Connection> c(new Connection(std::move(cfg), true, seed, now));
  Connection* self = c.get();
  c->version_ = first_initial.version;
  c->initial_dcid_ = first_initial.dcid;
  // After a Retry the Initial is addressed to the ID which the Retry supplied, so the client's
  // very first ID must come in through the options. It goes back in the transport parameters,
  // where the client compares it with its own.
  c->odcid_ = options.original_dcid.value_or(first_initial.dcid);
  c->retry_scid_ = options.retry_scid;
  c->dcid_ = first_initial.scid;
  c->scid_ = RandomID(c->rng_, c->cfg_.connection_id_length);
  // Tokens from the endpoint's key, so a restarted endpoint answers for
  // every ID handed out.
  auto reset_key = options.reset_key.empty() ? RandomKey(c->rng_) : options.reset_key;
  // This replaces the random token of the constructor: the token must be derived from the key and
  // scid_ so that it can be computed again from the ID alone.
  c->reset_token_ = StatelessResetToken(reset_key, c->scid_);
  c->local_ids_ =
      std::make_unique<LocalConnectionIDs>(c->scid_, c->cfg_.connection_id_length, std::move(reset_key));
  c->peer_ids_ = std::make_unique<PeerConnectionIDs>(first_initial.scid, std::nullopt, kOurActiveIdLimit);
  // A Retry ID in the options means that the client returned the Retry's token, which proves its
  // address as well; the factor-of-three limit then does not apply.
  if (options.address_validated || options.retry_scid) c->amplification_.SetValidated();
  c->new_token_ = std::move(options.new_token);
  c->InitSpaces();
  tlsengine::QuicServerSettings q;
  if (tls.quic) q = *tls.quic;
  // Called by the handshake while it handles the ClientHello. These callbacks keep a raw pointer
  // to the connection, which holds as long as the connection owns the handshake calling them.
  q.transport_parameters = [self](ConstBytes client) -> Result<std::vector<uint8_t>> {
    auto p = DecodeTransportParameters(client, false);
    expected<void, TransportError> ok;
    if (!p)
      ok = unexpected(p.error());
    else if (auto ids = CheckClientConnectionIDs(*p, self->dcid_); !ids)
      ok = ids;
    else if (auto v = CheckClientVersionInformation(p->version_information, self->version_); !v)
      ok = v;
    else
      ok = self->ApplyPeerParameters(*p);
    if (!ok) {
      // The TLS layer can only pass on a general failure. The exact transport error is kept here,
      // and TlsError prefers it over a TLS alert.
      self->param_error_ = ok.error();
      return Fail(Error("quic: " + ok.error().reason));
    }
    // Compatible negotiation: nothing of ours has left yet (we answer only
    // once the whole ClientHello is in), so the ServerHello can already go
    // in the version we prefer among the client's.
    if (uint32_t v = ServerChooseVersion(self->version_, p->version_information, self->cfg_.versions);
        v != self->version_)
      self->SwitchVersion(v);
    // Encoded after a possible version switch, because the version information must name the
    // version finally chosen.
    return self->OurTransportParameters();
  };
  // 0-RTT needs the replay filter, so without one it stays off whatever the configuration says.
  q.early_data = c->cfg_.enable_0rtt && options.replay != nullptr;
  // Our present limits are stored in the ticket. EarlyAcceptable compares them with the limits in
  // force when the ticket comes back.
  q.ticket_data = [self] { return self->OurTransportParameters(); };
  q.accept_early_data = [self, replay = options.replay](const tlsengine::EarlyDataOffer& o) {
    return self->EarlyAcceptable(o, replay);
  };
  tls.quic = std::move(q);
  if (options.hand_off && tls.on_client_hello) {
    // A refusal without an alert hands the client elsewhere: the
    // connection then ends without a word (CloseWithError).
    tls.on_client_hello = [self, refuse = std::move(tls.on_client_hello)](
                              const tlsengine::ClientHelloInfo& info) -> Result<void> {
      auto r = refuse(info);
      if (!r && tlsengine::ServerAlertFor(r.error()) == 0) self->hello_refused_ = true;
      return r;
    };
  }
  // Keeps Produce silent until OnCrypto has a whole first message, so that the version can still
  // change and a refused hello leaves no trace on the wire.
  c->awaiting_hello_ = true;
  c->tls_server_ = std::make_unique<tlsengine::ServerHandshake>(std::move(tls));
  return c;
}

std::vector<uint8_t> Connection::OurTransportParameters() const {
  TransportParameters p;
  // The wire format uses milliseconds while durations here are nanoseconds: 30 seconds is stored
  // as 30,000,000,000 and sent as 30000.
  p.max_idle_timeout = static_cast<uint64_t>(cfg_.idle_timeout / kMillisecond);
  p.initial_max_data = cfg_.initial_connection_window;
  p.initial_max_stream_data_bidi_local = cfg_.initial_stream_window;
  p.initial_max_stream_data_bidi_remote = cfg_.initial_stream_window;
  p.initial_max_stream_data_uni = cfg_.initial_stream_window;
  p.initial_max_streams_bidi = cfg_.max_incoming_streams;
  p.initial_max_streams_uni = cfg_.max_incoming_uni_streams;
  p.ack_delay_exponent = kAckDelayExponent;
  p.max_ack_delay = static_cast<uint64_t>(kMaxAckDelay / kMillisecond);
  p.initial_source_connection_id = scid_;
  p.active_connection_id_limit = kOurActiveIdLimit;
  p.disable_active_migration = cfg_.disable_active_migration;
  // These three belong to a server alone. The client checks both IDs against what it saw, which
  // ties a Retry and the first Initial to this handshake.
  if (server_) {
    p.original_destination_connection_id = odcid_;
    p.stateless_reset_token = reset_token_;
    p.retry_source_connection_id = retry_scid_;
  }
  p.version_information = VersionInformation{version_, cfg_.versions};
  if (cfg_.enable_datagrams) p.max_datagram_frame_size = OurMaxDatagramFrame();
  return EncodeTransportParameters(p);
}

expected<void, TransportError> Connection::ApplyPeerParameters(const TransportParameters& p) {
  // During 0-RTT this first runs with the remembered limits and later with the real ones. The
  // later call replaces peer_params_ and both stream counts.
  peer_params_ = p;
  conn_send_.OnMaxData(p.initial_max_data);
  peer_max_bidi_ = p.initial_max_streams_bidi;
  peer_max_uni_ = p.initial_max_streams_uni;
  recovery_.SetMaxAckDelay(static_cast<Duration>(p.max_ack_delay) * kMillisecond);
  return {};
}

expected<void, TransportError> Connection::TlsError(const Error& e) {
  // A fault in the peer's transport parameters surfaces as a TLS failure, and the peer should get
  // the transport error code rather than an alert.
  if (param_error_) return unexpected(*param_error_);
  uint8_t alert = tlsengine::AlertFor(e);
  // A failure without an alert of its own goes out as internal_error. With the standard's numbers
  // the code is 0x0100 + 80 = 0x0150.
  if (alert == 0) alert = tlsengine::kAlertInternalError;
  return unexpected(TransportError{static_cast<uint64_t>(TransportErrorCode::CryptoError) + alert,
                                   frame_type::kCrypto, false, e.Text()});
}

expected<void, TransportError> Connection::DrainTls(Time now) {
  // Takes what the last TLS step produced and acts on it in order. It has to run after StartClient
  // and after each handled message, or new keys and outgoing handshake bytes would stay in the TLS
  // object.
  auto events = server_ ? tls_server_->TakeEvents() : tls_client_->TakeEvents();
  for (auto& e : events) {
    switch (e.kind) {
      case tlsengine::HandshakeEvent::Send:
        spaces_[Idx(SpaceOfLevel(e.level))]->crypto_send.Append(e.data);
        break;
      case tlsengine::HandshakeEvent::ReadSecret:
      case tlsengine::HandshakeEvent::WriteSecret: {
        bool write = e.kind == tlsengine::HandshakeEvent::WriteSecret;
        if (!e.suite) break;
        // 0-RTT keys are derived under the version of the client's first packets even if the
        // connection has switched since; other levels use the current one.
        auto keys = DeriveKeys(static_cast<CipherSuite>(e.suite->id),
                               e.level == tlsengine::Level::Early ? EarlyVersion() : version_, e.data);
        if (e.level == tlsengine::Level::Early) {
          (write ? early_write_ : early_read_) = std::move(keys);
          // Early write keys appear on a client that resumes a session. The remembered limits let
          // it open streams before the server has sent its own.
          if (write) ApplyRememberedParameters();
          if (!write && server_) Emit(ConnectionEvent::EarlyDataAccepted);
        } else if (e.level == tlsengine::Level::Handshake) {
          auto& sp = *spaces_[1];
          (write ? sp.write : sp.read) = std::move(keys);
          // Recovery hears of the handshake keys once both directions exist, not at the first of
          // the two events.
          if (sp.read && sp.write) recovery_.SetHasHandshakeKeys(now);
        } else if (e.level == tlsengine::Level::Application && !key_phases_) {
          (write ? app_write_ : app_read_) = std::move(keys);
          // The two 1-RTT secrets arrive as separate events, and KeyPhases needs both. Until then
          // incoming 1-RTT packets are dropped, since ReceivePacket has no keys to try.
          if (app_read_ && app_write_) {
            key_phases_ = std::make_unique<KeyPhases>(std::move(*app_read_), std::move(*app_write_),
                                                      cfg_.key_update_after);
            app_read_.reset();
            app_write_.reset();
          }
        }
        break;
      }
      case tlsengine::HandshakeEvent::Complete:
        if (!server_) {
          // A client reads the server's parameters only now, when the handshake has authenticated
          // them. A server has already done this inside its transport_parameters callback.
          auto p = DecodeTransportParameters(tls_client_->PeerTransportParameters(), true);
          if (!p) return unexpected(p.error());
          if (auto ids = CheckServerConnectionIDs(*p, dcid_, odcid_, retry_scid_); !ids) return ids;
          if (auto v = CheckServerVersionInformation(p->version_information, version_, cfg_.versions,
                                                     reacted_to_vn_);
              !v)
            return v;
          if (early_write_) {
            early_write_.reset();
            // This must come before ApplyPeerParameters: the rejection resets the connection's
            // send credit to zero and the stream numbers to the start, and the real limits are
            // then set on top.
            if (!tls_client_->State().early_data_accepted) OnEarlyDataRejected(now);
          }
          if (auto a = ApplyPeerParameters(*p); !a) return a;
          if (peer_ids_ && p->stateless_reset_token)
            peer_ids_->SetInitialResetToken(*p->stateless_reset_token);
        }
        // Comes after the parameters are in place, because issuing connection IDs needs the peer's
        // limit for them.
        OnHandshakeComplete(now);
        break;
      default:
        break;
    }
  }
  return {};
}

bool Connection::EarlyAcceptable(const tlsengine::EarlyDataOffer& o, ReplayFilter* replay) {
  auto old = DecodeTransportParameters(o.ticket_data, true);
  auto cur = DecodeTransportParameters(OurTransportParameters(), true);
  // Without a filter, or if either set of parameters fails to decode, early data is refused.
  if (!old || !cur || !replay) return false;
  // Early data used the limits of the ticket: ours must not have shrunk.
  bool kept =
      cur->initial_max_data >= old->initial_max_data &&
      cur->initial_max_stream_data_bidi_local >= old->initial_max_stream_data_bidi_local &&
      cur->initial_max_stream_data_bidi_remote >= old->initial_max_stream_data_bidi_remote &&
      cur->initial_max_stream_data_uni >= old->initial_max_stream_data_uni &&
      cur->initial_max_streams_bidi >= old->initial_max_streams_bidi &&
      cur->initial_max_streams_uni >= old->initial_max_streams_uni &&
      cur->active_connection_id_limit >= old->active_connection_id_limit &&
      (!old->max_datagram_frame_size ||
       (cur->max_datagram_frame_size && *cur->max_datagram_frame_size >= *old->max_datagram_frame_size));
  // A replayed ClientHello gets 1-RTT only.
  return kept && replay->FirstUse(o.binder, now_);
}

void Connection::ApplyRememberedParameters() {
  const auto& session = tls_client_->OfferedSession();
  if (!session) return;
  auto p = DecodeTransportParameters(session->quic_transport_parameters, true);
  if (!p) {
    // Without readable limits nothing may be sent early, so the keys go and CanSendEarly has none
    // to work with.
    early_write_.reset();
    return;
  }
  // Only the limits carry over. The idle timeout, ACK delay, connection IDs and reset token of the
  // old connection stay at their defaults until the server's new parameters arrive.
  TransportParameters r;
  r.initial_max_data = p->initial_max_data;
  r.initial_max_stream_data_bidi_local = p->initial_max_stream_data_bidi_local;
  r.initial_max_stream_data_bidi_remote = p->initial_max_stream_data_bidi_remote;
  r.initial_max_stream_data_uni = p->initial_max_stream_data_uni;
  r.initial_max_streams_bidi = p->initial_max_streams_bidi;
  r.initial_max_streams_uni = p->initial_max_streams_uni;
  r.active_connection_id_limit = p->active_connection_id_limit;
  r.max_datagram_frame_size = p->max_datagram_frame_size;
  ApplyPeerParameters(r);
}

void Connection::OnEarlyDataRejected(Time now) {
  // Everything sent early is gone: its streams fail, the counts start over
  // under the server's real limits.
  for (auto& [id, s] : streams_) rejected_streams_.insert(id);
  streams_.clear();
  // A stream opened after the rejection gets the first number again, so the server sees no gap.
  next_bidi_ = next_uni_ = 0;
  conn_send_ = SendFlow(0);
  dgram_out_.clear();
  recovery_.DiscardSpace(PacketSpace::Application, now);
  // Drops the frame lists too, so that nothing from the rejected packets is requeued into streams
  // that reuse the same IDs.
  DropRecords(PacketSpace::Application);
  Emit(ConnectionEvent::EarlyDataRejected);
}

void Connection::OnHandshakeComplete(Time now) {
  handshake_complete_ = true;
  // From here on 0-RTT packets are refused, even ones that were merely delayed on the way.
  early_read_.reset();
  Emit(ConnectionEvent::HandshakeComplete);
  if (peer_max_bidi_ || peer_max_uni_) Emit(ConnectionEvent::StreamsAvailable);
  IssueConnectionIDs();
  if (server_) {
    handshake_done_pending_ = true;
    new_token_pending_ = !new_token_.empty();
    // For a server, completion confirms the handshake as well. A client waits for HANDSHAKE_DONE,
    // which the flag above makes the server send.
    ConfirmHandshake(now);
  }
}

void Connection::ConfirmHandshake(Time now) {
  // HANDSHAKE_DONE may arrive more than once when it is resent; a second run would restart path
  // MTU discovery.
  if (handshake_confirmed_) return;
  handshake_confirmed_ = true;
  recovery_.SetHandshakeConfirmed(now);
  if (!server_) recovery_.SetPeerCompletedAddressValidation(now);
  // Both sides hold 1-RTT keys now. Handshake data still unacknowledged is given up along with its
  // keys.
  DiscardSpace(PacketSpace::Handshake, now);
  // The path is validated both ways now: look for a larger datagram size.
  size_t ceiling = 1452;
  if (peer_params_)
    ceiling = static_cast<size_t>(std::min<uint64_t>(ceiling, peer_params_->max_udp_payload_size));
  // Probing is pointless when the peer accepts no more than we already send: with a path size of
  // 1200 and a peer limit of 1200, pmtu_ stays empty.
  if (!cfg_.disable_path_mtu_discovery && ceiling > path_mtu_) pmtu_.emplace(path_mtu_, ceiling);
}

void Connection::DiscardSpace(PacketSpace space, Time now) {
  auto& sp = *spaces_[Idx(space)];
  // Several paths lead here, such as each Handshake packet a server receives, so a repeated call
  // must do nothing.
  if (sp.discarded) return;
  sp.discarded = true;
  sp.read.reset();
  sp.write.reset();
  // A probe still owed to this space would make HasDataToSend and Produce look for keys that no
  // longer exist.
  probes_[Idx(space)] = 0;
  recovery_.DiscardSpace(space, now);
  DropRecords(space);
}

const tlsengine::ConnectionState& Connection::TlsState() const {
  return server_ ? tls_server_->State() : tls_client_->State();
}

Result<std::vector<uint8_t>> Connection::ExportKeyingMaterial(std::string_view label, ConstBytes context,
                                                              size_t length) const {
  return server_ ? tls_server_->ExportKeyingMaterial(label, context, length)
                 : tls_client_->ExportKeyingMaterial(label, context, length);
}

std::vector<ConnectionID> Connection::LocalIDs() const { return local_ids_->All(); }

// --- connection IDs and paths --------------------------------------------------

void Connection::IssueConnectionIDs() {
  // The peer's active_connection_id_limit bounds how many IDs it will hold, so nothing is issued
  // before its parameters are known.
  if (!local_ids_ || !peer_params_) return;
  for (auto& f : local_ids_->Replenish(peer_params_->active_connection_id_limit, rng_)) {
    // A server also lists the change for its owner in id_changes_; a retired ID is reported the
    // same way in OnFrame.
    if (server_) id_changes_.added.push_back(f.cid);
    new_ids_pending_.push_back(f);
  }
}

uint64_t Connection::SendAllowance() const {
  uint64_t a = UINT64_MAX;
  if (server_ && !amplification_.Validated()) a = amplification_.Allowance();
  // Two limits may hold at once, one for the connection's first address and one for a new path,
  // and the smaller counts. With 600 bytes left on the first and 300 on the second, 300 may go
  // out.
  if (server_ && !path_validated_) a = std::min(a, path_limit_.Allowance());
  return a;
}

void Connection::UpdateAmplificationLimited(Time now) {
  // Recovery is told whether anything can leave at all. This has to be called after the allowance
  // changes, both when bytes arrive and when they are sent.
  if (server_) recovery_.SetAmplificationLimited(SendAllowance() == 0, now);
}

void Connection::ResetPathState() {
  // What the old path carried says nothing of the new one.
  path_mtu_ = static_cast<size_t>(std::max<ByteCount>(cfg_.initial_packet_size, 1200));
  // Discovery restarts from the base size only if it was running, so a configuration that disabled
  // it stays that way.
  if (pmtu_) {
    size_t ceiling = 1452;
    if (peer_params_)
      ceiling = static_cast<size_t>(std::min<uint64_t>(ceiling, peer_params_->max_udp_payload_size));
    if (ceiling > path_mtu_)
      pmtu_.emplace(path_mtu_, ceiling);
    else
      pmtu_.reset();
  }
}

void Connection::StartPathValidation(Time now) {
  // The peer must echo these random bytes, so an answer shows that it received the challenge.
  // Earlier challenges stay in the list, as their answers may merely be late.
  std::array<uint8_t, 8> d{};
  rng_.Fill(d);
  challenges_.push_back(d);
  while (challenges_.size() > kMaxChallenges) challenges_.pop_front();
  challenge_pending_ = true;
  // The first challenge sets the deadline and a resent one leaves it alone. Otherwise repeated
  // loss would keep pushing the end of the validation away.
  if (!path_deadline_) path_deadline_ = now + 3 * std::max(recovery_.PtoPeriod(true), kInitialPto);
}

void Connection::OnPeerMigrated(ConstBytes from, Time now) {
  ++stats_.peer_moves;
  // A peer that returns to the address validated last needs no new challenge, and the pending one
  // for the abandoned address is cancelled.
  if (!validated_addr_.empty() && SameBytes(from, validated_addr_)) {
    // Back on the address validated last.
    peer_addr_ = std::exchange(validated_addr_, {});
    path_validated_ = true;
    challenges_.clear();
    challenge_pending_ = false;
    path_deadline_ = 0;
  } else {
    // Has to be worked out before peer_addr_ is overwritten below.
    const bool port_only = OnlyPortDiffers(from, peer_addr_);
    // A forged or short-lived move falls back to the last validated one.
    if (path_validated_) validated_addr_ = peer_addr_;
    peer_addr_.assign(from.begin(), from.end());
    path_validated_ = false;
    path_limit_ = AmplificationLimit{};
    // The new address starts with a budget of its own, credited with the datagram that caused the
    // move: 100 bytes received allow 300 to be sent.
    path_limit_.OnReceived(receiving_bytes_);
    // A NAT that changed only the port leaves the path as it was.
    if (!port_only) {
      // A different IP means a different path, so what was learned about congestion and datagram
      // size on the old one is dropped.
      recovery_.ResetForNewPath();
      ResetPathState();
    }
    // Our packets to the new address go to a fresh ID of the client's, so
    // the two paths cannot be linked by it.
    if (peer_ids_ && peer_ids_->SwitchToUnused()) dcid_ = peer_ids_->Current();
    // An answer to a challenge meant for another address must not validate this one, so the old
    // data goes before a new challenge is made.
    challenges_.clear();
    path_deadline_ = 0;
    StartPathValidation(now);
  }
  // The new path's small budget may already block sending, or the return to a validated address
  // may lift a block.
  UpdateAmplificationLimited(now);
  Emit(ConnectionEvent::PeerAddressChanged);
}

expected<void, std::string> Connection::Migrate(Time now) {
  if (server_) return unexpected(std::string("only a client migrates"));
  if (state_ != State::Open) return unexpected(std::string("connection closed"));
  if (!handshake_confirmed_) return unexpected(std::string("the handshake is not confirmed yet"));
  if (peer_params_ && peer_params_->disable_active_migration)
    return unexpected(std::string("the server does not allow migration"));
  // This comes last of the checks because it changes state: once it succeeds the unused ID is
  // taken, and the remaining steps cannot fail.
  if (!peer_ids_ || !peer_ids_->SwitchToUnused())
    return unexpected(std::string("no unused connection ID from the server"));
  dcid_ = peer_ids_->Current();
  recovery_.ResetForNewPath();
  ResetPathState();
  // For a client this does not limit how much it sends; it holds back path MTU probes until the
  // server has answered on the new path.
  path_validated_ = false;
  challenges_.clear();
  path_deadline_ = 0;
  StartPathValidation(now);
  // A PING with the challenge makes the packet non-probing: the server
  // moves to the new address at once.
  ping_pending_ = true;
  return {};
}

bool Connection::BuildOffPathResponse(PendingPacket& out, size_t& limit) {
  // Looks for a queued answer whose challenge came from an address other than the one in use now.
  // An empty address means the current path, and AppendAppFrames handles those.
  auto it = std::find_if(path_responses_.begin(), path_responses_.end(), [&](const PathResponse& r) {
    return !r.to.empty() && !SameBytes(r.to, peer_addr_);
  });
  if (it == path_responses_.end()) return false;
  PathResponse r = std::move(*it);
  path_responses_.erase(it);
  auto& sp = *spaces_[Idx(PacketSpace::Application)];
  out = PendingPacket{};
  out.space = PacketSpace::Application;
  AppendFrame(out.payload, PathResponseFrame{r.data});
  // Recorded as Other, so a lost answer is not repeated; the peer sends a fresh challenge if it
  // still wants one.
  out.frames.push_back({SentFrame::Other});
  out.ack_eliciting = true;
  out.path_frame = true;
  out.pn = sp.next_pn;
  out.pn_len = PacketNumberLen(out.pn, sp.largest_acked);
  while (out.pn_len + out.payload.size() < 4) out.payload.push_back(0);
  // Replies to an unproven address stay within three times the challenge's datagram. A 100-byte
  // challenge caps the padding at 300 bytes, while one of 1200 allows the full path size.
  limit = static_cast<size_t>(std::min<uint64_t>(r.allowance, MaxPacketSize()));
  // dest_ overrides the destination for this one datagram. Produce sets it back to peer_addr_ at
  // its next call.
  dest_ = std::move(r.to);
  return true;
}

ConnectionStats Connection::Stats() const {
  ConnectionStats s = stats_;
  s.packets_sent = recovery_.PacketsSent();
  s.packets_lost = recovery_.PacketsLost();
  s.smoothed_rtt = recovery_.Rtt().SmoothedRTT();
  s.latest_rtt = recovery_.Rtt().LatestRTT();
  s.min_rtt = recovery_.Rtt().MinRTT();
  s.max_datagram_size = static_cast<ByteCount>(MaxPacketSize());
  s.retried = retried_;
  return s;
}

size_t Connection::MaxPacketSize() const { return path_mtu_; }

bool Connection::BuildMtuProbe(Time now, PendingPacket& out) {
  // Probes wait for the confirmed handshake and need 1-RTT keys, as they use a short header.
  if (!pmtu_ || !handshake_confirmed_ || !key_phases_) return false;
  auto size = pmtu_->NextProbe(now);
  if (!size) return false;
  auto& sp = *spaces_[Idx(PacketSpace::Application)];
  out.space = PacketSpace::Application;
  out.pn = sp.next_pn;
  out.pn_len = PacketNumberLen(out.pn, sp.largest_acked);
  // A PING padded so that the sealed packet is exactly the probe's size.
  const size_t overhead = 1 + dcid_.size() + out.pn_len + kAeadTag;
  // For a probe of 1400 bytes with an 8-byte ID, a 2-byte packet number and a 16-byte tag, the
  // overhead is 27 and the payload 1373: one PING byte, the rest zero bytes, which are PADDING.
  out.payload.assign(*size - overhead, 0);
  out.payload[0] = 0x01;
  // The record keeps the probe's size in its length field, and acknowledgement or loss hands that
  // size back to pmtu_.
  out.frames.push_back({SentFrame::MtuProbe, 0, 0, *size});
  out.ack_eliciting = true;
  out.mtu_probe = true;
  return true;
}

// --- receiving ---------------------------------------------------------------

void Connection::Receive(MutableBytes datagram, Time now, ConstBytes from) {
  // Kept for code further down that gets no time argument, such as the frame callbacks and the
  // replay check.
  now_ = now;
  // A closing connection goes on, because it may have to repeat its CONNECTION_CLOSE; a draining
  // one stays silent.
  if (state_ == State::Terminated || state_ == State::Draining) return;
  bool other_path = false;
  if (server_ && !from.empty()) {
    if (peer_addr_.empty())
      peer_addr_.assign(from.begin(), from.end());
    else
      other_path = !SameBytes(from, peer_addr_);
  }
  // A client moves only once the handshake is confirmed.
  if (other_path && !handshake_confirmed_) return;
  receiving_from_.clear();
  if (other_path) receiving_from_.assign(from.begin(), from.end());
  receiving_bytes_ = datagram.size();
  // Bytes from another address must not raise the budget of the current one. They count for that
  // address alone, through path_limit_ after a move or the allowance of a queued path response.
  if (server_ && !other_path) {
    amplification_.OnReceived(datagram.size());
    if (!path_validated_) path_limit_.OnReceived(datagram.size());
  }
  // Compared before the packets are opened, since opening works on the datagram's own bytes. The
  // result is used further down only if nothing in the datagram could be opened.
  bool maybe_reset = peer_ids_ && peer_ids_->MatchesResetToken(datagram);
  uint64_t before = stats_.packets_received;
  auto& packets = split_;
  SplitDatagram(datagram, scid_.size(), packets);
  if (server_ && ServerDropsSmallInitial(packets, datagram.size())) return;
  for (auto& p : packets) {
    if (state_ == State::Closing) {
      // Answer with the close again now and then (every 2^k-th packet).
      ++close_received_count_;
      // A number ANDed with its predecessor is zero for powers of two: 8 & 7 is 0, 6 & 5 is 4. The
      // packets numbered 1, 2, 4 and 8 bring an answer, so two closing peers cannot keep each
      // other busy.
      if ((close_received_count_ & (close_received_count_ - 1)) == 0) close_pending_ = true;
      return;
    }
    // An earlier packet of the same datagram may have ended the connection; the rest is then
    // ignored.
    if (state_ != State::Open) return;
    ReceivePacket(p.header, p.bytes, now);
  }
  if (server_ && !path_validated_ && state_ == State::Open) UpdateAmplificationLimited(now);
  if (maybe_reset && stats_.packets_received == before && state_ == State::Open) {
    // An unreadable datagram that ends in the peer's reset token means the peer has lost this
    // connection. No close is sent, as nobody could decrypt it.
    close_ = CloseReason{CloseReason::StatelessReset};
    Emit(ConnectionEvent::Closed);
    Terminate();
  }
}

void Connection::ReceivePacket(const Header& h, MutableBytes packet, Time now) {
  if (h.type == PacketType::VersionNegotiation) return OnVersionNegotiationPacket(h, now);
  if (h.type == PacketType::Retry) return OnRetry(h, packet, now);
  bool zero_rtt = h.type == PacketType::ZeroRTT;
  // 0-RTT travels from client to server only, and is accepted between the early keys and the end
  // of the handshake.
  if (zero_rtt && (!server_ || !early_read_ || handshake_complete_)) return;
  bool is_long = h.type != PacketType::OneRTT;
  if (is_long && h.version != version_) {
    if (!server_ && h.type == PacketType::Initial) return SwitchOnServerInitial(h, packet, now);
    // 0-RTT stays in the version of the client's first packets, and so may
    // the client's Initials until our first flight in the new one is in.
    const bool early_ok = zero_rtt && h.version == EarlyVersion();
    const bool initial_ok =
        server_ && h.type == PacketType::Initial && original_initial_read_ && h.version == original_version_;
    if (!early_ok && !initial_ok) return;
  }
  // A long header must name our ID. A server also takes the client's first destination ID, which
  // the client keeps using until it has seen our answer.
  if (is_long && !(h.dcid == scid_ || (server_ && h.dcid == initial_dcid_))) return;
  // Only 1-RTT packets come from another address.
  if (!receiving_from_.empty() && h.type != PacketType::OneRTT) return;
  PacketSpace space = h.type == PacketType::Initial     ? PacketSpace::Initial
                      : h.type == PacketType::Handshake ? PacketSpace::Handshake
                                                        : PacketSpace::Application;
  auto& sp = *spaces_[Idx(space)];
  const HeaderProtector* hp = nullptr;
  if (zero_rtt) {
    hp = early_read_->hp.get();
  } else if (space == PacketSpace::Application) {
    // 1-RTT packets that overtake the end of the handshake are dropped, not stored; the peer's
    // loss recovery sends their contents again.
    if (!key_phases_) return;
    // A key update leaves the header protection key unchanged, so the current slot serves here
    // even for packets of another phase. The phase bit can be read only after this step.
    hp = key_phases_->Keys(KeyPhases::Slot::Current)->hp.get();
  } else if (server_ && space == PacketSpace::Initial && original_version_ &&
             h.version == original_version_) {
    if (!original_initial_read_ || sp.discarded) return;
    hp = original_initial_read_->hp.get();
  } else {
    if (!sp.read) return;
    hp = sp.read->hp.get();
  }
  // The header carries a shortened packet number, and the largest one seen so far is what the full
  // number is rebuilt from.
  auto uh = RemoveHeaderProtection(*hp, packet, h.pn_offset, sp.acks.Largest());
  if (!uh) {
    ++stats_.undecryptable;
    return;
  }
  const PacketKeys* keys = nullptr;
  KeyPhases::Slot slot = KeyPhases::Slot::Current;
  if (zero_rtt) {
    keys = &*early_read_;
  } else if (space == PacketSpace::Application) {
    // The key phase bit together with the packet number tells whether the packet belongs to the
    // current keys or to another generation.
    slot = key_phases_->SlotFor(uh->key_phase, uh->pn);
    keys = key_phases_->Keys(slot);
  } else if (server_ && space == PacketSpace::Initial && original_version_ &&
             h.version == original_version_) {
    keys = &*original_initial_read_;
  } else {
    keys = &*sp.read;
  }
  if (!keys) {
    ++stats_.undecryptable;
    return;
  }
  auto payload = OpenPayload(*keys, packet.first(h.packet_len), *uh);
  if (!payload) {
    if (payload.error() == OpenError::ReservedBits) {
      CloseWithError(MakeError(TransportErrorCode::ProtocolViolation, "reserved bits set"), now);
      return;
    }
    ++stats_.undecryptable;
    if (space == PacketSpace::Application && !zero_rtt) {
      // Failed openings are reported to key_phases_, whose error, if it returns one, ends the
      // connection.
      if (auto f = key_phases_->OnOpenFailed(); !f) CloseWithError(f.error(), now);
    }
    return;
  }
  if (space == PacketSpace::Application && !zero_rtt) {
    // Tells key_phases_ which generation opened the packet, since the first one in a new phase is
    // a key update by the peer. It follows successful decryption, so a corrupted phase bit changes
    // nothing.
    if (auto o = key_phases_->OnPacketOpened(slot, uh->pn, now, recovery_.PtoPeriod(true)); !o) {
      CloseWithError(o.error(), now);
      return;
    }
  }
  // A duplicate is dropped after decryption, which alone proves its number, and before its frames
  // can act a second time.
  if (sp.acks.IsDuplicate(uh->pn)) return;
  ++stats_.packets_received;
  // Taken before the packet is recorded below, as the migration test asks whether this packet is
  // newer than what came before it.
  const int64_t largest_before = sp.acks.Largest();
  if (!server_ && is_long && !got_server_packet_) {
    // The server's first packet names the ID we send to from now on.
    got_server_packet_ = true;
    dcid_ = h.scid;
    peer_ids_ = std::make_unique<PeerConnectionIDs>(dcid_, std::nullopt, kOurActiveIdLimit);
  }
  if (server_ && space == PacketSpace::Handshake) {
    // A Handshake packet proves the client's address.
    amplification_.SetValidated();
    recovery_.SetAmplificationLimited(false, now);
    // A client that sends Handshake packets has what it needs from our Initial packets, so that
    // space can close.
    DiscardSpace(PacketSpace::Initial, now);
  }
  bool ack_eliciting = false;
  // RETIRE_CONNECTION_ID must not name the ID its own packet was sent to, so OnFrame needs to know
  // which one that was.
  packet_dcid_ = h.dcid;
  non_probing_ = false;
  if (auto r = ProcessFrames(space, h.type, *payload, ack_eliciting, now); !r) {
    CloseWithError(r.error(), now);
    return;
  }
  // Recorded only after its frames were processed without error, so a packet that closes the
  // connection is not acknowledged. The frames may also have closed this very space, and it then
  // needs no more ACKs.
  if (!sp.discarded) sp.acks.OnPacketReceived(uh->pn, ack_eliciting, now);
  // The client moved (or its NAT did): its newest non-probing packet came
  // from another address.
  if (state_ == State::Open && !receiving_from_.empty() && non_probing_ &&
      static_cast<int64_t>(uh->pn) > largest_before)
    OnPeerMigrated(receiving_from_, now);
  last_activity_ = now;
  // Lets the next ack-eliciting packet we send restart the idle timer once.
  sent_since_receive_ = false;
}

void Connection::SwitchOnServerInitial(const Header& h, MutableBytes packet, Time now) {
  // The server switched compatibly: its first Initial comes in another of
  // our versions (1 <-> 2). Taken only before any other server packet, and
  // kept only if the packet opens under that version's keys.
  if (got_server_packet_ || original_version_ || reacted_to_vn_ || !IsSupportedVersion(h.version) ||
      std::find(cfg_.versions.begin(), cfg_.versions.end(), h.version) == cfg_.versions.end())
    return;
  // The keys of the old version are set aside, since the attempt below may fail and must then
  // leave the connection as it was.
  auto read = std::move(spaces_[0]->read), write = std::move(spaces_[0]->write);
  const uint32_t before = version_;
  const uint64_t received = stats_.packets_received;
  SwitchVersion(h.version);
  // version_ now equals the header's version, so the nested call passes the version check and does
  // not come back here.
  ReceivePacket(h, packet, now);
  // The received count rises only for a packet that opened and was not a duplicate. If it did not
  // move, the old version and keys are restored.
  if (stats_.packets_received == received && state_ == State::Open) {
    version_ = before;
    original_version_ = 0;
    spaces_[0]->read = std::move(read);
    spaces_[0]->write = std::move(write);
  }
}

void Connection::OnRetry(const Header& h, ConstBytes packet, Time now) {
  // One Retry, before anything else from the server, with a valid tag.
  if (server_ || retried_ || got_server_packet_ || h.token.empty() || h.version != version_) return;
  // A Retry has to name a new ID, and its integrity tag is computed over the client's original ID,
  // which shows that the sender saw our first Initial.
  if (h.scid == dcid_ || !VerifyRetry(h, packet, odcid_)) return;
  retried_ = true;
  retry_scid_ = h.scid;
  token_.assign(h.token.begin(), h.token.end());
  // The server expects the next Initial at the ID it chose, and the Initial keys must be derived
  // again from that ID.
  dcid_ = initial_dcid_ = h.scid;
  InitSpaces();
  // What went out in Initial packets goes again under the new keys.
  recovery_.DiscardSpace(PacketSpace::Initial, now);
  // Packets sent before the Retry are settled here; their CRYPTO data is then queued again as a
  // whole.
  DropRecords(PacketSpace::Initial);
  spaces_[0]->crypto_send.RequeueUnacked();
}

void Connection::OnVersionNegotiationPacket(const Header& h, Time now) {
  if (server_ || reacted_to_vn_) return;
  auto o = OnVersionNegotiation(h, scid_, dcid_, version_, cfg_.versions, got_server_packet_ || retried_);
  if (o.action == VnAction::Ignore) return;
  // No version in common: the connection ends here without a close, as the peer would not
  // understand one.
  if (o.action == VnAction::Fail) {
    close_ = CloseReason{CloseReason::VersionNegotiationFailed};
    Emit(ConnectionEvent::Closed);
    Terminate();
    return;
  }
  // A new attempt in the common version: fresh IDs, keys and handshake;
  // packet numbers go on.
  reacted_to_vn_ = true;
  version_ = o.version;
  recovery_.DiscardSpace(PacketSpace::Initial, now);
  records_.clear();
  // Tokens handed out earlier now lie below the base, so a late lookup finds nothing rather than a
  // record of the new attempt.
  records_base_ = next_record_;
  uint64_t next_pn = spaces_[0]->next_pn;
  spaces_[0] = std::make_unique<SpaceState>(0);
  spaces_[0]->next_pn = next_pn;
  StartClient(now);
}

expected<void, TransportError> Connection::ProcessFrames(PacketSpace space, PacketType type,
                                                         ConstBytes payload, bool& ack_eliciting, Time now) {
  if (payload.empty())
    return unexpected(MakeError(TransportErrorCode::ProtocolViolation, "packet without frames"));
  Reader r(payload);
  // StreamFor copies this into the streams it opens, and that is what StreamOpenedEarly reports.
  receiving_early_ = type == PacketType::ZeroRTT;
  while (!r.Empty()) {
    auto f = DecodeFrame(r, type, !server_);
    if (!f) return unexpected(f.error());
    if (IsAckEliciting(*f)) ack_eliciting = true;
    if (!IsProbingFrame(*f)) non_probing_ = true;
    if (auto e = OnFrame(space, *f, now); !e) return e;
    // A frame such as CONNECTION_CLOSE can end the connection; whatever follows it in the packet
    // is skipped.
    if (state_ != State::Open) return {};
  }
  return {};
}

expected<void, TransportError> Connection::OnFrame(PacketSpace space, const Frame& frame, Time now) {
  if (const auto* ack = std::get_if<AckFrame>(&frame)) return OnAck(space, *ack, now);
  if (const auto* c = std::get_if<CryptoFrame>(&frame)) return OnCrypto(space, *c, now);
  if (const auto* s = std::get_if<StreamFrame>(&frame)) return OnStreamFrame(*s);
  if (const auto* rs = std::get_if<ResetStreamFrame>(&frame)) {
    auto st = StreamFor(rs->stream_id, true, frame_type::kResetStream);
    if (!st) return unexpected(st.error());
    Stream* s = *st;
    if (!s) return {};
    // The reset's final size is checked against earlier data first. Bytes that will not arrive any
    // more are then counted in the flow control below, so that both sides agree on how much was
    // used.
    if (auto f = s->final.OnReset(rs->final_size, frame_type::kResetStream); !f) return f;
    auto n = s->recv_flow.OnHighestOffset(rs->final_size);
    if (!n) return unexpected(n.error());
    if (auto c = conn_recv_.OnReceived(*n); !c) return c;
    // A reset after the application has read the FIN changes nothing: it already has the whole
    // stream.
    if (!s->peer_reset && !s->fin_read) {
      s->peer_reset = rs->error_code;
      Emit(ConnectionEvent::StreamReadable, s->id);
    }
    return {};
  }
  if (const auto* ss = std::get_if<StopSendingFrame>(&frame)) {
    auto st = StreamFor(ss->stream_id, false, frame_type::kStopSending);
    if (!st) return unexpected(st.error());
    Stream* s = *st;
    // Nothing left to stop: the stream is gone, already reset, or delivered in full.
    if (!s || s->reset_code || s->fin_acked) return {};
    // Answered with RESET_STREAM carrying the peer's code.
    s->reset_code = ss->error_code;
    s->reset_pending = true;
    Emit(ConnectionEvent::StreamStopped, s->id, ss->error_code);
    return {};
  }
  if (const auto* md = std::get_if<MaxDataFrame>(&frame)) {
    conn_send_.OnMaxData(md->maximum);
    return {};
  }
  if (const auto* msd = std::get_if<MaxStreamDataFrame>(&frame)) {
    auto st = StreamFor(msd->stream_id, false, frame_type::kMaxStreamData);
    if (!st) return unexpected(st.error());
    if (*st) (*st)->send_flow.OnMaxData(msd->maximum);
    return {};
  }
  if (const auto* ms = std::get_if<MaxStreamsFrame>(&frame)) {
    uint64_t& limit = ms->bidi ? peer_max_bidi_ : peer_max_uni_;
    // Limits only grow. A smaller or equal value comes from a reordered or repeated frame and is
    // ignored.
    if (ms->maximum > limit) {
      limit = ms->maximum;
      Emit(ConnectionEvent::StreamsAvailable);
    }
    return {};
  }
  if (const auto* sdb = std::get_if<StreamDataBlockedFrame>(&frame)) {
    // The frame asks for nothing, but the lookup still checks the ID and opens the stream if it is
    // new.
    auto st = StreamFor(sdb->stream_id, true, frame_type::kStreamDataBlocked);
    if (!st) return unexpected(st.error());
    return {};
  }
  if (const auto* nc = std::get_if<NewConnectionIDFrame>(&frame)) {
    if (!peer_ids_) return {};
    if (auto r = peer_ids_->OnNewConnectionID(*nc); !r) return r;
    // retire_prior_to may have retired the one in use.
    dcid_ = peer_ids_->Current();
    return {};
  }
  if (const auto* rc = std::get_if<RetireConnectionIDFrame>(&frame)) {
    ConnectionID gone;
    if (auto r = local_ids_->OnRetire(rc->sequence, packet_dcid_, &gone); !r) return r;
    if (!gone.empty()) {
      if (server_) id_changes_.retired.push_back(gone);
      // The retired ID left a free place under the peer's limit, so a replacement is queued.
      IssueConnectionIDs();
    }
    return {};
  }
  if (const auto* pc = std::get_if<PathChallengeFrame>(&frame)) {
    // Answered on the path it came from (once, bounded).
    if (path_responses_.size() >= kMaxPathResponses) path_responses_.pop_front();
    // An empty receiving_from_ stands for the path in use. The allowance of three times this
    // datagram matters only for an answer to another address.
    path_responses_.push_back(PathResponse{pc->data, receiving_from_, 3 * uint64_t{receiving_bytes_}});
    return {};
  }
  if (const auto* pr = std::get_if<PathResponseFrame>(&frame)) {
    // A response on any path validates the path its challenge went on.
    if (std::find(challenges_.begin(), challenges_.end(), pr->data) == challenges_.end()) return {};
    path_validated_ = true;
    // The new address is proven, so there is no need to keep the old one as a fallback.
    validated_addr_.clear();
    challenges_.clear();
    challenge_pending_ = false;
    path_deadline_ = 0;
    UpdateAmplificationLimited(now);
    return {};
  }
  if (const auto* cc = std::get_if<ConnectionCloseFrame>(&frame)) {
    OnPeerClose(*cc, now);
    return {};
  }
  if (std::holds_alternative<HandshakeDoneFrame>(frame)) {
    if (!server_) ConfirmHandshake(now);
    return {};
  }
  // Only servers send NEW_TOKEN (the frame decoder refused it from a client).
  if (const auto* nt = std::get_if<NewTokenFrame>(&frame)) {
    if (cfg_.token_store && !client_tls_.server_name.empty())
      cfg_.token_store->Put(client_tls_.server_name,
                            std::vector<uint8_t>(nt->token.begin(), nt->token.end()));
    return {};
  }
  if (const auto* d = std::get_if<DatagramFrame>(&frame)) {
    // The whole frame counts against what we announced: type, length (when
    // present) and payload.
    const size_t frame_size = 1 + (d->with_length ? VarintLen(d->data.size()) : 0) + d->data.size();
    if (!cfg_.enable_datagrams || frame_size > OurMaxDatagramFrame())
      return unexpected(MakeError(TransportErrorCode::ProtocolViolation, "unexpected DATAGRAM frame",
                                  frame_type::kDatagram));
    // When the application reads too slowly the oldest datagram gives way, as datagrams are
    // unreliable by design.
    if (dgram_in_.size() >= cfg_.datagram_queue) dgram_in_.pop_front();
    dgram_in_.emplace_back(d->data.begin(), d->data.end());
    Emit(ConnectionEvent::DatagramReceived);
    return {};
  }
  // PADDING, PING, DATA_BLOCKED, STREAMS_BLOCKED: nothing to do.
  return {};
}

expected<void, TransportError> Connection::OnAck(PacketSpace space, const AckFrame& ack, Time now) {
  // Only Application ACKs report a delay worth using; in the other two spaces it stays zero.
  Duration delay = 0;
  if (space == PacketSpace::Application) {
    uint64_t exp = peer_params_ ? peer_params_->ack_delay_exponent : 3;
    // A reported delay of 100 with exponent 3 is 800 microseconds, or 800,000 ns. The caps keep
    // hostile or absurd values in range: 2^40 shifted by 20, the standard's largest exponent, fits
    // 64 bits, and 2^50 microseconds times 1000 still fits a signed 64-bit duration.
    uint64_t us = std::min<uint64_t>(ack.ack_delay, uint64_t{1} << 40) << exp;
    delay = static_cast<Duration>(std::min<uint64_t>(us, uint64_t{1} << 50)) * 1000;
  }
  RecoveryEvent& ev = ack_event_;
  if (auto r = recovery_.OnAckReceived(space, ack, delay, now, ev); !r) return unexpected(r.error());
  auto& sp = *spaces_[Idx(space)];
  // An older ACK may arrive late, so the maximum is kept; packet number lengths depend on it.
  sp.largest_acked = std::max<int64_t>(sp.largest_acked, static_cast<int64_t>(ack.Largest()));
  // An ACK for a Handshake packet shows the client that the server has accepted its address.
  if (!server_ && space == PacketSpace::Handshake) recovery_.SetPeerCompletedAddressValidation(now);
  OnRecoveryEvent(space, ev, now);
  return {};
}

void Connection::OnRecoveryEvent(PacketSpace, const RecoveryEvent& ev, Time now) {
  (void)now;
  // The frames leave their record first: acting on them may drop records.
  bool found = false;
  PacketSpace space = PacketSpace::Initial;
  auto take = [&](uint64_t token) {
    std::vector<SentFrame> frames;
    found = false;
    // Taking the frames out frees the record, so a packet is settled once, and a token whose
    // record was dropped yields nothing.
    if (PacketRecord* rec = FindRecord(token)) {
      found = true;
      space = rec->space;
      frames = std::move(rec->frames);
      ReleaseRecord(*rec);
      TrimRecords();
    }
    return frames;
  };
  auto recycle = [&](std::vector<SentFrame>&& frames) {
    // Emptied lists keep their memory for later packets; at most 64 are held back.
    if (frames.capacity() == 0 || spare_frames_.size() >= 64) return;
    frames.clear();
    spare_frames_.push_back(std::move(frames));
  };
  for (const auto& p : ev.acked) {
    auto frames = take(p.token);
    if (!found) continue;
    if (space == PacketSpace::Application && key_phases_) key_phases_->OnPacketAcked(p.pn);
    for (const auto& f : frames) OnFrameAcked(f);
    recycle(std::move(frames));
  }
  for (const auto& p : ev.lost) {
    auto frames = take(p.token);
    for (const auto& f : frames) OnFrameLost(f);
    recycle(std::move(frames));
  }
  if (ev.probes > 0) {
    // Probe packets may go out even when the congestion window or the pacer says no; BuildPacket
    // counts them down.
    probes_[Idx(ev.probe_space)] = ev.probes;
    auto& sp = *spaces_[Idx(ev.probe_space)];
    // A probe does more good with unacknowledged handshake data than with a bare PING, so that
    // data is queued again before it is known to be lost.
    if (!sp.discarded) sp.crypto_send.RequeueUnacked();
  }
}

void Connection::OnFrameAcked(const SentFrame& f) {
  switch (f.kind) {
    case SentFrame::Stream: {
      auto it = streams_.find(f.id);
      // The stream may have finished or been dropped since the packet left; there is nothing to
      // settle then.
      if (it == streams_.end()) return;
      Stream& s = *it->second;
      s.send.OnAcked(f.offset, f.len);
      if (f.fin && s.send.AllAcked()) s.fin_acked = true;
      if (s.write_blocked && s.send.Buffered() < cfg_.stream_send_buffer) {
        s.write_blocked = false;
        Emit(ConnectionEvent::StreamWritable, s.id);
      }
      MaybeFinishStream(f.id);
      return;
    }
    case SentFrame::Crypto: {
      auto& sp = *spaces_[f.id];
      if (!sp.discarded) sp.crypto_send.OnAcked(f.offset, f.len);
      return;
    }
    case SentFrame::MtuProbe:
      if (!pmtu_) return;
      pmtu_->OnProbeAcked(static_cast<size_t>(f.len), now_);
      // The datagram size rises only when a probe has actually arrived, and the congestion
      // controller's packet size follows it.
      if (pmtu_->Current() > path_mtu_) {
        path_mtu_ = pmtu_->Current();
        recovery_.SetMaxDatagramSize(static_cast<ByteCount>(path_mtu_));
      }
      return;
    case SentFrame::Ack:
      // For an ACK the record stores the space in id and the largest number reported in offset.
      // The peer has seen that report, so the tracker can forget older ranges.
      spaces_[f.id]->acks.OnAckAcknowledged(f.offset);
      return;
    case SentFrame::ResetStream: {
      auto it = streams_.find(f.id);
      if (it == streams_.end()) return;
      it->second->reset_acked = true;
      MaybeFinishStream(f.id);
      return;
    }
    case SentFrame::NewToken:
      // The client has the token; clearing it keeps a late loss report from sending it again.
      new_token_.clear();
      new_token_pending_ = false;
      return;
    case SentFrame::RetireConnectionID:
      if (peer_ids_) peer_ids_->OnRetirementAcked(f.id);
      return;
    default:
      return;
  }
}

void Connection::OnFrameLost(const SentFrame& f) {
  auto stream = [&]() -> Stream* {
    auto it = streams_.find(f.id);
    return it == streams_.end() ? nullptr : it->second.get();
  };
  switch (f.kind) {
    case SentFrame::Stream: {
      Stream* s = stream();
      // After a reset the stream's data is no longer wanted, and RESET_STREAM takes its place.
      if (!s || s->reset_code) return;
      s->send.OnLost(f.offset, f.len);
      // Lets the FIN go out again, with the resent data or in a frame of its own.
      if (f.fin && !s->fin_acked) s->fin_sent = false;
      return;
    }
    case SentFrame::Crypto: {
      auto& sp = *spaces_[f.id];
      if (!sp.discarded) sp.crypto_send.OnLost(f.offset, f.len);
      return;
    }
    case SentFrame::MtuProbe:
      if (pmtu_) pmtu_->OnProbeLost(static_cast<size_t>(f.len), now_);
      return;
    case SentFrame::MaxData:
      // The old frame is not kept. The flag makes AppendAppFrames write a new one with the limit
      // valid at that moment, which may be higher.
      max_data_pending_ = true;
      return;
    case SentFrame::MaxStreamData:
      // Once the final size is known the peer needs no more credit on this stream.
      if (Stream* s = stream(); s && !s->final.Known()) s->max_stream_data_pending = true;
      return;
    case SentFrame::MaxStreams:
      (f.id == 1 ? max_streams_bidi_pending_ : max_streams_uni_pending_) = true;
      return;
    case SentFrame::ResetStream:
      if (Stream* s = stream(); s && !s->reset_acked) s->reset_pending = true;
      return;
    case SentFrame::StopSending:
      if (Stream* s = stream(); s && !s->RecvDone()) s->stop_pending = true;
      return;
    case SentFrame::HandshakeDone:
      handshake_done_pending_ = true;
      return;
    case SentFrame::NewToken:
      new_token_pending_ = !new_token_.empty();
      return;
    case SentFrame::NewConnectionID:
      // An ID that has no announcement left is not sent again.
      if (auto a = local_ids_->Announcement(f.id)) new_ids_pending_.push_back(*a);
      return;
    case SentFrame::RetireConnectionID:
      if (peer_ids_) peer_ids_->OnRetirementLost(f.id);
      return;
    case SentFrame::PathChallenge:
      // A new challenge (the old one still counts when answered late).
      if (path_deadline_ && !path_validated_) StartPathValidation(now_);
      return;
    // PING and DATAGRAM are among the frames not repeated after a loss.
    default:
      return;
  }
}

expected<void, TransportError> Connection::OnCrypto(PacketSpace space, const CryptoFrame& f, Time now) {
  auto& sp = *spaces_[Idx(space)];
  auto ins = sp.crypto_recv.Insert(f.offset, f.data);
  if (ins != ReassemblyBuffer::InsertResult::Ok)
    return unexpected(MakeError(TransportErrorCode::CryptoBufferExceeded, "too much CRYPTO data buffered",
                                frame_type::kCrypto));
  size_t n = sp.crypto_recv.Readable();
  if (n == 0) return {};
  // Newly readable bytes are added to what was left of an incomplete message, because TLS messages
  // need not end where CRYPTO frames do.
  size_t at = sp.crypto_msg.size();
  sp.crypto_msg.resize(at + n);
  sp.crypto_recv.Read(MutableBytes(sp.crypto_msg.data() + at, n));
  size_t pos = 0;
  while (sp.crypto_msg.size() - pos >= 4) {
    // A handshake message starts with a type byte and a 24-bit length. The bytes 01 00 02 00 give
    // a length of 512, so the whole message has 516 bytes.
    size_t len =
        size_t{sp.crypto_msg[pos + 1]} << 16 | size_t{sp.crypto_msg[pos + 2]} << 8 | sp.crypto_msg[pos + 3];
    // Checked as soon as the header is in, so an oversized message is refused before its body is
    // collected.
    if (len + 4 > kCryptoWindow)
      return unexpected(MakeError(TransportErrorCode::CryptoBufferExceeded, "handshake message too large",
                                  frame_type::kCrypto));
    if (sp.crypto_msg.size() - pos < len + 4) break;
    ConstBytes msg(sp.crypto_msg.data() + pos, len + 4);
    pos += len + 4;
    auto r = server_ ? tls_server_->HandleMessage(LevelOf(space), msg)
                     : tls_client_->HandleMessage(LevelOf(space), msg);
    // The ClientHello is in: from now on the server answers (a refused
    // one stays silent).
    if (server_ && space == PacketSpace::Initial && !hello_refused_) awaiting_hello_ = false;
    if (!r) return TlsError(r.error());
    // The next message may need the keys or state this one produced, so events are drained between
    // messages and not after the loop.
    if (auto d = DrainTls(now); !d) return d;
    // Draining can confirm the handshake on a server and so close the Handshake space; what is
    // left in its buffer no longer matters.
    if (sp.discarded) return {};
  }
  sp.crypto_msg.erase(sp.crypto_msg.begin(), sp.crypto_msg.begin() + static_cast<std::ptrdiff_t>(pos));
  return {};
}

expected<Connection::Stream*, TransportError> Connection::StreamFor(uint64_t id, bool carries_data,
                                                                    uint64_t type) {
  if (auto d = CheckStreamDirection(id, server_, carries_data, type); !d) return unexpected(d.error());
  bool uni = IsUnidirectional(id);
  // On a client, client-initiated streams are local; on a server, the others are.
  bool local = IsClientInitiated(id) != server_;
  uint64_t index = StreamIndex(id);
  if (local) {
    // The peer can only refer to our streams that OpenStream has handed out. The index is compared
    // with the next one to be given.
    if (index >= (uni ? next_uni_ : next_bidi_))
      return unexpected(
          MakeError(TransportErrorCode::StreamStateError, "frame for a stream not opened", type));
  } else {
    auto& limit = uni ? incoming_uni_ : incoming_bidi_;
    auto opened = limit.OnStreamUsed(index, type);
    if (!opened) return unexpected(opened.error());
    uint64_t send_limit = 0;
    // The limit names are from the peer's point of view: a stream it opened itself is local to it,
    // so its bidi_local value tells how much we may send there.
    if (peer_params_) send_limit = peer_params_->initial_max_stream_data_bidi_local;
    // Using a stream opens the lower-numbered ones of its type too. With two open and a frame for
    // index 4, three are new, and the loop runs over 2, 3 and 4.
    for (uint64_t i = limit.Opened() - *opened; i < limit.Opened(); ++i) {
      uint64_t sid = StreamIdFor(i, server_, uni);
      auto& s =
          streams_.emplace(sid, std::make_unique<Stream>(sid, !uni, true, send_limit, cfg_)).first->second;
      s->early = receiving_early_;
      Emit(ConnectionEvent::StreamOpened, sid);
    }
  }
  auto it = streams_.find(id);
  // Null means the stream existed and has finished; callers then ignore the late frame instead of
  // treating it as an error.
  return it == streams_.end() ? nullptr : it->second.get();
}

expected<void, TransportError> Connection::OnStreamFrame(const StreamFrame& f) {
  auto st = StreamFor(f.stream_id, true, frame_type::kStream);
  if (!st) return unexpected(st.error());
  Stream* s = *st;
  if (!s) return {};
  uint64_t end = f.offset + f.data.size();
  if (auto r = s->final.OnData(end, f.fin, frame_type::kStream); !r) return r;
  // Flow control counts the highest offset, not the bytes in the frame, so a retransmission costs
  // nothing extra on the stream or the connection.
  auto n = s->recv_flow.OnHighestOffset(end);
  if (!n) return unexpected(n.error());
  if (auto c = conn_recv_.OnReceived(*n); !c) return c;
  // Such data has been counted above but is not stored, because the application will not read it.
  if (s->peer_reset || s->stop_code || s->fin_read) return {};
  if (s->recv.Insert(f.offset, f.data) == ReassemblyBuffer::InsertResult::BeyondWindow)
    return unexpected(MakeError(TransportErrorCode::FlowControlError, "stream data beyond the window",
                                frame_type::kStream));
  // A FIN without new data must wake the reader too. With a final size of 100, 60 bytes read and
  // 40 readable, the end is reached.
  bool fin_reached = s->final.Known() && s->recv.ReadOffset() + s->recv.Readable() == *s->final.Known();
  if (s->recv.Readable() > 0 || fin_reached) Emit(ConnectionEvent::StreamReadable, s->id);
  return {};
}

void Connection::OnPeerClose(const ConnectionCloseFrame& f, Time now) {
  CloseReason r;
  std::string reason(f.reason.begin(), f.reason.end());
  if (f.application) {
    r.kind = CloseReason::Application;
    r.app_code = f.error_code;
    r.reason = std::move(reason);
    r.remote = true;
  } else {
    r.kind = CloseReason::Transport;
    r.transport = TransportError{f.error_code, f.frame_type, true, std::move(reason)};
  }
  close_ = std::move(r);
  // After the peer's close we send nothing more and merely wait out three PTOs, so that its late
  // packets still find a known connection.
  state_ = State::Draining;
  close_until_ = now + 3 * recovery_.PtoPeriod(true);
  Emit(ConnectionEvent::Closed);
}

// Runs frames as if they had come in a packet of the given type, but without keys, a packet number
// or an ACK. An error both closes the connection and is returned.
expected<void, TransportError> Connection::InjectFrames(PacketType type, ConstBytes payload, Time now) {
  if (state_ != State::Open) return {};
  PacketSpace space = type == PacketType::Initial     ? PacketSpace::Initial
                      : type == PacketType::Handshake ? PacketSpace::Handshake
                                                      : PacketSpace::Application;
  bool ack_eliciting = false;
  auto r = ProcessFrames(space, type, payload, ack_eliciting, now);
  if (!r) CloseWithError(r.error(), now);
  return r;
}

// --- streams and datagrams -------------------------------------------------------

expected<uint64_t, std::string> Connection::OpenStream(bool bidi) {
  if (state_ != State::Open) return unexpected(std::string("connection closed"));
  uint64_t& next = bidi ? next_bidi_ : next_uni_;
  // The peer's MAX_STREAMS value is a count, so with a limit of 3 the indexes 0, 1 and 2 may be
  // opened. StreamsAvailable is emitted when the limit rises.
  if (next >= (bidi ? peer_max_bidi_ : peer_max_uni_))
    return unexpected(std::string("too many open streams"));
  // With the standard's numbering a client's third bidirectional stream, index 2, has the ID 8.
  uint64_t id = StreamIdFor(next++, !server_, !bidi);
  // After a 0-RTT rejection the numbers start over: the ID is a new stream.
  rejected_streams_.erase(id);
  // Stays zero while the peer's parameters are unknown. For a bidirectional stream of ours the
  // peer's bidi_remote limit applies, as it sees us as the opener.
  uint64_t limit = 0;
  if (peer_params_)
    limit =
        bidi ? peer_params_->initial_max_stream_data_bidi_remote : peer_params_->initial_max_stream_data_uni;
  streams_.emplace(id, std::make_unique<Stream>(id, true, bidi, limit, cfg_));
  return id;
}

expected<size_t, std::string> Connection::StreamWrite(uint64_t id, ConstBytes data) {
  if (state_ != State::Open) return unexpected(std::string("connection closed"));
  auto it = streams_.find(id);
  if (rejected_streams_.count(id)) return unexpected(std::string("0-RTT rejected"));
  if (it == streams_.end() || !it->second->can_send || it->second->fin_queued)
    return unexpected(fmt::format("write on closed stream {}", id));
  Stream& s = *it->second;
  if (s.reset_code)
    return unexpected(fmt::format("stream {} canceled with error code {}", id, *s.reset_code));
  // Only what fits the send buffer is taken. With a limit of 64 KiB and 60 KiB held, a write of 10
  // KiB returns 4 KiB, and the caller offers the rest again after StreamWritable.
  uint64_t room =
      cfg_.stream_send_buffer > s.send.Buffered() ? cfg_.stream_send_buffer - s.send.Buffered() : 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(room, data.size()));
  s.send.Append(data.first(n));
  if (n < data.size()) s.write_blocked = true;
  return n;
}

expected<void, std::string> Connection::StreamCloseWrite(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->can_send)
    return unexpected(fmt::format("close of closed stream {}", id));
  // The FIN is not sent from here: AddStreamFrames attaches it to the last data, or sends it alone
  // when everything has already gone.
  it->second->fin_queued = true;
  return {};
}

expected<Connection::ReadResult, std::string> Connection::StreamRead(uint64_t id, MutableBytes out) {
  if (rejected_streams_.count(id)) return unexpected(std::string("0-RTT rejected"));
  auto it = streams_.find(id);
  if (it == streams_.end() || !it->second->can_recv)
    return unexpected(fmt::format("read on closed stream {}", id));
  Stream& s = *it->second;
  ReadResult r;
  // A reset by the peer takes precedence over data received but not yet read, which is lost to the
  // reader.
  if (s.peer_reset) {
    r.reset = s.peer_reset;
    s.reset_read = true;
    // This may erase the stream, so s must not be used afterwards; the result has been copied into
    // r.
    MaybeFinishStream(id);
    return r;
  }
  r.n = s.recv.Read(out);
  if (r.n > 0) {
    s.recv_flow.OnConsumed(r.n);
    conn_recv_.OnConsumed(r.n);
    // Reading may allow a larger window. The stream is noted once, and the next CollectFlowUpdates
    // looks at the noted streams instead of at all of them.
    if (std::find(flow_dirty_.begin(), flow_dirty_.end(), id) == flow_dirty_.end()) flow_dirty_.push_back(id);
  }
  // The end is reported in the same call that returns the last bytes, and also by a call that
  // returns none when the FIN arrives alone.
  if (s.final.Known() && s.recv.ReadOffset() == *s.final.Known()) {
    r.fin = true;
    s.fin_read = true;
    MaybeFinishStream(id);
  }
  return r;
}

void Connection::StreamReset(uint64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  // The first code stands; a later reset or one after full delivery has no effect.
  if (!s.can_send || s.fin_acked || s.reset_code) return;
  s.reset_code = code;
  s.reset_pending = true;
}

void Connection::StreamStopSending(uint64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  // Nothing to stop on a half that has finished, and the first stop code is kept.
  if (!s.can_recv || s.RecvDone() || s.stop_code) return;
  s.stop_code = code;
  s.stop_pending = true;
  MaybeFinishStream(id);
}

void Connection::MaybeFinishStream(uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = *it->second;
  // Frames still owed keep the stream alive, because AppendAppFrames reads their codes from it.
  if (!s.SendDone() || !s.RecvDone() || s.reset_pending || s.stop_pending) return;
  bool local = IsClientInitiated(id) != server_;
  // Finished streams of the peer's are reported so that its stream limit can move on; our own are
  // bounded by the peer's count instead.
  if (!local) (IsUnidirectional(id) ? incoming_uni_ : incoming_bidi_).OnStreamClosed();
  streams_.erase(it);
}

bool Connection::StreamOpenedEarly(uint64_t id) const {
  auto it = streams_.find(id);
  return it != streams_.end() && it->second->early;
}

uint64_t Connection::OurMaxDatagramFrame() const {
  return cfg_.max_datagram_frame_size ? cfg_.max_datagram_frame_size : kDefaultMaxDatagramFrame;
}

size_t Connection::MaxDatagramPayload() const {
  if (!peer_params_ || !peer_params_->max_datagram_frame_size) return 0;
  // The first byte, the ID, a packet number of up to 4 bytes, the tag, then the frame's type and
  // two-byte length. With an 8-byte ID and a 16-byte tag that is 32, so a path of 1200 bytes
  // leaves 1168.
  size_t overhead = 1 + dcid_.size() + 4 + kAeadTag + 1 + 2;
  size_t by_path = MaxPacketSize() > overhead ? MaxPacketSize() - overhead : 0;
  uint64_t peer = *peer_params_->max_datagram_frame_size;
  // The peer's limit covers the whole frame, so the same type and length bytes, 3 together, come
  // off it.
  size_t by_peer = peer > 3 ? static_cast<size_t>(std::min<uint64_t>(peer - 3, 65535)) : 0;
  return std::min(by_path, by_peer);
}

expected<void, std::string> Connection::SendDatagram(ConstBytes data) {
  if (!peer_params_ || !peer_params_->max_datagram_frame_size || !cfg_.enable_datagrams)
    return unexpected(std::string("datagram support disabled"));
  size_t max = MaxDatagramPayload();
  if (data.size() > max) return unexpected(fmt::format("DATAGRAM frame too large (max {} bytes)", max));
  // A full queue drops its oldest entry and still reports success; the caller learns only of
  // datagrams that are too large.
  if (dgram_out_.size() >= cfg_.datagram_queue) dgram_out_.pop_front();
  dgram_out_.emplace_back(data.begin(), data.end());
  return {};
}

std::optional<std::vector<uint8_t>> Connection::TakeDatagram() {
  if (dgram_in_.empty()) return std::nullopt;
  auto d = std::move(dgram_in_.front());
  dgram_in_.pop_front();
  return d;
}

// --- sending -------------------------------------------------------------------

void Connection::CollectFlowUpdates(Time now) {
  // Runs at the start of Produce, so that credit from recent reads leaves with the next packet
  // instead of in one frame per read.
  Duration srtt = recovery_.Rtt().SmoothedOrInitial();
  if (conn_recv_.TakeUpdate(now, srtt)) max_data_pending_ = true;
  for (uint64_t id : flow_dirty_) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    Stream& s = *it->second;
    // No update is taken once the final size is known, as the peer has no more to send there.
    if (!s.final.Known() && s.recv_flow.TakeUpdate(now, srtt)) s.max_stream_data_pending = true;
  }
  flow_dirty_.clear();
  if (incoming_bidi_.TakeUpdate()) max_streams_bidi_pending_ = true;
  if (incoming_uni_.TakeUpdate()) max_streams_uni_pending_ = true;
}

bool Connection::HasDataToSend(PacketSpace space) const {
  const auto& sp = *spaces_[Idx(space)];
  if (sp.discarded) return false;
  if (probes_[Idx(space)] > 0) return true;
  // Handshake data comes before the check for a finished handshake below, since the Application
  // space also carries CRYPTO frames.
  if (sp.crypto_send.HasRetransmission() || sp.crypto_send.HasNew()) return true;
  if (space != PacketSpace::Application) return false;
  // Other application frames wait for the completed handshake, except for a client that may send
  // 0-RTT.
  if (!CanSendEarly() && (!key_phases_ || !handshake_complete_)) return false;
  if (handshake_done_pending_ || new_token_pending_ || max_data_pending_ || max_streams_bidi_pending_ ||
      max_streams_uni_pending_ || ping_pending_ || !path_responses_.empty() || !dgram_out_.empty() ||
      challenge_pending_ || !new_ids_pending_.empty() || (peer_ids_ && peer_ids_->HasRetirements()))
    return true;
  for (const auto& [id, sp_] : streams_) {
    const Stream& s = *sp_;
    if (s.reset_pending || s.stop_pending || s.max_stream_data_pending) return true;
    if (!s.can_send || s.reset_code) continue;
    if (s.send.HasRetransmission()) return true;
    // The connection's credit is turned into a stream offset. With the next new byte at 1000, a
    // stream limit of 5000 and 2500 bytes of connection credit, the limit is 3500. Retransmissions
    // were tested above because they cost no credit.
    uint64_t limit = std::min(s.send_flow.Limit(), s.send.NextNew() + conn_send_.Available());
    if (s.send.HasNew() && s.send.NextNew() < limit) return true;
    // A FIN without data uses no credit, so it can leave even when both limits are exhausted.
    if (s.fin_queued && !s.fin_sent && s.send.NextNew() == s.send.End()) return true;
  }
  return false;
}

void Connection::AddStreamFrames(std::vector<uint8_t>& payload, std::vector<SentFrame>& record, size_t room) {
  if (streams_.empty()) return;
  // Round robin: start after the stream served last (streams_ does not
  // change here).
  const uint64_t first_after = last_served_;
  // With streams 0, 4 and 8, and 4 served last, the order is 8, 0, 4. One busy stream therefore
  // cannot keep the others waiting.
  auto it = streams_.upper_bound(first_after);
  for (size_t n = 0, count = streams_.size(); n < count; ++n, ++it) {
    if (it == streams_.end()) it = streams_.begin();
    // Too little room is left for a frame that would be worth its header.
    if (payload.size() + 24 >= room) return;
    const uint64_t id = it->first;
    Stream& s = *it->second;
    if (!s.can_send || s.reset_code) continue;
    for (;;) {
      if (payload.size() + 24 >= room) break;
      size_t hdr = 1 + VarintLen(id) + 8 + 2;
      // The header takes at most 1 + 8 + 8 + 2 = 19 bytes, less than the 24 known to be free, so
      // this subtraction cannot wrap.
      size_t max = room - payload.size() - hdr;
      // Read before OnSent moves it; the difference afterwards is the number of new bytes.
      uint64_t old_next = s.send.NextNew();
      uint64_t limit = std::min(s.send_flow.Limit(), old_next + conn_send_.Available());
      auto chunk = s.send.Next(max, limit);
      if (!chunk) {
        // A FIN of its own goes out only when no data is waiting, neither new nor to be repeated,
        // so it does not overtake the bytes it ends.
        if (s.fin_queued && !s.fin_sent && !s.send.HasRetransmission() && old_next == s.send.End()) {
          StreamFrame f{id, old_next, {}, true, true};
          if (!Put(payload, room, f)) break;
          record.push_back({SentFrame::Stream, id, old_next, 0, true});
          s.fin_sent = true;
          last_served_ = id;
        }
        break;
      }
      size_t n = chunk->data.size();
      // A chunk that reaches the end of the buffered data carries the FIN, also when it is a
      // retransmission.
      bool fin = s.fin_queued && chunk->offset + n == s.send.End();
      StreamFrame f{id, chunk->offset, chunk->data, fin, true};
      if (!Put(payload, room, f)) break;
      record.push_back({SentFrame::Stream, id, chunk->offset, n, fin});
      // Marked as sent only after the frame has fitted; a chunk that did not fit remains for the
      // next packet.
      s.send.OnSent(*chunk, n);
      uint64_t fresh = s.send.NextNew() - old_next;
      // Repeated bytes were paid for when they first went out and must not be charged to the two
      // windows again.
      if (fresh) {
        s.send_flow.OnSent(fresh);
        conn_send_.OnSent(fresh);
      }
      if (fin) s.fin_sent = true;
      last_served_ = id;
    }
  }
}

void Connection::AppendAppFrames(std::vector<uint8_t>& payload, std::vector<SentFrame>& record, size_t room,
                                 Time now) {
  (void)now;
  // The pattern for the frames that follow: the flag is cleared only if the frame fitted, and the
  // record lets OnFrameLost set it again.
  if (handshake_done_pending_ && Put(payload, room, HandshakeDoneFrame{})) {
    handshake_done_pending_ = false;
    record.push_back({SentFrame::HandshakeDone});
  }
  if (new_token_pending_ && Put(payload, room, NewTokenFrame{new_token_})) {
    new_token_pending_ = false;
    record.push_back({SentFrame::NewToken});
  }
  if (max_data_pending_ && Put(payload, room, MaxDataFrame{conn_recv_.Limit()})) {
    max_data_pending_ = false;
    record.push_back({SentFrame::MaxData});
  }
  if (max_streams_bidi_pending_ && Put(payload, room, MaxStreamsFrame{true, incoming_bidi_.Limit()})) {
    max_streams_bidi_pending_ = false;
    record.push_back({SentFrame::MaxStreams, 1});
  }
  if (max_streams_uni_pending_ && Put(payload, room, MaxStreamsFrame{false, incoming_uni_.Limit()})) {
    max_streams_uni_pending_ = false;
    record.push_back({SentFrame::MaxStreams, 0});
  }
  // Path frames only in 1-RTT (and answers only to the path in use here).
  if (key_phases_) {
    for (auto it = path_responses_.begin(); it != path_responses_.end();) {
      // Answers for another address stay queued; BuildOffPathResponse sends them in a datagram of
      // their own.
      if (!it->to.empty() && !SameBytes(it->to, peer_addr_)) {
        ++it;
        continue;
      }
      if (!Put(payload, room, PathResponseFrame{it->data})) break;
      it = path_responses_.erase(it);
      // Tells BuildPacket, and through it Produce, that the datagram needs the padding of a path
      // probe.
      path_frame_built_ = true;
    }
    if (challenge_pending_ && !challenges_.empty() &&
        Put(payload, room, PathChallengeFrame{challenges_.back()})) {
      challenge_pending_ = false;
      record.push_back({SentFrame::PathChallenge});
      path_frame_built_ = true;
    }
  }
  while (!new_ids_pending_.empty() && Put(payload, room, new_ids_pending_.front())) {
    record.push_back({SentFrame::NewConnectionID, new_ids_pending_.front().sequence});
    new_ids_pending_.pop_front();
  }
  if (peer_ids_ && peer_ids_->HasRetirements()) {
    for (uint64_t seq : peer_ids_->TakeRetirements()) {
      if (Put(payload, room, RetireConnectionIDFrame{seq}))
        record.push_back({SentFrame::RetireConnectionID, seq});
      else
        peer_ids_->OnRetirementLost(seq);  // no room: it waits for the next packet
    }
  }
  // Finishing a stream erases it from streams_, which must not happen while the loop below walks
  // over that map.
  std::vector<uint64_t> finished;
  for (auto& [id, sp] : streams_) {
    Stream& s = *sp;
    if (s.max_stream_data_pending && Put(payload, room, MaxStreamDataFrame{id, s.recv_flow.Limit()})) {
      s.max_stream_data_pending = false;
      record.push_back({SentFrame::MaxStreamData, id});
    }
    // The final size in the frame is the number of bytes that went out at least once. The peer
    // needs it to settle its flow control.
    if (s.reset_pending && Put(payload, room, ResetStreamFrame{id, *s.reset_code, s.send.NextNew()})) {
      s.reset_pending = false;
      record.push_back({SentFrame::ResetStream, id});
    }
    if (s.stop_pending && Put(payload, room, StopSendingFrame{id, *s.stop_code})) {
      s.stop_pending = false;
      record.push_back({SentFrame::StopSending, id});
      finished.push_back(id);
    }
  }
  for (uint64_t id : finished) MaybeFinishStream(id);
  auto& app = *spaces_[2];
  // 16 bytes are kept for the frame header. The subtraction is guarded because earlier frames may
  // have used up nearly all the room.
  while (auto chunk =
             app.crypto_send.Next(room > payload.size() + 16 ? room - payload.size() - 16 : 0, UINT64_MAX)) {
    if (!Put(payload, room, CryptoFrame{chunk->offset, chunk->data})) break;
    record.push_back({SentFrame::Crypto, 2, chunk->offset, chunk->data.size()});
    app.crypto_send.OnSent(*chunk, chunk->data.size());
  }
  // Leaves the queue as soon as it is in a packet. A datagram that does not fit stays at the front
  // and holds back those behind it.
  while (!dgram_out_.empty() && Put(payload, room, DatagramFrame{dgram_out_.front(), true})) {
    dgram_out_.pop_front();
    record.push_back({SentFrame::Other});
  }
  // Stream data takes what is left, after the control frames, so a large transfer cannot starve
  // limits, resets or connection IDs.
  AddStreamFrames(payload, record, room);
  if (ping_pending_ && Put(payload, room, PingFrame{})) {
    ping_pending_ = false;
    record.push_back({SentFrame::Other});
  }
}

std::vector<SentFrame> Connection::TakeFrameList() {
  if (spare_frames_.empty()) return {};
  auto v = std::move(spare_frames_.back());
  spare_frames_.pop_back();
  return v;
}

PacketRecord* Connection::FindRecord(uint64_t token) {
  // Tokens are consecutive, so the distance to the base is the index: with a base of 100, token
  // 103 is the fourth record. Anything below the base has been trimmed.
  if (token < records_base_ || token - records_base_ >= records_.size()) return nullptr;
  PacketRecord& rec = records_[static_cast<size_t>(token - records_base_)];
  return rec.live ? &rec : nullptr;
}

void Connection::ReleaseRecord(PacketRecord& rec) {
  rec.live = false;
  if (spare_frames_.size() < 64 && rec.frames.capacity() > 0) {
    rec.frames.clear();
    spare_frames_.push_back(std::move(rec.frames));
  }
  // The list was moved from or is not worth keeping; an empty one takes its place while the dead
  // record waits to be trimmed.
  rec.frames = std::vector<SentFrame>();
}

void Connection::TrimRecords() {
  // Only records at the front can go, as removing one in the middle would shift the indexes behind
  // it. A dead record waits there until the older ones are settled.
  while (!records_.empty() && !records_.front().live) {
    records_.pop_front();
    ++records_base_;
  }
}

void Connection::DropRecords(PacketSpace space) {
  for (auto& rec : records_)
    if (rec.live && rec.space == space) ReleaseRecord(rec);
  TrimRecords();
}

const PacketKeys& Connection::WriteKeysFor(PacketSpace space) const {
  // The caller must have made sure that keys exist: both optionals are read without a check, and
  // the early keys stand in only while there are no 1-RTT keys.
  if (space == PacketSpace::Application) return key_phases_ ? key_phases_->WriteKeys() : *early_write_;
  return *spaces_[Idx(space)]->write;
}

void Connection::AppendHeader(std::vector<uint8_t>& out, PendingPacket& pk) {
  // One allocation at most for the whole datagram.
  if (out.capacity() < MaxPacketSize()) out.reserve(std::max(MaxPacketSize(), kMinClientInitialDatagram));
  pk.start = out.size();
  // Whether 1-RTT keys exist decides between a short header and a 0-RTT long one; WriteKeysFor
  // makes the same choice when sealing.
  if (pk.space == PacketSpace::Application && key_phases_) {
    pk.pn_offset = AppendShortHeader(out, dcid_, pk.pn, pk.pn_len, key_phases_->Phase());
    return;
  }
  // The length (two bytes) is set once the payload is complete.
  LongHeader lh{pk.space == PacketSpace::Application ? PacketType::ZeroRTT : TypeOf(pk.space),
                pk.space == PacketSpace::Application ? EarlyVersion() : version_, dcid_, scid_,
                pk.space == PacketSpace::Initial ? ConstBytes(token_) : ConstBytes{}};
  pk.pn_offset = AppendLongHeader(out, lh, pk.pn, pk.pn_len, 0);
}

bool Connection::BuildPacket(PacketSpace space, size_t room, bool may_send_data, Time now,
                             std::vector<uint8_t>& out, PendingPacket& pk) {
  auto& sp = *spaces_[Idx(space)];
  bool early = space == PacketSpace::Application && !key_phases_;
  size_t header = space == PacketSpace::Application && !early
                      ? 1 + dcid_.size() + 4
                      : 1 + 4 + 1 + dcid_.size() + 1 + scid_.size() + 1 + 2 + 4;
  if (room <= header + kAeadTag + 8) return false;
  // A deadline of 0 means that no ACK is wanted, so it must not be taken for one long past.
  bool ack_due = sp.acks.AckDeadline() != 0 && sp.acks.AckDeadline() <= now;
  bool has_data = may_send_data && HasDataToSend(space);
  // With sending held back by congestion control, a due ACK alone is still reason enough for a
  // packet.
  if (!ack_due && !has_data) return false;
  pk.space = space;
  pk.payload.clear();
  pk.frames = TakeFrameList();
  pk.ack_eliciting = pk.mtu_probe = pk.path_frame = false;
  // The number is only borrowed here. Produce advances next_pn after sealing, so a packet given up
  // below leaves no gap.
  pk.pn = sp.next_pn;
  pk.pn_len = PacketNumberLen(pk.pn, sp.largest_acked);
  AppendHeader(out, pk);
  // Frames go straight into out, up to avail (an offset in out).
  const size_t body = out.size();
  // An offset in out and not a length, because Put compares it with the size of the whole datagram
  // built so far.
  const size_t avail = body + room - header - kAeadTag;
  auto add_ack = [&] {
    if (sp.acks.FillAck(now, kAckDelayExponent, ack_scratch_)) {
      sp.acks.OnAckSent();
      Put(out, avail, ack_scratch_);
      pk.frames.push_back({SentFrame::Ack, Idx(space), ack_scratch_.Largest()});
    }
  };
  // A due ACK goes first; one that is not due yet rides along at the end
  // when it fits (so it never crowds out a datagram that needs the room).
  if (ack_due && !early) add_ack();
  bool probe = probes_[Idx(space)] > 0;
  if (has_data) {
    if (space != PacketSpace::Application) {
      while (out.size() + 16 < avail) {
        auto chunk = sp.crypto_send.Next(avail - out.size() - 16, UINT64_MAX);
        if (!chunk) break;
        if (!Put(out, avail, CryptoFrame{chunk->offset, chunk->data})) break;
        pk.frames.push_back({SentFrame::Crypto, Idx(space), chunk->offset, chunk->data.size()});
        sp.crypto_send.OnSent(*chunk, chunk->data.size());
      }
    } else {
      path_frame_built_ = false;
      AppendAppFrames(out, pk.frames, avail, now);
      // Handed over and reset in one step, so the mark cannot stick to a later packet.
      pk.path_frame = std::exchange(path_frame_built_, false);
    }
  }
  // An ACK that is not due joins only a packet that already has frames, and 0-RTT packets cannot
  // carry one.
  if (!ack_due && !early && sp.acks.HasRanges() && out.size() > body &&
      sp.acks.FillAck(now, kAckDelayExponent, ack_scratch_) && Put(out, avail, ack_scratch_)) {
    sp.acks.OnAckSent();
    pk.frames.push_back({SentFrame::Ack, Idx(space), ack_scratch_.Largest()});
  }
  for (const auto& f : pk.frames)
    if (f.kind != SentFrame::Ack) pk.ack_eliciting = true;
  if (probe) {
    // A probe exists to draw an answer, so a packet holding nothing but an ACK gets a PING.
    if (!pk.ack_eliciting && Put(out, avail, PingFrame{})) {
      pk.frames.push_back({SentFrame::Other});
      pk.ack_eliciting = true;
    }
    --probes_[Idx(space)];
  }
  // Nothing fitted after all. The header is removed again, so out is back to what the earlier
  // packets left in it.
  if (out.size() == body) {
    out.resize(pk.start);
    if (spare_frames_.size() < 64) spare_frames_.push_back(std::move(pk.frames));
    pk.frames = {};
    return false;
  }
  // The header protection sample needs 4 bytes after the packet number.
  while (out.size() < pk.pn_offset + 4) out.push_back(0);
  pk.end = out.size();
  return true;
}

bool Connection::Produce(std::vector<uint8_t>& out, Time now) {
  out.clear();
  if (state_ == State::Terminated || state_ == State::Draining || awaiting_hello_) return false;
  // The default destination; BuildOffPathResponse replaces it when this datagram goes to another
  // address.
  dest_ = peer_addr_;
  // Packets are written into out one after the other (each followed by
  // room for its tag), padded, then sealed in place.
  auto& packets = building_;
  packets.clear();
  // A packet built aside (a probe, CONNECTION_CLOSE) goes into out.
  auto place = [&](PendingPacket&& pk) {
    AppendHeader(out, pk);
    out.insert(out.end(), pk.payload.begin(), pk.payload.end());
    pk.end = out.size();
    out.resize(out.size() + kAeadTag);
    packets.push_back(std::move(pk));
  };
  bool off_path = false;      // a PATH_RESPONSE to another address than the one in use
  size_t path_pad_limit = 0;  // what a padded path frame may fill
  size_t fill_to = 0;         // the datagram size a nearly full 1-RTT datagram is padded to
  if (state_ == State::Closing) {
    // While closing, a datagram leaves only when EnterClosing or an incoming packet has asked for
    // it.
    if (!close_pending_) return false;
    close_pending_ = false;
    for (size_t i = 0; i < 3; ++i) {
      if (close_frames_[i].empty()) continue;
      PendingPacket pk;
      pk.space = static_cast<PacketSpace>(i);
      pk.payload = close_frames_[i];
      // The frame bytes are reused on each repeat, but the packet number is fresh, as a number
      // must not be used twice with the same key.
      pk.pn = spaces_[i]->next_pn;
      pk.pn_len = PacketNumberLen(pk.pn, spaces_[i]->largest_acked);
      while (pk.pn_len + pk.payload.size() < 4) pk.payload.push_back(0);
      place(std::move(pk));
    }
  } else {
    CollectFlowUpdates(now);
    if (key_phases_ && handshake_confirmed_ && key_phases_->UpdateWanted() && key_phases_->CanInitiate(true))
      key_phases_->Initiate(now, recovery_.PtoPeriod(true));
    if (key_phases_ && key_phases_->AtConfidentialityLimit()) {
      CloseWithError(MakeError(TransportErrorCode::AeadLimitReached, "AEAD limit reached"), now);
      // The state is Closing now, so this second call takes the branch above and sends the
      // CONNECTION_CLOSE instead of returning here.
      return Produce(out, now);
    }
    size_t max = MaxPacketSize();
    // A server without allowance gets a maximum of zero, and the loop below then builds nothing.
    max = static_cast<size_t>(std::min<uint64_t>(max, SendAllowance()));
    path_pad_limit = max;
    bool cc_ok = recovery_.CanSend();
    pacing_until_ = 0;
    if (cc_ok) {
      Time t = recovery_.TimeUntilSend();
      // A held-back cc_ok stops new data and MTU probes, while due ACKs and recovery's probe
      // packets still pass.
      cc_ok = t == 0 || t <= now;
      // The pacer holds data back: the timer must come back for it.
      if (!cc_ok && HasDataToSend(PacketSpace::Application)) pacing_until_ = t;
    }
    // An answer to a challenge from another address goes alone, to there;
    // a due path MTU probe goes alone in its datagram.
    PendingPacket probe;
    off_path = key_phases_ && handshake_confirmed_ && BuildOffPathResponse(probe, path_pad_limit);
    // (MTU probes wait until the path is validated.)
    const bool probing = off_path || (cc_ok && path_validated_ && BuildMtuProbe(now, probe));
    if (probing) place(std::move(probe));
    else fill_to = max;
    size_t used = 0;
    for (size_t i = 0; i < 3 && !probing; ++i) {
      auto& sp = *spaces_[i];
      // The last space also counts as ready with early keys alone, which gives 0-RTT packets. The
      // handshake spaces need write keys of their own.
      bool has_keys = i == 2 ? key_phases_ != nullptr || CanSendEarly() : sp.write.has_value();
      if (!has_keys || sp.discarded) continue;
      if (used >= max) break;
      if (packets.size() == packets.capacity()) packets.reserve(3);
      packets.emplace_back();
      PendingPacket& pk = packets.back();
      // The packets share one datagram, Initial first, and each gets what the earlier ones left.
      // Owed probes are exempt from congestion control.
      if (!BuildPacket(static_cast<PacketSpace>(i), max - used, cc_ok || probes_[i] > 0, now, out, pk)) {
        packets.pop_back();
        continue;
      }
      used += pk.end - pk.pn_offset - pk.pn_len + 50;
      out.resize(out.size() + kAeadTag);
    }
  }
  if (packets.empty()) return false;

  // A datagram with an Initial (ack-eliciting ones from a server) is
  // padded to 1200 bytes, and so is one with a PATH_CHALLENGE or
  // PATH_RESPONSE, as far as the path's limit allows.
  size_t pad_to = 0;
  for (const auto& pk : packets) {
    if (pk.space == PacketSpace::Initial && (!server_ || pk.ack_eliciting))
      pad_to = kMinClientInitialDatagram;
    if (pk.path_frame) pad_to = std::max(pad_to, std::min(kPathProbeSize, path_pad_limit));
  }
  const bool pad = pad_to > 0;
  if (pad && out.size() < pad_to) {
    // The last packet's payload grows by PADDING frames (zero bytes; the
    // tag room was zero as well).
    packets.back().end += pad_to - out.size();
    out.resize(pad_to);
  }
  // A 1-RTT datagram that came within a few bytes of the limit (frame
  // headers rarely fill it exactly) is padded to it, so that a burst is a
  // run of equal-sized datagrams the driver can hand the kernel in one
  // segmented send.
  if (!pad && fill_to > 0 && out.size() < fill_to && out.size() + kFillSlack >= fill_to &&
      packets.back().space == PacketSpace::Application && packets.back().ack_eliciting) {
    // With a limit of 1200 a datagram of 1190 bytes is filled up, as 1190 + 16 reaches it; one of
    // 1100 bytes leaves as it is.
    packets.back().end += fill_to - out.size();
    out.resize(fill_to);
  }
  for (size_t i = 0; i < packets.size(); ++i) {
    auto& pk = packets[i];
    size_t stop = i + 1 < packets.size() ? packets[i + 1].start : out.size();
    if (out[pk.start] & 0x80) {
      // A long header's length: packet number, payload and tag.
      size_t length = stop - pk.pn_offset;
      if (length >= 16384) std::abort();
      // The length is a two-byte varint marked by 0x40 and sits right before the packet number.
      // 1000 is 0x03e8 and becomes 43 e8; 16384 no longer fits, hence the abort above.
      out[pk.pn_offset - 2] = static_cast<uint8_t>(0x40 | length >> 8);
      out[pk.pn_offset - 1] = static_cast<uint8_t>(length);
    }
    // Sealing has to wait until padding and lengths are final, because the header is authenticated
    // along with the payload.
    SealInPlace(WriteKeysFor(pk.space), MutableBytes(out.data() + pk.start, stop - pk.start),
                pk.pn_offset - pk.start, pk.pn_len, pk.pn);
  }
  bool ack_eliciting = false;
  bool sent_handshake = false;
  for (size_t i = 0; i < packets.size(); ++i) {
    auto& pk = packets[i];
    auto& sp = *spaces_[Idx(pk.space)];
    size_t size = (i + 1 < packets.size() ? packets[i + 1].start : out.size()) - pk.start;
    sp.next_pn++;
    if (pk.space == PacketSpace::Application && key_phases_) key_phases_->OnPacketSent(pk.pn);
    if (pk.space == PacketSpace::Handshake) sent_handshake = true;
    // Packets sent while closing are not tracked: nothing in them is resent on loss, so they get
    // no record.
    if (state_ != State::Open) continue;
    // A packet with only an ACK does not count against the congestion window, but padding makes it
    // count. The padding is in the last packet.
    bool in_flight = pk.ack_eliciting || (pad && i + 1 == packets.size());
    uint64_t token = next_record_++;
    recovery_.OnPacketSent(pk.space, SentPacket{pk.pn, now, static_cast<ByteCount>(size), pk.ack_eliciting,
                                                in_flight, token, pk.mtu_probe});
    // An empty list has no base of its own, so it starts at the token about to be added. This
    // keeps FindRecord's index right.
    if (records_.empty()) records_base_ = token;
    records_.push_back(PacketRecord{pk.space, std::move(pk.frames)});
    if (pk.ack_eliciting) ack_eliciting = true;
  }
  for (auto& pk : packets)
    if (pk.frames.capacity() > 0 && spare_frames_.size() < 64) {
      pk.frames.clear();
      spare_frames_.push_back(std::move(pk.frames));
    }
  packets.clear();
  // An answer sent to another address was limited by its own allowance and does not use up that of
  // the current path.
  if (server_ && !off_path) {
    amplification_.OnSent(out.size());
    if (!path_validated_) path_limit_.OnSent(out.size());
  }
  // Sending a Handshake packet shows that the client needs its Initial keys no longer. It waits
  // until here because this datagram may itself hold an Initial packet.
  if (!server_ && sent_handshake) DiscardSpace(PacketSpace::Initial, now);
  if (ack_eliciting) {
    // Only the first ack-eliciting packet since something arrived restarts the idle timer.
    // Otherwise our own retransmissions would keep a dead connection alive.
    if (!sent_since_receive_) last_activity_ = now;
    sent_since_receive_ = true;
    last_ack_eliciting_sent_ = now;
  }
  if (server_ && (!amplification_.Validated() || !path_validated_)) UpdateAmplificationLimited(now);
  return true;
}

// --- timers and closing -----------------------------------------------------------

Time Connection::IdleDeadline() const {
  Duration idle = cfg_.idle_timeout;
  if (peer_params_ && peer_params_->max_idle_timeout) {
    Duration peer = static_cast<Duration>(peer_params_->max_idle_timeout) * kMillisecond;
    // Zero means that a side set no timeout. With 30 seconds here and 10 at the peer, 10 count; if
    // only one side has a value, that one does.
    idle = idle ? std::min(idle, peer) : peer;
  }
  if (!idle) return 0;
  // The timeout is at least three PTOs, so that a slow path gets a few chances to recover from
  // loss.
  idle = std::max(idle, 3 * recovery_.PtoPeriod(true));
  return last_activity_ + idle;
}

Time Connection::Deadline() const {
  if (state_ == State::Terminated) return 0;
  // While closing or draining the only thing left to wait for is the end of that period.
  if (state_ != State::Open) return close_until_;
  Time t = 0;
  auto take = [&t](Time x) {
    // Zero stands for an unset timer and must not win as the earliest time.
    if (x && (!t || x < t)) t = x;
  };
  take(recovery_.Deadline());
  // A server out of allowance on an unvalidated address cannot send its
  // ACKs or paced data before more comes from there.
  const bool may_send = !awaiting_hello_ && SendAllowance() > 0;
  // Without this condition an expired time that cannot lead to a packet would wake the caller
  // again and again.
  if (may_send) take(pacing_until_);
  for (const auto& sp : spaces_)
    if (!sp->discarded && may_send) take(sp->acks.AckDeadline());
  take(IdleDeadline());
  if (!handshake_complete_) take(created_ + cfg_.handshake_timeout);
  if (key_phases_) take(key_phases_->DiscardDeadline());
  take(path_deadline_);
  if (cfg_.keep_alive && handshake_complete_) take(last_ack_eliciting_sent_ + cfg_.keep_alive);
  return t;
}

void Connection::OnTimeout(Time now) {
  now_ = now;
  if (state_ == State::Terminated) return;
  if (state_ != State::Open) {
    if (now >= close_until_) Terminate();
    return;
  }
  // Tested before the recovery timer, so an idle connection ends here without sending another
  // probe. Both timeouts end it silently.
  if (Time idle = IdleDeadline(); idle && now >= idle) {
    close_ = CloseReason{CloseReason::IdleTimeout};
    Emit(ConnectionEvent::Closed);
    Terminate();
    return;
  }
  if (!handshake_complete_ && now >= created_ + cfg_.handshake_timeout) {
    close_ = CloseReason{CloseReason::HandshakeTimeout};
    Emit(ConnectionEvent::Closed);
    Terminate();
    return;
  }
  if (Time d = recovery_.Deadline(); d && now >= d) {
    // The timer covers both packets now held to be lost and the probe timeout; OnRecoveryEvent
    // handles either.
    auto ev = recovery_.OnTimeout(now);
    OnRecoveryEvent(ev.probe_space, ev, now);
  }
  if (key_phases_) key_phases_->OnTimer(now);
  if (path_deadline_ && now >= path_deadline_) {
    // No answer: a server goes back to the address validated last; a
    // client keeps its new path (the idle timeout ends a dead one).
    path_deadline_ = 0;
    // A late answer must not validate a path that has been given up.
    challenges_.clear();
    challenge_pending_ = false;
    if (server_ && !path_validated_ && !validated_addr_.empty()) {
      peer_addr_ = std::exchange(validated_addr_, {});
      path_validated_ = true;
      UpdateAmplificationLimited(now);
      Emit(ConnectionEvent::PeerAddressChanged);
    }
  }
  // The flag makes the next packet ack-eliciting, and sending that moves the keep-alive time
  // forward.
  if (cfg_.keep_alive && handshake_complete_ && now >= last_ack_eliciting_sent_ + cfg_.keep_alive)
    ping_pending_ = true;
}

void Connection::CloseWithError(const TransportError& e, Time now) {
  if (state_ != State::Open) return;
  CloseReason r;
  r.kind = CloseReason::Transport;
  r.transport = e;
  if (awaiting_hello_) {
    // Nothing leaves before the whole ClientHello is in, a close neither;
    // a refused hello ends as CONNECTION_REFUSED, never sent.
    if (hello_refused_)
      r.transport = MakeError(TransportErrorCode::ConnectionRefused, "ClientHello handed off");
    close_ = std::move(r);
    Emit(ConnectionEvent::Closed);
    Terminate();
    return;
  }
  EnterClosing(std::move(r), now);
}

void Connection::Close(uint64_t app_code, std::string reason, Time now) {
  // The first reason for closing stands; later calls change neither it nor the frames already
  // built.
  if (state_ != State::Open) return;
  CloseReason r;
  r.kind = CloseReason::Application;
  r.app_code = app_code;
  r.reason = std::move(reason);
  EnterClosing(std::move(r), now);
}

void Connection::EnterClosing(CloseReason r, Time now) {
  close_ = std::move(r);
  // One payload per space is encoded now and kept, so repeats need neither the reason nor further
  // encoding.
  close_frames_.assign(3, {});
  for (size_t i = 0; i < 3; ++i) {
    auto& sp = *spaces_[i];
    // Without write keys for a space its entry stays empty and Produce skips it. The peer may lack
    // some keys, so the close goes out in each space that can still send.
    bool has_keys = i == 2 ? key_phases_ != nullptr : sp.write.has_value();
    if (!has_keys || sp.discarded) continue;
    ConnectionCloseFrame f;
    if (close_->kind == CloseReason::Application) {
      // Before the handshake is complete the application's code and text stay private; the peer
      // sees just the general APPLICATION_ERROR.
      if (i == 2 && handshake_complete_) {
        f.application = true;
        f.error_code = close_->app_code;
        f.reason = ConstBytes(reinterpret_cast<const uint8_t*>(close_->reason.data()), close_->reason.size());
      } else {
        // Application closes travel only in 1-RTT packets.
        f.error_code = static_cast<uint64_t>(TransportErrorCode::ApplicationError);
      }
    } else {
      f.error_code = close_->transport.code;
      f.frame_type = close_->transport.frame_type;
      f.reason = ConstBytes(reinterpret_cast<const uint8_t*>(close_->transport.reason.data()),
                            close_->transport.reason.size());
    }
    AppendFrame(close_frames_[i], f);
  }
  state_ = State::Closing;
  close_pending_ = true;
  // Three PTOs leave time to answer the peer's late packets with the close again; OnTimeout then
  // ends the connection.
  close_until_ = now + 3 * recovery_.PtoPeriod(true);
  Emit(ConnectionEvent::Closed);
}

void Connection::Terminate() { state_ = State::Terminated; }

}  // namespace zarvo::quic
