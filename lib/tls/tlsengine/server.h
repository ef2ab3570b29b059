// The TLS 1.3 server handshake as a state machine without I/O, the mirror of
// ClientHandshake: handshake messages go in and out tagged with their
// encryption level and traffic secrets are reported per level, so the record
// layer over a stream (TlsConn::Server) and a QUIC transport can both drive
// it.
//
// What the machine offers to protocols built on it: the raw ClientHello and
// a veto before anything is answered (on_client_hello), the certificate per
// connection (get_certificate), the ServerHello random (server_random), extra
// EncryptedExtensions (QUIC transport parameters) and the transcript.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tls/hello/hello.h"
#include "lib/tls/tlsengine/config.h"
#include "lib/tls/tlsengine/handshake.h"
#include "lib/tls/tlsengine/keyschedule.h"

namespace zarvo::tlsengine {

// One ECH key of a server: an ECHConfig, its HPKE private key, and whether
// the config goes to clients as a retry config.
struct EchServerKey {
  std::vector<uint8_t> config, private_key;
  bool send_as_retry = false;
};

// A certificate chain (DER, leaf first) with the leaf's private key. The key
// stays inside libcrypto; Sign runs the TLS 1.3 signature schemes it allows.
class ServerCertificate {
 public:
  // PEM text: one or more CERTIFICATE blocks; the key as PKCS #8, RSA or EC
  // PEM. The key must match the leaf.
  static Result<std::shared_ptr<const ServerCertificate>> FromPEM(std::string_view cert_pem,
                                                                  std::string_view key_pem);
  // DER chain and a DER private key (PKCS #8, or the RSA/EC forms).
  static Result<std::shared_ptr<const ServerCertificate>> FromDER(std::vector<Der> chain, ConstBytes key_der);

  ~ServerCertificate();
  // This key with another chain whose leaf carries the same public key, for
  // servers that issue a fresh leaf per connection; the key is not parsed
  // again and the leaf is not checked.
  std::shared_ptr<const ServerCertificate> WithChain(std::vector<Der> chain) const;
  const std::vector<Der>& Chain() const { return chain_; }
  // The TLS 1.3 signature schemes this key can make, in our order of
  // preference (ECDSA keys are bound to their curve's scheme).
  const std::vector<uint16_t>& Schemes() const { return schemes_; }
  // A signature of `content` under `scheme` (one of Schemes()).
  Result<std::vector<uint8_t>> Sign(uint16_t scheme, ConstBytes content) const;

  struct Key;

 private:
  ServerCertificate() = default;
  std::vector<Der> chain_;
  std::vector<uint16_t> schemes_;
  std::unique_ptr<Key> key_;
};
using ServerCertificatePtr = std::shared_ptr<const ServerCertificate>;

// What a server's callbacks learn of the ClientHello being answered.
struct ClientHelloInfo {
  std::string server_name;
  std::vector<std::string> alpn;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> signature_schemes;
  std::vector<uint16_t> versions;
  // The whole hello (every extension, the session id, the random) and its
  // bytes as received (handshake header included).
  const hello::ClientHello* hello = nullptr;
  ConstBytes raw;
};

enum class ClientAuth {
  None,
  Request,  // ask; a client without a certificate is let through
  Require,  // ask; a client without one fails with certificate_required
};

// What a QUIC server decides 0-RTT on once the ticket checked out (first
// identity, same suite and ALPN, ticket age within the tolerance).
struct EarlyDataOffer {
  ConstBytes ticket_data;  // what QuicServerSettings::ticket_data stored
  ConstBytes binder;       // the accepted PSK binder (one per ClientHello)
  std::string alpn;
};

// QUIC mode of the server machine (see QuicClientSettings).
struct QuicServerSettings {
  // Our encoded transport parameters for a client that sent `client_params`;
  // an error fails the handshake (with its alert if it names one).
  std::function<Result<std::vector<uint8_t>>(ConstBytes client_params)> transport_parameters;
  uint16_t codepoint = kExtQuicTransportParameters;
  // Tickets allow 0-RTT, and offered 0-RTT is accepted when `accept_early_data`
  // agrees (absent: accepted).
  bool early_data = false;
  std::function<bool(const EarlyDataOffer&)> accept_early_data;
  // Stored in each ticket (the limits 0-RTT must keep to).
  std::function<std::vector<uint8_t>()> ticket_data;
  // How far the client's idea of the ticket's age may be off.
  std::chrono::milliseconds max_ticket_age_skew{10000};
};

struct ServerConfig {
  // TLS 1.3 suites in the server's order of preference.
  std::vector<uint16_t> cipher_suites = {0x1301, 0x1302, 0x1303};
  // Key exchange groups in the server's order of preference. A group the
  // client sent a key share for wins over a preferred one that would need a
  // HelloRetryRequest.
  std::vector<uint16_t> groups = {hello::kX25519MLKEM768, hello::kX25519, hello::kSecp256r1,
                                  hello::kSecp384r1};
  // Application protocols in the server's order of preference. Empty: ALPN
  // is ignored. A client offering ALPN without overlap is refused.
  std::vector<std::string> alpn;

