// The AEAD stream reader over bytes an attacker controls: the input builds
// a wire of chunks sealed with the right key but with any length fields,
// flipped bytes and truncation, or is taken as the raw wire. Whatever comes,
// reads end in an error or in payload bytes, and a read never hands out more
// than one chunk.
#include <cstdint>
#include <cstdlib>

#include "engine/transport/shadowsocks/shadowaead/shadowaead.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

namespace {

std::vector<uint8_t> BuildWire(const shadowaead::Cipher& cipher, const uint8_t* data, size_t size) {
  std::vector<uint8_t> wire(cipher.SaltSize(), 0x11);
  auto aead = std::move(*cipher.Encrypter(wire));
  std::vector<uint8_t> nonce(aead->NonceSize());
  auto seal = [&](std::span<const uint8_t> p) {
    std::vector<uint8_t> out(p.size() + aead->Overhead());
    aead->Seal(out, nonce, p, {});
    shadowaead::Increment(nonce);
    wire.insert(wire.end(), out.begin(), out.end());
  };
  size_t i = 0;
  while (i + 3 <= size) {
    const uint8_t field[2] = {data[i], data[i + 1]};
    const uint8_t flags = data[i + 2];
    i += 3;
    seal(field);
    const size_t len = std::min<size_t>(((size_t{field[0]} << 8) | field[1]) & 0x3FFF, size - i);
    if (!(flags & 4)) seal({data + i, len});
    i += len;
    if (flags & 1) wire[wire.size() - 1 - flags % 7] ^= 1;
    if (flags & 2) wire.resize(wire.size() - flags % 5);
  }
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto gcm = *shadowaead::AESGCM(std::vector<uint8_t>(16, 1));
  static const auto xchacha = *shadowaead::XChacha20Poly1305(std::vector<uint8_t>(32, 2));
  if (size < 2) return 0;
  const auto& cipher = (data[0] & 1) ? *xchacha : *gcm;
  const bool raw = data[0] & 2;
  const size_t max_read = 1 + data[1] % 64;
  auto wire = raw ? std::vector<uint8_t>(data + 2, data + size) : BuildWire(cipher, data + 2, size - 2);
  boost::asio::io_context io;
  auto c = std::make_shared<shadowaead::Conn>(
      std::make_shared<zarvo::testing::MemConn>(io.get_executor(), wire, max_read),
      (data[0] & 1) ? xchacha : gcm);
  std::vector<uint8_t> small(1 + data[1] % 40), big(0x4000 + 16);
  for (int i = 0; i < 1000; ++i) {
    auto& b = (i % 2) ? big : small;
    auto r = zarvo::testing::RunSync(io, c->Read(b));
    if (!r) {
      if (!Is(r.error(), shadowaead::ErrZeroChunk())) break;
      continue;
    }
    if (*r > 0x3FFF || *r > b.size()) std::abort();
  }
  return 0;
}
