// Data packets and the LZO framing. The first byte picks the cipher and
// digest. A received packet under fixed keys decrypts or fails without a
// crash; a payload taken from the input round-trips, is refused when
// replayed and when one byte behind the header changes; decompression
// never goes past the largest IP packet.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/transport/openvpn/data.h"
#include "engine/transport/openvpn/lzo.h"

using namespace zarvo::openvpn;

namespace {

std::vector<uint8_t> Fill(size_t n, uint8_t v) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v + i * 7);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr std::array<std::pair<const char*, const char*>, 9> kSuites = {{
      {"AES-128-GCM", "SHA256"}, {"AES-192-GCM", "SHA256"}, {"AES-256-GCM", "SHA256"},
      {"CHACHA20-POLY1305", "SHA256"}, {"AES-128-CBC", "MD5"}, {"AES-192-CBC", "SHA1"},
      {"AES-256-CBC", "SHA256"}, {"AES-256-CBC", "SHA384"}, {"AES-256-CBC", "SHA512"}}};
  const auto [cipher, auth] = kSuites[data[0] % kSuites.size()];
  const uint32_t peer = data[0] & 0x80 ? 0x123456 : kNoPeerID;
  const std::span<const uint8_t> in(data + 1, size - 1);

  const size_t keyLen = dataCipherKeyLength(cipher);
  KeyMaterial km, mirror;
  km.SendCipherKey = mirror.RecvCipherKey = Fill(keyLen, 1);
  km.RecvCipherKey = mirror.SendCipherKey = Fill(keyLen, 2);
  km.SendHMACKey = mirror.RecvHMACKey = Fill(64, 3);
  km.RecvHMACKey = mirror.SendHMACKey = Fill(64, 4);
  auto client = NewDataChannel(&km, cipher, auth, peer, 1);
  auto server = NewDataChannel(&mirror, cipher, auth, peer, 1);
  if (!client || !server) std::abort();

  (void)(*client)->Decrypt(in);

  auto pkt = (*server)->Encrypt(in);
  if (!pkt) std::abort();
  auto got = (*client)->Decrypt(*pkt);
  // An AEAD packet needs one byte of ciphertext; every other payload comes back.
  if (!in.empty() && (!got || *got != std::vector<uint8_t>(in.begin(), in.end()))) std::abort();
  if (got && (*client)->Decrypt(*pkt)) std::abort();
  auto again = (*server)->Encrypt(in);
  const size_t header = (*server)->Header().size();
  if (!again || again->size() <= header) std::abort();
  (*again)[header + data[1] % (again->size() - header)] ^= 0x01;
  if ((*client)->Decrypt(*again)) std::abort();

  if (auto out = lzo1xDecompressSafe(in); out && out->size() > kMaxLZOOutput) std::abort();
  return 0;
}
