// Package-only: a peer of the device with its sessions, shared by the
// device (device.cpp) and its configuration text (ipc.cpp).
#pragma once

#include <openssl/crypto.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "lib/wireguard/device.h"

namespace zarvo::wireguard {

namespace detail {

struct Keypair {
  Key send{}, recv{};
  uint32_t local = 0, remote = 0;
  uint64_t send_counter = 0;
  ReplayWindow replay;
  Time created{};
  bool initiator = false;
};

}  // namespace detail

struct Device::Peer {
  size_t index = 0;
  PeerConfig cfg;
  Key mac1_key{}, cookie_key{};  // for messages to this peer
  std::optional<Key> static_dh;  // DH of the two static keys
  // The handshake in progress.
  enum class Hs { kNone, kInitSent, kInitConsumed } hs = Hs::kNone;
  Key hash{}, chain{}, e_priv{}, e_remote{};
  uint32_t hs_local = 0, hs_remote = 0;
  std::optional<Mac> last_mac1;  // of our last handshake message, for a cookie reply
  std::optional<Mac> cookie;
  Time cookie_at{};
  std::optional<Tai64n> last_timestamp;
  std::optional<Time> last_init_at;  // of an initiation accepted from the peer
  std::unique_ptr<detail::Keypair> current, previous, next;
  std::deque<std::vector<uint8_t>> staged;
  uint64_t initiations = 0;
  // Timers.
  std::optional<Time> retry_at, attempt_start, keepalive_at, new_hs_at, persistent_at;
  // When the keys go if no handshake completes before.
  std::optional<Time> wipe_at;

  // Every session key and the handshake's secrets, zeroed.
  void Wipe() {
    for (auto* k : {&current, &previous, &next}) {
      if (*k) {
        OPENSSL_cleanse((*k)->send.data(), (*k)->send.size());
        OPENSSL_cleanse((*k)->recv.data(), (*k)->recv.size());
      }
      k->reset();
    }
    for (Key* k : {&hash, &chain, &e_priv, &e_remote}) OPENSSL_cleanse(k->data(), k->size());
    hs = Hs::kNone;
    wipe_at.reset();
  }

  bool Usable(const detail::Keypair* k, Time now) const {
    return k && now - k->created < kRejectAfterTime && k->send_counter < kRejectAfterMessages;
  }
};

}  // namespace zarvo::wireguard
