// Encrypted ClientHello (wire version 0xfe0d): choosing a config from an
// ECHConfigList, sealing the inner hello into the outer one, the acceptance
// signals in ServerHello and HelloRetryRequest, and the server's pure steps
// (opening an outer hello, writing the acceptance signals, retry configs).
//
// The inner hello carries the real server name; the outer one, the only
// one on the wire, keeps the preset's shape with the config's public name
// as SNI and the real encrypted_client_hello extension where the preset
// sends its GREASE one. Both share key shares, so the handshake keys work
// whichever hello the server answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/crypto/hpke.h"
#include "engine/common/errors/errors.h"
#include "lib/tls/tlsengine/alert.h"
#include "lib/tls/hello/hello.h"
#include "lib/tls/tlsengine/keyschedule.h"

namespace zarvo::tlsengine {
// A server's ECH key (config, HPKE private key, send-as-retry flag); the
// TLS server declares it (server.h).
struct EchServerKey;
}  // namespace zarvo::tlsengine

namespace zarvo::tlsengine::ech {

inline constexpr uint16_t kVersion = 0xfe0d;
inline constexpr uint16_t kExtOuterExtensions = 0xfd00;
using tlsengine::kAlertECHRequired;

struct SymmetricSuite {
  uint16_t kdf = 0;
  uint16_t aead = 0;
};

// One ECHConfig of version 0xfe0d.
struct EchConfig {
  std::vector<uint8_t> raw;  // version, length and contents as published
  uint8_t config_id = 0;
  uint16_t kem_id = 0;
  std::vector<uint8_t> public_key;
  std::vector<SymmetricSuite> suites;
  uint8_t max_name_length = 0;
  std::string public_name;
  std::vector<hello::Extension> extensions;
};

// The configs of a list (entries of other versions are skipped). Strict:
// every entry must fill its declared length exactly.
Result<std::vector<EchConfig>> ParseConfigList(ConstBytes list);
// Exactly one ECHConfig (a server key's config).
Result<EchConfig> ParseConfig(ConstBytes raw);

// The first config of the list a client can use (known KEM with a key of
// the right size, a supported suite, no unknown mandatory extension, a
// public name that is a DNS name) and the suite chosen for it.
struct Choice {
  EchConfig config;
  crypto::hpke::Suite suite;
};
Result<Choice> ChooseConfig(ConstBytes list);

// The payload of the error a rejected offer ends with ("tls: server
// rejected ECH"): the retry configs the server sent, once its certificate
// checked out for the public name (empty when it sent none).
struct RejectionError {
  std::vector<uint8_t> retry_config_list;
};
Error NewRejectionError(std::vector<uint8_t> retry_config_list);

// The 8 acceptance confirmation bytes. transcript: the handshake messages
// up to and including the ServerHello (its random's last 8 bytes zeroed) or
// the HelloRetryRequest (its ECH extension's 8 bytes zeroed).
std::array<uint8_t, 8> Confirmation(Hash h, ConstBytes inner_random, ConstBytes transcript, bool hello_retry);

// Client checks: whether the ServerHello message (after the inner
// transcript `before`) confirms acceptance, and whether a HelloRetryRequest
// message does (false without the extension; an extension of the wrong
// size is an error).
bool ServerHelloAccepts(Hash h, ConstBytes inner_random, ConstBytes before, ConstBytes server_hello);
Result<bool> HelloRetryAccepts(Hash h, ConstBytes inner_random, ConstBytes before, ConstBytes hello_retry);

// The two hellos of one offer.
struct ClientHellos {
  hello::ClientHello inner;        // as the server reconstructs it
  std::vector<uint8_t> inner_raw;  // its handshake message
  hello::ClientHello outer;
  std::vector<uint8_t> outer_raw;  // the message that goes on the wire
};

// The client side of one offer: the chosen config and the HPKE sender
// context (kept for the second hello after a HelloRetryRequest).
class Client {
 public:
  static Result<Client> New(ConstBytes config_list);

  const EchConfig& Config() const { return choice_.config; }
  const crypto::hpke::Suite& Suite() const { return choice_.suite; }
  const std::array<uint8_t, 32>& InnerRandom() const { return inner_random_; }

  // Makes both hellos from `base`: the preset's hello with the real server
  // name and every edit made to it. `compress` names the extensions the
  // preset sends unchanged in both hellos. The first call draws the inner
  // random and sets up HPKE; the next one (after a HelloRetryRequest) keeps
  // the random and seals under the same context with an empty enc.
  Result<ClientHellos> Seal(const hello::ClientHello& base, const std::vector<uint16_t>& compress);

 private:
  Choice choice_;
  std::optional<crypto::hpke::Context> ctx_;
  std::vector<uint8_t> enc_;
  std::array<uint8_t, 32> inner_random_{};
};

// --- Server side ---

// What a server keeps from the first ClientHello for the second one after
// a HelloRetryRequest.
struct ServerContext {
  crypto::hpke::Context hpke;
  crypto::hpke::Suite suite;
  uint8_t config_id = 0;
  std::array<uint8_t, 32> inner_random{};
};

struct Opened {
  hello::ClientHello inner;
  std::vector<uint8_t> inner_raw;  // the ClientHelloInner message
  ServerContext context;
};

// A first ClientHello: nothing when it carries no ECH offer or none of the
// keys opens it (the server answers the outer hello then, which rejects
// ECH), the inner hello when one does. A malformed offer, or an inner hello
// that opened but is malformed, is an error naming the alert to send.
Result<std::optional<Opened>> OpenClientHello(ConstBytes outer_msg, std::span<const EchServerKey> keys);
// The second ClientHello after a HelloRetryRequest that accepted ECH: it
// must carry the offer again (same config and suite, empty enc) and open
// under the same context; the ClientHelloInner message comes back.
Result<Opened> OpenRetryClientHello(ConstBytes outer_msg, ServerContext context);
// The inner hello from the outer hello and a decrypted
// EncodedClientHelloInner: outer extensions expanded, padding checked.
Result<hello::ClientHello> DecodeInner(const hello::ClientHello& outer, ConstBytes encoded);

// Writes the acceptance confirmation into the last 8 bytes of sh.random.
// before: the inner transcript up to the ServerHello.
void ConfirmServerHello(Hash h, ConstBytes inner_random, ConstBytes before, hello::ServerHello& sh);
// Adds the confirmation extension to a HelloRetryRequest. before: the
// message_hash message of the first ClientHelloInner.
void ConfirmHelloRetry(Hash h, ConstBytes inner_random, ConstBytes before, hello::ServerHello& hrr);
// The EncryptedExtensions data of the encrypted_client_hello extension: an
// ECHConfigList of the keys marked send_as_retry (nothing when none is).
std::optional<std::vector<uint8_t>> RetryConfigs(std::span<const EchServerKey> keys);

}  // namespace zarvo::tlsengine::ech
