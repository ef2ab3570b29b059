// Browser-shaped ClientHellos. A preset is named by a client and a version
// text ("Chrome" "133"); building one yields a fresh hello (random, session
// id, GREASE values, key shares and, for presets that shuffle, extension
// order drawn per connection) plus the private keys of its key shares.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"
#include "lib/tls/hello/hello.h"
#include "lib/tls/hello/keyshare.h"

namespace zarvo::tlsengine::hello {

// Probabilities steering the randomized generator (0..1). The engine's TLS
// client settings use this record under the name tls::Weights.
struct Weights {
  double Extensions_Append_ALPN = 0.7;
  double TLSVersMax_Set_VersionTLS13 = 0.4;
  double CipherSuites_Remove_RandomCiphers = 0.4;
  double SigAndHashAlgos_Append_ECDSAWithSHA1 = 0.63;
  double SigAndHashAlgos_Append_ECDSAWithP521AndSHA512 = 0.59;
  double SigAndHashAlgos_Append_PSSWithSHA256 = 0.51;
  double SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512 = 0.063;
  double CurveIDs_Append_X25519 = 0.71;
  double CurveIDs_Append_CurveP521 = 0.46;
  double Extensions_Append_Padding = 0.62;
  double Extensions_Append_Status = 0.74;
  double Extensions_Append_SCT = 0.46;
  double Extensions_Append_Reneg = 0.75;
  double Extensions_Append_EMS = 0.77;
  double FirstKeyShare_Set_CurveP256 = 0.25;
  double Extensions_Append_ALPS = 0.33;
};
const Weights& DefaultWeights();

using Seed = std::array<uint8_t, 32>;
Seed NewSeed();

struct HelloID {
  std::string client;
  std::string version;
  std::shared_ptr<const Seed> seed;        // randomized hellos only
  std::shared_ptr<const Weights> weights;  // randomized hellos only
};

inline constexpr const char* kRandomizedClient = "Randomized";
// The shape used when no preset is given (the engine's own default hello).
inline constexpr const char* kDefaultClient = "Default";

struct BuildOptions {
  // Sent as SNI unless empty or an IP literal (as browsers do).
  std::string server_name;
  // Replaces the preset's ALPN list when set; an empty list drops ALPN.
  std::optional<std::vector<std::string>> alpn;
};

struct BuiltHello {
  ClientHello hello;
  std::vector<KeyShareKey> keys;  // one per non-GREASE key share sent
  // The preset resumes with pre_shared_key (as the last extension) when a
  // session is at hand; the handshake adds it.
  bool resumes_with_psk = false;
  // Extensions this client sends unchanged in both hellos of an Encrypted
  // ClientHello offer and so compresses out of the inner one (only those
  // that really come out identical are compressed).
  std::vector<uint16_t> ech_compress;
};

// Every preset the builder knows, as (client, version).
std::vector<std::pair<std::string, std::string>> PresetIDs();
bool HasPreset(const std::string& client, const std::string& version);

Result<BuiltHello> BuildClientHello(const HelloID& id, const BuildOptions& opts);

// Drops the key of a group no longer offered (after ClientHello edits), so
// the keys match the key_share extension again.
void SyncKeys(BuiltHello& b);

}  // namespace zarvo::tlsengine::hello
