// The handshake and session messages of the Sudoku protocol ("kip", type,
// 2-byte length, payload), the two hellos, the key seed and user hash of the
// configured key, the directional keys and the replay guard of the server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::sudoku {

using net::Task;

inline constexpr uint8_t KIPTypeClientHello = 1;
inline constexpr uint8_t KIPTypeServerHello = 2;
inline constexpr uint8_t KIPTypeOpenTCP = 16;
inline constexpr uint8_t KIPTypeStartMux = 17;
inline constexpr uint8_t KIPTypeStartUoT = 18;
inline constexpr uint8_t KIPTypeSkipped = 20;

// The features a client offers; a server selects the offer masked with it.
inline constexpr uint32_t kKIPFeatures = 23;

// "kip protocol error": the cause of every framing and hello-length error.
const Error& ErrKIPProtocol();

struct KIPMessage {
  uint8_t Type = 0;
  std::vector<uint8_t> Payload;
};

Task<Result<void>> WriteKIPMessage(net::ConnPtr w, uint8_t type, std::vector<uint8_t> payload);
Task<Result<KIPMessage>> ReadKIPMessage(net::ConnPtr r);

struct KIPClientHello {
  int64_t Timestamp = 0;  // Unix seconds
  std::array<uint8_t, 8> UserHash{};
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ClientPub{};
  uint32_t Features = 0;
  uint32_t TableHint = 0;
  bool HasTableHint = false;

  std::vector<uint8_t> EncodePayload() const;
};

struct KIPServerHello {
  std::array<uint8_t, 16> Nonce{};
  std::array<uint8_t, 32> ServerPub{};
  uint32_t SelectedFeats = 0;

  std::vector<uint8_t> EncodePayload() const;
};

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> b);
Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> b);

// The key seed both ends derive from the configured key: a public point in
// canonical lower-case hex (a private key gives its public point), or the
// trimmed text.
std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);
// 8 bytes of SHA-256 over the key (its bytes when it is hex); zeros when
// the key is blank.
std::array<uint8_t, 8> KIPUserHashFromKey(std::string_view key);

struct DirectionalKeys {
  std::vector<uint8_t> c2s, s2c;
};
DirectionalKeys DerivePSKDirectionalBases(std::string_view seed);
Result<DirectionalKeys> DeriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                                      std::span<const uint8_t> nonce);
Result<std::array<uint8_t, 32>> X25519SharedSecret(const std::array<uint8_t, 32>* priv,
                                                   std::span<const uint8_t> peer_pub);

// Refuses a client hello nonce seen for the same user within 60 seconds.
// One guard serves every server handshake of the process: its owner passes
// it to each. Sets of users that stayed silent for a window are dropped, so
// random user hashes cannot grow it without bound.
class ReplayGuard {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kMaxEntries = 4096;

  bool Allow(const std::string& user_hash, Clock::time_point now, const std::array<uint8_t, 16>& nonce);
  // User sets held now; for tests.
  size_t Users() const;

 private:
  struct NonceSet {
    std::mutex mu;
    std::unordered_map<std::string, Clock::time_point> m;
    Clock::time_point last_prune{};
    bool dead = false;
  };
  void Prune(NonceSet& s, Clock::time_point now);
  void Sweep(Clock::time_point now);

  mutable std::mutex users_mu_;
  std::unordered_map<std::string, std::shared_ptr<NonceSet>> users_;
  Clock::time_point last_sweep_{};
};

enum class SessionType { TCP = 0, UoT = 1, Multiplex = 2 };

struct HandshakeMeta {
  std::string UserHash;  // 16 lower-case hex characters
};

struct ServerSession {
  net::ConnPtr Conn;
  SessionType Type = SessionType::TCP;
  std::string Target;
  std::string UserHash;
};

// Reads the first session message (skipping KIPTypeSkipped).
Task<Result<ServerSession>> ReadServerSession(net::ConnPtr c, std::optional<HandshakeMeta> meta);

}  // namespace zarvo::sudoku
