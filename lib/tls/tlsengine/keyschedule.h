// TLS 1.3 key schedule pieces (RFC 8446 section 7) on libcrypto's HMAC.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::tlsengine {

using ConstBytes = std::span<const uint8_t>;

enum class Hash { SHA256, SHA384 };

size_t HashSize(Hash h);
std::vector<uint8_t> HashOf(Hash h, ConstBytes data);
std::vector<uint8_t> Hmac(Hash h, ConstBytes key, ConstBytes data);
std::vector<uint8_t> HkdfExtract(Hash h, ConstBytes salt, ConstBytes ikm);
std::vector<uint8_t> HkdfExpand(Hash h, ConstBytes prk, ConstBytes info, size_t length);
// HKDF-Expand-Label with the "tls13 " prefix.
std::vector<uint8_t> ExpandLabel(Hash h, ConstBytes secret, std::string_view label, ConstBytes context,
                                 size_t length);
// Derive-Secret over an already computed transcript hash.
std::vector<uint8_t> DeriveSecret(Hash h, ConstBytes secret, std::string_view label, ConstBytes transcript_hash);

// The steps of the schedule both handshake machines walk (RFC 8446 7.1).
// Handshake Secret from the PSK (empty: none) and the (EC)DHE secret.
std::vector<uint8_t> HandshakeSecret(Hash h, ConstBytes psk, ConstBytes shared_secret);
// Master Secret from the Handshake Secret.
std::vector<uint8_t> MasterSecret(Hash h, ConstBytes handshake_secret);
// Finished verify_data (4.4.4) under a traffic secret.
std::vector<uint8_t> FinishedData(Hash h, ConstBytes traffic_secret, ConstBytes transcript_hash);
// A resumption PSK's binder (4.2.11.2) over the hash of the hello so far.
std::vector<uint8_t> PskBinder(Hash h, ConstBytes psk, ConstBytes transcript_hash);
// The next application traffic secret after a KeyUpdate (7.2).
std::vector<uint8_t> NextTrafficSecret(Hash h, ConstBytes secret);
// The PSK of a ticket (4.6.1).
std::vector<uint8_t> ResumptionPsk(Hash h, ConstBytes resumption_secret, ConstBytes ticket_nonce);
// The exporter (7.5) under the exporter master secret.
std::vector<uint8_t> ExportKeyingMaterial13(Hash h, ConstBytes exporter_secret, std::string_view label,
                                            ConstBytes context, size_t length);

// A cipher suite's parameters (TLS 1.3 suites, and the TLS 1.2 suites the
// presets offer).
enum class KeyExchange : uint8_t {
  ECDHE,  // ephemeral key signed by the server's certificate
  RSA,    // the client encrypts the premaster secret to the certificate's key
};
// TLS 1.2 record MAC of the CBC suites; None for the AEAD suites.
enum class RecordMac : uint8_t { None, SHA1, SHA256, SHA384 };
struct CipherSuite {
  uint16_t id = 0;
  Hash hash = Hash::SHA256;  // TLS 1.3 hash, TLS 1.2 PRF hash
  size_t key_len = 16;
  bool chacha = false;
  bool ecdsa = false;  // TLS 1.2: the server's key is ECDSA (else RSA)
  KeyExchange kx = KeyExchange::ECDHE;
  RecordMac mac = RecordMac::None;  // set: CBC with this HMAC
  bool tdes = false;                // CBC with 3DES-EDE (else AES)

  bool cbc() const { return mac != RecordMac::None; }
  size_t MacLen() const {
    return mac == RecordMac::SHA1 ? 20 : mac == RecordMac::SHA256 ? 32 : mac == RecordMac::SHA384 ? 48 : 0;
  }
  // TLS 1.2 implicit IV bytes per direction in the key block.
  size_t FixedIvLen() const { return cbc() ? 0 : chacha ? 12 : 4; }
};
// The suite, or nothing for suites this engine cannot run under TLS 1.3.
const CipherSuite* FindTLS13Suite(uint16_t id);
// A TLS 1.2 suite: ECDHE (RSA or ECDSA) or RSA key exchange, with AES-GCM,
// ChaCha20-Poly1305, AES-CBC or 3DES-EDE-CBC.
const CipherSuite* FindTLS12Suite(uint16_t id);

// The TLS 1.2 PRF (RFC 5246 section 5) with the suite's hash.
std::vector<uint8_t> Prf12(Hash h, ConstBytes secret, std::string_view label, ConstBytes seed, size_t length);

}  // namespace zarvo::tlsengine