  // Chooses the certificate per ClientHello; without it the first of
  // `certificates` that the client can verify is used.
  std::function<Result<ServerCertificatePtr>(const ClientHelloInfo&)> get_certificate;
  std::vector<ServerCertificatePtr> certificates;
  // Signature schemes used although the client does not list them (servers
  // of camouflage protocols sign with what their clients accept anyway).
  std::vector<uint16_t> extra_signature_schemes;

  // Client certificates. A request needs verify_client, which receives the
  // client's chain (DER, leaf first, never empty) after its CertificateVerify
  // has been checked; its error fails the handshake with bad_certificate.
  ClientAuth client_auth = ClientAuth::None;
  std::function<Result<void>(const std::vector<Der>& chain)> verify_client;

  // Session tickets (psk_dhe_ke resumption): tickets are sealed with this
  // key; without it none are issued and offered ones are ignored.
  std::optional<std::array<uint8_t, 32>> ticket_key;
  uint32_t ticket_lifetime = 7 * 24 * 3600;  // seconds
  // The clock of the tickets (the system clock when absent).
  std::function<std::chrono::system_clock::time_point()> time;

  // Sees the ClientHello before anything is answered; an error ends the
  // handshake without an alert (nothing has been written to the client, so
  // the caller may hand the connection elsewhere).
  std::function<Result<void>(const ClientHelloInfo&)> on_client_hello;
  // Writes the ServerHello random (the default is 32 random bytes).
  std::function<void(const ClientHelloInfo&, std::span<uint8_t, 32> random)> server_random;
  // Runs after server_random with the ServerHello as built, its random
  // zeroed, and may rewrite the random (protocols that seal the random over
  // the hello that carries it).
  std::function<void(const ClientHelloInfo&, ConstBytes server_hello, std::span<uint8_t, 32> random)>
      seal_server_random;
  // Extra EncryptedExtensions entries (QUIC's transport parameters); the
  // client's own extensions are in ClientHelloInfo::hello.
  std::function<Result<std::vector<hello::Extension>>(const ClientHelloInfo&)> encrypted_extensions;
  // Encrypted ClientHello keys, asked for per connection.
  std::function<std::vector<EchServerKey>()> get_ech_keys;

  // The record_size_limit answered to a client that sends one (RFC 8449,
  // 64 to 16385, the content type byte included); 0: 16385, no limit below
  // the protocol's. Records to such a client honour its own limit.
  uint16_t record_size_limit = 0;

  RecordObserverFn record_observer;

  // Set: the handshake runs for a QUIC connection.
  std::optional<QuicServerSettings> quic;
};

class ServerHandshake {
 public:
  explicit ServerHandshake(ServerConfig cfg);

  // One complete handshake message (header included) read at `level`.
  Result<void> HandleMessage(Level level, ConstBytes msg);
  std::vector<HandshakeEvent> TakeEvents();

  bool Complete() const { return state_ == St::Done; }
  // The answer went out (the client's last flight is still to come).
  bool Answered() const { return state_ >= St::WaitClientCert; }
  const ConnectionState& State() const { return cs_; }
  const ServerConfig& GetConfig() const { return cfg_; }
  // The record_size_limit both sides sent (if the client sent one).
  const RecordSizeLimit& RecordLimit() const { return record_limit_; }

