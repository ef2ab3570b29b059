// A WireGuard device as a state machine without I/O: it takes the time,
// the IP packets to send and the datagrams that arrive, and answers with
// the datagrams to send to its peers and the IP packets that came out of
// the tunnel. It never reads a clock, a socket or a random source of its
// own: the caller passes the time and the environment (randomness for
// ephemeral keys, indexes, jitter and the cookie secret; the wall clock for
// the handshake timestamps), so the tests run on a manual clock.
//
// Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s, both roles; mac1 always checked,
// cookie replies while under load and mac2 once a cookie is held;
// timestamps must grow; a 2048-message replay window; cryptokey routing
// both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "lib/wireguard/noise.h"

namespace zarvo::wireguard {

using Time = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kRekeyAfterTime{120}, kRejectAfterTime{180}, kRekeyAttemptTime{90},
    kRekeyTimeout{5}, kKeepaliveTimeout{10}, kCookieLifetime{120};
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr size_t kReplayWindow = 2048;
// Keys are wiped this long after the last handshake when no new one came.
inline constexpr std::chrono::seconds kZeroKeysAfter = 3 * kRejectAfterTime;

struct PeerConfig {
  Key public_key{};
  Key preshared_key{};
  std::vector<netip::Prefix> allowed_ips;
  std::optional<netip::AddrPort> endpoint;
  std::chrono::seconds persistent_keepalive{0};
};

// AmneziaWG, first generation: junk datagrams before each initiation,
// random prefixes on initiations (s1) and responses (s2), and h1-h4 in the
// place of the four message types. All zero (and 1-4): plain WireGuard.
struct Amnezia {
  int jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0;
  uint32_t h1 = 1, h2 = 2, h3 = 3, h4 = 4;
  bool Plain() const { return jc == 0 && s1 == 0 && s2 == 0 && h1 == 1 && h2 == 2 && h3 == 3 && h4 == 4; }
};

struct DeviceEnv {
  std::function<void(std::span<uint8_t>)> random;
  std::function<std::chrono::system_clock::time_point()> wall;
};

// What a call produced: datagrams for the network and packets for the stack.
struct Output {
  struct Datagram {
    size_t peer;
    netip::AddrPort to;
    std::vector<uint8_t> bytes;
  };
  std::vector<Datagram> datagrams;
  std::vector<std::vector<uint8_t>> packets;
};

// Counters seen within the window behind the highest one.
class ReplayWindow {
 public:
  // Whether counter is new (and marks it).
  bool Accept(uint64_t counter);

 private:
  std::array<uint64_t, kReplayWindow / 64> bits_{};
  uint64_t top_ = 0;
  bool any_ = false;
};

class Device {
 public:
  Device(const Key& private_key, DeviceEnv env);
  ~Device();
  Key PublicKey() const;
  // One text of the configuration protocol ("key=value" lines: private_key,
  // listen_port, fwmark, replace_peers; per peer from its public_key on:
  // update_only, remove, preshared_key, endpoint, persistent_keepalive_interval,
  // replace_allowed_ips, allowed_ip, protocol_version). Keys in hex. A
  // failure names the key, never the value (keys are secrets); the lines
  // before it stay applied.
  Result<void> IpcSet(std::string_view text);
  size_t Peers() const { return peers_.size(); }
  const PeerConfig& PeerAt(size_t i) const;
  // Its index for the calls below.
  size_t AddPeer(PeerConfig config);
  void SetEndpoint(size_t peer, netip::AddrPort endpoint);
  void SetPrivateKey(const Key& private_key);
  void SetAmnezia(const Amnezia& a) { amnezia_ = a; }
  // Under load, handshakes without a valid mac2 get a cookie reply.
  void SetUnderLoad(bool on) { under_load_ = on; }

  // An IP packet to the peer whose allowed IPs hold its destination; it
  // waits for a handshake when there is no session (up to 128 of them).
  void SendPacket(std::span<const uint8_t> packet, Time now, Output& out);
  void Receive(std::span<const uint8_t> datagram, const netip::AddrPort& from, Time now, Output& out);
  void OnTimer(Time now, Output& out);
  std::optional<Time> NextWake() const;

  // For tests and status.
  bool HasSession(size_t peer, Time now) const;
  uint64_t HandshakesSent(size_t peer) const;
  bool HoldsCookie(size_t peer) const;
  // Whether any session key is kept for the peer.
  bool HoldsKeys(size_t peer) const;

  struct Peer;

 private:
  void StartHandshake(Peer& p, Time now, Output& out, bool fresh_attempt);
  void SendInitiation(Peer& p, Time now, Output& out);
  void ConsumeInitiation(std::span<const uint8_t> m, const netip::AddrPort& from, Time now, Output& out);
  void ConsumeResponse(std::span<const uint8_t> m, const netip::AddrPort& from, Time now, Output& out);
  void ConsumeCookie(std::span<const uint8_t> m, Time now);
  void ConsumeTransport(std::span<const uint8_t> m, const netip::AddrPort& from, Time now, Output& out);
  // Checks mac1 (and mac2 under load, answering with a cookie); whether
  // the handshake message goes on.
  bool CheckMacs(std::span<const uint8_t> m, const netip::AddrPort& from, Time now, Output& out);
  void SendTransport(Peer& p, std::span<const uint8_t> packet, Time now, Output& out);
  void FlushStaged(Peer& p, Time now, Output& out);
  uint32_t NewIndex();
  // A message of ours as it goes on the wire (AmneziaWG's form when set),
  // and one from the wire back in the plain form; nothing drops it.
  void Emit(Output& out, size_t peer, const netip::AddrPort& to, std::vector<uint8_t> m);
  std::optional<std::vector<uint8_t>> Unframe(std::span<const uint8_t> d) const;
  Mac CookieFor(const netip::AddrPort& from, Time now);

  Key private_key_, public_key_;
  DeviceEnv env_;
  Key mac1_key_, cookie_key_;  // for messages to us
  std::vector<std::unique_ptr<Peer>> peers_;
  bool under_load_ = false;
  Amnezia amnezia_;
  Key cookie_secret_{};
  std::optional<Time> cookie_secret_at_;
};

}  // namespace zarvo::wireguard
