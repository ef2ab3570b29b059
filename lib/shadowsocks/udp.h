// Datagram sealing of every method. A datagram carries its own address:
// the destination from a client, the source in a reply.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "engine/common/netip/destination.h"
#include "lib/shadowsocks/cipher.h"

namespace zarvo::shadowsocks {

// "none" and the AEAD methods: [salt, sealed(] address, payload [)]. key
// is the master key (unused for "none").
Result<std::vector<uint8_t>> SealPacket(const Suite& s, ConstBytes key, const netip::Destination& addr,
                                        ConstBytes payload);
struct OpenedPacket {
  netip::Destination addr;
  ConstBytes payload;  // view into the packet given
};
// Opens in place (the packet's bytes are overwritten).
Result<OpenedPacket> OpenPacket(const Suite& s, ConstBytes key, Bytes packet);

// The 2022 datagram: session id, packet id and body (the body's layout is
// in protocol.h), with the AES layout (separate header sealed with AES,
// identity headers, the body sealed under a per-session key) or the
// XChaCha layout (random 24-byte nonce, everything sealed with the key).
struct Packet2022 {
  uint64_t session = 0;
  uint64_t packet = 0;
  std::vector<uint8_t> body;
};
// keys: the header key first, the session key last, identity headers for
// those between (AES layout); the XChaCha layout uses the last key only.
Result<std::vector<uint8_t>> Seal2022(const Suite& s, const std::vector<std::vector<uint8_t>>& keys,
                                      const Packet2022& p);
// header_key opens the separate header; user_key finds the session key
// (with identity headers: given the user hash, the user's key or nothing).
using UserLookup = std::function<std::optional<std::vector<uint8_t>>(const std::array<uint8_t, 16>&)>;
struct Opened2022 {
  Packet2022 packet;
  std::vector<uint8_t> user_key;
};
Result<Opened2022> Open2022(const Suite& s, ConstBytes header_key, ConstBytes user_key, const UserLookup& users,
                            ConstBytes packet);

}  // namespace zarvo::shadowsocks