  // The ClientHello answered (the second one after a retry), raw and
  // parsed; the raw ServerHello; the transcript so far.
  const std::vector<uint8_t>& RawClientHello() const { return raw_ch_; }
  const hello::ClientHello& ClientHello() const { return ch_; }
  const std::vector<uint8_t>& RawServerHello() const { return raw_sh_; }
  const std::vector<uint8_t>& Transcript() const { return transcript_; }

  // QUIC mode: the client's transport parameters (from its hello).
  const std::vector<uint8_t>& PeerTransportParameters() const { return peer_transport_parameters_; }

  // RFC 8446 7.5 exporter (after the handshake).
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, ConstBytes context,
                                                    size_t length) const;
  // A KeyUpdate of our own (events: the message, then the new write secret).
  Result<void> UpdateWriteKey(bool request_peer);
  // Another NewSessionTicket (one is sent when the handshake completes).
  Result<void> SendSessionTicket();

 private:
  enum class St { WaitCH, WaitCH2, WaitClientCert, WaitClientCV, WaitClientFinished, Done };
  struct Chosen;

  Result<void> OnClientHello(ConstBytes msg);
  // Picks the ClientHello this handshake answers and records it (raw_ch_,
  // ch_). Where an encrypted inner hello would take the outer one's place.
  Result<void> SelectClientHello(ConstBytes raw, hello::ClientHello outer);
  // A second ClientHello must be the first one with only what the retry
  // asked for changed.
  Result<void> CheckSecondHello(const hello::ClientHello& ch) const;
  // Writes the ServerHello random; the ServerHello is complete otherwise
  // and the transcript holds everything before it.
  void FillServerRandom(hello::ServerHello& sh);
  Result<void> SendHelloRetry(const Chosen& c);
  Result<void> Answer(Chosen c);
  // A valid ticket and binder among the offered identities: the PSK.
  Result<std::optional<std::vector<uint8_t>>> AcceptPsk(const Chosen& c);
  Result<void> OnClientCertificate(ConstBytes msg);
  Result<void> OnClientCertificateVerify(ConstBytes msg);
  Result<void> OnClientFinished(ConstBytes msg);
  Result<void> OnPostHandshake(ConstBytes msg);
  ClientHelloInfo Info() const;

  void Append(ConstBytes msg) { transcript_.insert(transcript_.end(), msg.begin(), msg.end()); }
  std::vector<uint8_t> TranscriptHash() const;
  void Emit(HandshakeEvent::Kind k, Level l, std::vector<uint8_t> d);
  std::chrono::system_clock::time_point Now() const;

  ServerConfig cfg_;
  St state_ = St::WaitCH;
  std::vector<uint8_t> raw_ch_, raw_sh_, transcript_;
  hello::ClientHello ch_;
  std::optional<hello::ClientHello> first_ch_;  // before a retry
  uint16_t retry_group_ = 0;
  const CipherSuite* suite_ = nullptr;
  std::vector<uint8_t> handshake_secret_, master_secret_;
  std::vector<uint8_t> c_hs_, s_hs_, c_ap_, s_ap_, exporter_, resumption_;
  ConnectionState cs_;
  RecordSizeLimit record_limit_;
  std::vector<HandshakeEvent> events_;
  bool cert_requested_ = false;
  uint16_t psk_identity_ = 0;
  uint64_t tickets_sent_ = 0;
  std::optional<Error> failed_;  // a failed machine takes no more input
  // ECH: whether the first hello carried an offer, the keys asked for this
  // connection, and the context of an accepted offer (kept for the second
  // hello after a retry).
  bool ech_offered_ = false;
  std::vector<EchServerKey> ech_keys_;
  std::optional<ech::ServerContext> ech_;
  std::vector<uint8_t> peer_transport_parameters_;
  // QUIC 0-RTT: the accepted PSK's binder and whether its ticket lets
  // early data in (both set by AcceptPsk).
  std::vector<uint8_t> psk_binder_, ticket_app_data_;
  bool psk_allows_early_ = false;
};

// The alert description to send for an error of the server machine (0:
// send none, as for a ClientHello refused by on_client_hello). The same as
// AlertFor: both machines carry their alert the same way.
uint8_t ServerAlertFor(const Error& err);

}  // namespace zarvo::tlsengine
