// Salamander: each UDP packet is an 8-byte random salt followed by the
// QUIC packet XOR-ed with BLAKE2b-256(password || salt), repeated. It runs
// under QUIC as a packet obfuscator (the Hysteria carriers' interface), so
// the obfuscating connection and port hopping carry it unchanged.
#pragma once

#include <string>
#include <vector>

#include "engine/transport/hysteria/obfs.h"

namespace zarvo::hysteria2 {

inline constexpr size_t kSalamanderSalt = 8;

class SalamanderObfuscator final : public hysteria::Obfuscator {
 public:
  explicit SalamanderObfuscator(std::string password);
  size_t Obfuscate(net::ConstBytes in, net::Bytes out) override;
  // Packets of kSalamanderSalt bytes or fewer are dropped (0).
  size_t Deobfuscate(net::ConstBytes in, net::Bytes out) override;
  // With a given salt (tests and the fuzzer).
  size_t ObfuscateWithSalt(net::ConstBytes in, net::Bytes out, const uint8_t salt[kSalamanderSalt]) const;

 private:
  void Apply(const uint8_t* salt, net::ConstBytes in, uint8_t* out) const;
  std::vector<uint8_t> key_;
};

}  // namespace zarvo::hysteria2
