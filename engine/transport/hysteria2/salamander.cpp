#include "engine/transport/hysteria2/salamander.h"

#include <blake2.h>
#include <openssl/rand.h>

#include <algorithm>

namespace zarvo::hysteria2 {

SalamanderObfuscator::SalamanderObfuscator(std::string password) : key_(password.begin(), password.end()) {}

void SalamanderObfuscator::Apply(const uint8_t* salt, net::ConstBytes in, uint8_t* out) const {
  // A state of its own per packet: a reader and a writer run at once.
  blake2b_state st;
  blake2b_init(&st, 32);
  blake2b_update(&st, key_.data(), key_.size());
  blake2b_update(&st, salt, kSalamanderSalt);
  uint8_t hash[32];
  blake2b_final(&st, hash, sizeof hash);
  for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] ^ hash[i % sizeof hash];
}

size_t SalamanderObfuscator::ObfuscateWithSalt(net::ConstBytes in, net::Bytes out,
                                               const uint8_t salt[kSalamanderSalt]) const {
  if (out.size() < in.size() + kSalamanderSalt) return 0;
  // out may alias nothing of in: the salt goes first, then the body.
  std::copy_n(salt, kSalamanderSalt, out.data());
  Apply(salt, in, out.data() + kSalamanderSalt);
  return in.size() + kSalamanderSalt;
}

size_t SalamanderObfuscator::Obfuscate(net::ConstBytes in, net::Bytes out) {
  uint8_t salt[kSalamanderSalt];
  RAND_bytes(salt, int(kSalamanderSalt));
  return ObfuscateWithSalt(in, out, salt);
}

size_t SalamanderObfuscator::Deobfuscate(net::ConstBytes in, net::Bytes out) {
  if (in.size() <= kSalamanderSalt || out.size() < in.size() - kSalamanderSalt) return 0;
  uint8_t salt[kSalamanderSalt];
  std::copy_n(in.data(), kSalamanderSalt, salt);
  Apply(salt, in.subspan(kSalamanderSalt), out.data());
  return in.size() - kSalamanderSalt;
}

}  // namespace zarvo::hysteria2
