// The TLS 1.3 client handshake as a state machine without I/O: handshake
// messages go in and out tagged with their encryption level, and traffic
// secrets are reported per level. The record layer over a stream (TlsConn)
// drives it; a QUIC transport can drive the same machine later.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib/tls/hello/hello.h"
#include "lib/tls/hello/presets.h"
#include "lib/tls/tlsengine/alert.h"
#include "lib/tls/tlsengine/config.h"
#include "lib/tls/tlsengine/ech.h"
#include "lib/tls/tlsengine/keyschedule.h"
#include "lib/tls/tlsengine/record.h"

namespace zarvo::tlsengine {

// Encryption levels; Early is QUIC's 0-RTT (the client's early traffic
// secret), never used over records.
enum class Level { Initial, Handshake, Application, Early };

struct HandshakeEvent {
  enum Kind {
    Send,              // data: one or more handshake messages to send at `level`
    ReadSecret,        // data: the peer's traffic secret for `level`
    WriteSecret,       // data: our traffic secret for `level`
    Complete,          // the handshake finished
    ChangeCipherSpec,  // TLS 1.2: send a ChangeCipherSpec record now
  };
  Kind kind;
  Level level;
  std::vector<uint8_t> data;
  const CipherSuite* suite = nullptr;
  // TLS 1.2 secrets are keys: data is the write key, iv the IV (salt),
  // mac_key the CBC suites' MAC key; etm: encrypt-then-MAC.
  bool tls12 = false;
  std::vector<uint8_t> iv;
  std::vector<uint8_t> mac_key;
  bool etm = false;
};

struct SessionTicket {
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  std::vector<uint8_t> nonce, ticket;
};

class ClientHandshake {
 public:
  explicit ClientHandshake(Config cfg);

  // Builds the ClientHello from the preset (once; later calls keep edits).
  Result<void> BuildHello();
  // The hello to edit before Start (session id, random, extensions); keys
  // of dropped key shares are forgotten at Start. With an ECH offer both
  // hellos are made from it at Start (the outer one keeps its random).
  hello::BuiltHello& Hello() { return hello_; }
  // Sends the ClientHello (builds it first if needed).
  Result<void> Start();
  // One complete handshake message (header included) read at `level`.
  Result<void> HandleMessage(Level level, ConstBytes msg);
  // TLS 1.2: the server's ChangeCipherSpec arrived.
  Result<void> HandleChangeCipherSpec();
  // The server answered with TLS 1.2.
  bool IsTLS12() const { return tls12_; }
  std::vector<HandshakeEvent> TakeEvents();

  bool Complete() const { return state_ == St::Done; }
  const ConnectionState& State() const { return cs_; }
  const Config& GetConfig() const { return cfg_; }
  // The record_size_limit both sides sent (if they did).
  const RecordSizeLimit& RecordLimit() const { return record_limit_; }

  // For protocols that look inside: the raw ClientHello sent (the latest
  // after a retry), the raw ServerHello, the full transcript so far.
  const std::vector<uint8_t>& RawClientHello() const { return raw_ch_; }
  // With an ECH offer: the latest ClientHelloInner (what the transcript
  // holds when the server accepts).
  const std::vector<uint8_t>& RawInnerClientHello() const { return ech_inner_raw_; }
  const std::vector<uint8_t>& RawServerHello() const { return raw_sh_; }
  const std::vector<uint8_t>& Transcript() const { return transcript_; }
  const std::vector<SessionTicket>& Tickets() const { return tickets_; }
  // The server's EncryptedExtensions entries as it sent them, in order (a
  // QUIC transport reads its peer's transport_parameters, 0x39, here; its
  // own go into Hello() before Start).
  const std::vector<hello::Extension>& EncryptedExtensions() const { return encrypted_extensions_; }
  // QUIC mode: the server's transport parameters (from EncryptedExtensions).
  const std::vector<uint8_t>& PeerTransportParameters() const { return peer_transport_parameters_; }
  // The session offered for resumption (with what it remembered), if any.
  const std::optional<ClientSession>& OfferedSession() const { return session_; }

  // RFC 8446 7.5 exporter (after the handshake).
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, ConstBytes context,
                                                    size_t length) const;
  // A KeyUpdate of our own (events: the message, then the new write secret).
  Result<void> UpdateWriteKey(bool request_peer);

