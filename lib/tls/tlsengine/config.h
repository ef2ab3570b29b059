// Settings of one client connection of the engine's own TLS stack.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"
#include "lib/tls/hello/presets.h"

struct evp_pkey_st;

namespace zarvo::tlsengine {

using Der = std::vector<uint8_t>;

// What the handshake learnt; handed to the connection verifier and readable
// from the connection afterwards.
struct ConnectionState {
  uint16_t version = 0;
  bool handshake_complete = false;
  bool did_resume = false;
  uint16_t cipher_suite = 0;
  std::string negotiated_protocol;
  std::string server_name;
  std::vector<Der> peer_certificates;  // leaf first
  // What the verifier built from them: chains from the leaf to a trusted
  // root (empty when verification was skipped).
  std::vector<std::vector<Der>> verified_chains;
  std::vector<uint8_t> ocsp_response;
  std::vector<std::vector<uint8_t>> signed_certificate_timestamps;
  // TLS 1.2: the first Finished message's verify_data (RFC 5929
  // tls-unique); empty in TLS 1.3.
  std::vector<uint8_t> tls_unique;
  bool ech_accepted = false;
  uint16_t key_share_group = 0;  // the group of the ServerHello's key share
  bool hello_retry = false;
  // QUIC mode: 0-RTT was offered with a resumed session; the server took it.
  bool early_data_offered = false;
  bool early_data_accepted = false;
};

// Checks the server's chain (DER, leaf first) for the server name: the
// shared certificate verifier plugs in here. An error aborts the handshake;
// success yields the chains it built (leaf first, up to a trusted root),
// which the connection state then shows.
using VerifiedChains = std::vector<std::vector<Der>>;
using VerifyPeerFn =
    std::function<Result<VerifiedChains>(const std::vector<Der>& chain, const std::string& server_name)>;
// Runs after the server's Finished checked out, before the client's
// Finished is sent (REALITY's proof check lives here).
using VerifyConnectionFn = std::function<Result<void>(const ConnectionState& state)>;

// A TLS 1.3 session to resume: what a NewSessionTicket gave.
struct ClientSession {
  uint16_t cipher_suite = 0;
  std::vector<uint8_t> psk;  // the resumption PSK of the ticket
  std::vector<uint8_t> ticket;
  uint32_t lifetime = 0;  // seconds
  uint32_t age_add = 0;
  std::chrono::system_clock::time_point received;
  std::string alpn;
  std::vector<Der> peer_certificates;
  std::vector<std::vector<Der>> verified_chains;
  // QUIC mode: the ticket allows 0-RTT (max_early_data_size 0xffffffff),
  // and the server's transport parameters of the connection that got it
  // (0-RTT stays within what they allowed).
  bool early_data = false;
  std::vector<uint8_t> quic_transport_parameters;
};

// Sessions by server name, shared by connections (thread-safe).
class SessionCache {
 public:
  virtual ~SessionCache() = default;
  virtual std::optional<ClientSession> Get(const std::string& key) = 0;
  virtual void Put(const std::string& key, ClientSession s) = 0;
};
// A bounded cache that forgets the oldest names first.
std::shared_ptr<SessionCache> NewSessionCache(size_t capacity);

// A client certificate to answer a CertificateRequest with.
struct ClientCertificate {
  std::vector<Der> chain;            // leaf first
  std::shared_ptr<evp_pkey_st> key;  // the leaf's private key (RSA, ECDSA, Ed25519)
};
// What the server asked for.
struct CertificateRequest {
  std::vector<uint16_t> signature_schemes;
  std::vector<std::vector<uint8_t>> certificate_authorities;  // DER names
};
// Picks the certificate for a request; nothing means: send none.
using GetClientCertificateFn =
    std::function<Result<std::optional<ClientCertificate>>(const CertificateRequest& request)>;

// QUIC mode (RFC 9001): handshake messages travel in CRYPTO frames per
// encryption level, not in records. TLS 1.3 only, an empty legacy session
// id, no ChangeCipherSpec, ALPN required, TLS KeyUpdate refused (QUIC
// updates keys itself), the transport parameters carried both ways.
inline constexpr uint16_t kExtQuicTransportParameters = 0x39;
struct QuicClientSettings {
  // Our encoded transport parameters.
  std::vector<uint8_t> transport_parameters;
  uint16_t codepoint = kExtQuicTransportParameters;
  // Offer 0-RTT when the cached session allows it (its ALPN offered too).
  bool early_data = false;
};

enum class RecordDirection { Read, Write };
// Sees every raw TLS record (header included) as it crosses the wire.
using RecordObserverFn = std::function<void(RecordDirection dir, std::span<const uint8_t> record)>;

struct Config {
  std::string server_name;
  // The ClientHello shape; an empty client is the engine's default hello.
  hello::HelloID hello_id;
  // Replaces the preset's ALPN list when set.
  std::optional<std::vector<std::string>> alpn;
  // Skips VerifyPeer (the CertificateVerify signature is still checked:
  // it only proves the server holds the certificate's key).
  bool insecure_skip_verify = false;
  VerifyPeerFn verify_peer;
  VerifyConnectionFn verify_connection;
  // Signature schemes accepted in the server's CertificateVerify although
  // the hello does not offer them (REALITY servers sign with Ed25519 under
  // any preset, and clients of that world accept every scheme they know).
  std::vector<uint16_t> extra_signature_schemes;
  RecordObserverFn record_observer;
  // Where tickets go and come from; presets that resume offer them.
  std::shared_ptr<SessionCache> session_cache;
  // Version bounds (0: unset). A minimum above TLS 1.2 refuses a server
  // that answers with TLS 1.2; the hello itself keeps the preset's list.
  uint16_t min_version = 0;
  uint16_t max_version = 0;

  // Answers a server's CertificateRequest (TLS 1.3 and 1.2); absent: an
  // empty Certificate message.
  GetClientCertificateFn get_client_certificate;

  // Encrypted ClientHello: the ECHConfigList to offer. Empty: no offer (a
  // preset's GREASE ECH extension goes out as it is).
  std::vector<uint8_t> ech_config_list;
  // When the server rejects the offer its certificate must be valid for
  // the config's public name; this checks it (insecure_skip_verify does not
  // apply then). Absent: verify_peer with the public name.
  VerifyPeerFn ech_public_name_verify;
  // Replaces that check when set; the state holds the server's chain.
  VerifyConnectionFn ech_rejection_verify;

  // Set: the handshake runs for a QUIC connection (ClientHandshake only).
  std::optional<QuicClientSettings> quic;
  // Runs at Start on the hello as it will go out (QUIC extensions already
  // in, before a session is offered); an error fails Start.
  std::function<Result<void>(hello::BuiltHello&)> edit_hello;

  // TLS 1.2: ECDHE keys made before the hello, for protocols that commit to
  // them in it; the ClientKeyExchange uses the one of the server's curve
  // (a fresh key for any other curve).
  std::vector<hello::KeyShareKey> tls12_ecdhe_keys;
  // Sees each protected record the server sends during the handshake
  // (header included) before it is opened, and may change it in place
  // (camouflage protocols that hide a mask in one); returns whether it did.
  // An edited record that does not open is opened as it came;
  // protected_record_opened hears which of the two opened.
  std::function<bool(std::span<uint8_t> record, const ConnectionState& state)> edit_protected_record;
  std::function<void(bool edited_opened)> protected_record_opened;
};

}  // namespace zarvo::tlsengine
