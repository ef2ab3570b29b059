// HPKE (RFC 9180), base mode: the public-key encryption that Encrypted
// ClientHello seals the inner ClientHello with.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/crypto/aead.h"

namespace zarvo::crypto::hpke {

enum class KemId : uint16_t {
  kDhkemP256HkdfSha256 = 0x0010,
  kDhkemX25519HkdfSha256 = 0x0020,
};
enum class KdfId : uint16_t {
  kHkdfSha256 = 0x0001,
  kHkdfSha384 = 0x0002,
  kHkdfSha512 = 0x0003,
};
enum class AeadId : uint16_t {
  kAes128Gcm = 0x0001,
  kAes256Gcm = 0x0002,
  kChaCha20Poly1305 = 0x0003,
  kExportOnly = 0xffff,
};

struct Suite {
  KemId kem = KemId::kDhkemX25519HkdfSha256;
  KdfId kdf = KdfId::kHkdfSha256;
  AeadId aead = AeadId::kAes128Gcm;
};

// Whether the identifiers name algorithms this package has (ECH configs
// list suites by number; unknown ones are skipped, not errors).
bool Supported(uint16_t kem);
bool Supported(uint16_t kdf, uint16_t aead);

struct KeyPair {
  std::vector<uint8_t> private_key;
  std::vector<uint8_t> public_key;
};

// A fresh key pair, and DeriveKeyPair of RFC 9180 from input key material.
KeyPair GenerateKeyPair(KemId kem);
KeyPair DeriveKeyPair(KemId kem, ConstBytes ikm);
// The public key of a private key ("hpke: invalid private key").
Result<std::vector<uint8_t>> PublicKeyOf(KemId kem, ConstBytes private_key);

// "hpke: message limit reached": the sequence number is exhausted.
const Error& ErrMessageLimit();
// "hpke: export-only context" for Seal/Open under the export-only AEAD.
const Error& ErrExportOnly();

// An encryption context of either side. Used by one thread at a time.
class Context {
 public:
  ~Context();
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;

  // Bytes the AEAD adds to a sealed message (0 for export-only).
  size_t Overhead() const;

  // Sender: seals pt with the next sequence number. out holds pt.size() +
  // Overhead() bytes and may start where pt starts (other sizes are
  // programming faults and abort, as Aead::Seal does).
  Result<void> Seal(Bytes out, ConstBytes pt, ConstBytes aad);
  Result<std::vector<uint8_t>> Seal(ConstBytes pt, ConstBytes aad);
  // Recipient: opens ct with the next sequence number; a failure
  // (ErrOpen()) leaves the sequence number where it was.
  Result<void> Open(Bytes out, ConstBytes ct, ConstBytes aad);
  Result<std::vector<uint8_t>> Open(ConstBytes ct, ConstBytes aad);

  // The secret exporter: out.size() bytes (at most 255 hash lengths;
  // "hpke: export length too large").
  Result<void> Export(ConstBytes exporter_context, Bytes out) const;
  Result<std::vector<uint8_t>> Export(ConstBytes exporter_context, size_t length) const;

  // The key schedule's results (for checks against published vectors).
  ConstBytes Key() const;
  ConstBytes BaseNonce() const;
  ConstBytes ExporterSecret() const;
  uint64_t Sequence() const;

  struct State;

 private:
  friend struct ContextAccess;
  explicit Context(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

struct SenderSetup {
  std::vector<uint8_t> enc;  // the encapsulated key for the recipient
  Context context;
};

// SetupBaseS: encapsulates to the recipient's public key pkR (32 bytes for
// X25519, 65 uncompressed for P-256). A key that is malformed, off the curve
// or gives a zero shared secret fails with "hpke: invalid public key".
Result<SenderSetup> SetupBaseS(const Suite& suite, ConstBytes pkR, ConstBytes info);
// The same with the ephemeral key derived from ikmE (for known-answer tests).
Result<SenderSetup> SetupBaseSDerand(const Suite& suite, ConstBytes pkR, ConstBytes info, ConstBytes ikmE);
// SetupBaseR: the recipient's context for enc under its private key skR.
// "hpke: invalid encapsulated key" or "hpke: invalid private key".
Result<Context> SetupBaseR(const Suite& suite, ConstBytes enc, ConstBytes skR, ConstBytes info);

}  // namespace zarvo::crypto::hpke