 private:
  enum class St {
    Init,
    WaitSH,
    WaitEE,
    WaitCertOrCR,
    WaitCert,
    WaitCV,
    WaitFinished,
    Done,
    // TLS 1.2
    WaitCert12,
    WaitSKE12,
    WaitSHD12,
    WaitCCS12,
    WaitFinished12,
  };
  Result<void> OnServerHello(ConstBytes msg);
  Result<void> OnHelloRetry(const hello::ServerHello& sh, ConstBytes msg);
  Result<void> OnEncryptedExtensions(ConstBytes msg);
  Result<void> OnCertificateRequest(ConstBytes msg);
  // msg: the Certificate message; as_sent: what the transcript records
  // (the CompressedCertificate when the server compressed it).
  Result<void> OnCertificate(ConstBytes msg, ConstBytes as_sent);
  Result<void> OnCertificateVerify(ConstBytes msg);
  Result<void> OnFinished(ConstBytes msg);
  Result<void> OnPostHandshake(ConstBytes msg);
  Result<void> OnServerHello12(const hello::ServerHello& sh, ConstBytes msg);
  Result<void> Handle12(uint8_t type, ConstBytes msg);
  Result<void> OnCertificate12(ConstBytes msg);
  Result<void> OnServerKeyExchange12(ConstBytes msg);
  Result<void> OnServerHelloDone12(ConstBytes msg);
  Result<void> OnFinished12(ConstBytes msg);
  // The TLS 1.2 keys of one direction out of the key block.
  HandshakeEvent Keys12(HandshakeEvent::Kind kind, bool client_side) const;
  Result<void> CheckALPN(ConstBytes ext_data);
  Result<void> CheckPeerChain(std::vector<Der> chain);
  // Seals both hellos of the ECH offer from hello_ (first or retry).
  Result<void> SealEch();
  Result<void> OnCertificateRequest12(ConstBytes msg);
  // What get_client_certificate picked for the request and the scheme to
  // sign with; nothing: answer with an empty Certificate.
  struct ChosenCertificate {
    ClientCertificate cert;
    uint16_t scheme;
  };
  Result<std::optional<ChosenCertificate>> ChooseClientCertificate() const;
  // The client's Certificate and CertificateVerify for a request (TLS 1.3).
  Result<void> ClientCertificateFlight(std::vector<uint8_t>& flight);
  void OfferSession();
  // QUIC mode: the hello's adjustments (TLS 1.3 only, no session id, the
  // transport parameters) and its checks.
  Result<void> PrepareQuicHello();
  // QUIC mode: 0-RTT keys once the hello offering early data is out.
  void EmitEarlySecret();
  // Marshals the hello and, when a PSK is offered, fills in its binder over
  // `prefix` (the transcript before this hello) and the truncated hello.
  std::vector<uint8_t> MarshalHello(ConstBytes prefix);
  void Append(ConstBytes msg) { transcript_.insert(transcript_.end(), msg.begin(), msg.end()); }
  std::vector<uint8_t> TranscriptHash() const;
  void Emit(HandshakeEvent::Kind k, Level l, std::vector<uint8_t> d);

  Config cfg_;
  St state_ = St::Init;
  bool built_ = false;
  bool retried_ = false;
  hello::BuiltHello hello_;
  std::vector<uint8_t> raw_ch_, raw_sh_, transcript_;
  const CipherSuite* suite_ = nullptr;
  std::vector<uint8_t> handshake_secret_, master_secret_;
  std::vector<uint8_t> c_hs_, s_hs_, c_ap_, s_ap_, exporter_, resumption_;
  std::optional<std::vector<uint8_t>> cert_request_context_;
  CertificateRequest cert_request_;
  ConnectionState cs_;
  std::vector<uint16_t> offered_sigalgs_;
  std::vector<SessionTicket> tickets_;
  std::vector<hello::Extension> encrypted_extensions_;
  std::vector<uint8_t> peer_transport_parameters_;
  std::vector<HandshakeEvent> events_;
  uint16_t alps_type_ = 0;                // the ALPS code point the server answered with
  std::optional<ClientSession> session_;  // offered for resumption
  bool psk_accepted_ = false;
  // ECH: the offer, the inner hello and its transcript (which replaces
  // the outer one on acceptance), and what the server answered.
  std::optional<ech::Client> ech_;
  std::vector<uint8_t> ech_inner_raw_, ech_transcript_, ech_retry_configs_;
  bool ech_rejected_ = false;
  bool ech_hrr_accepted_ = false;
  RecordSizeLimit record_limit_;
  // TLS 1.2
  bool tls12_ = false;
  bool ems_ = false;
  bool etm_ = false;
  std::array<uint8_t, 32> server_random_{};
  std::vector<uint8_t> ske_point_;
  uint16_t ske_group_ = 0;
  std::vector<uint8_t> key_block_;
};

}  // namespace zarvo::tlsengine
