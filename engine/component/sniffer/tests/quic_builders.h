// A client-side QUIC Initial sealer for the sniffer's tests and fuzz
// targets: frames in, a protected Initial packet out (RFC 9001 sections 5.3
// and 5.4), written apart from the sniffer's opener so each checks the other.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/component/sniffer/quic_internal.h"
#include "lib/crypto/aeads.h"

namespace zarvo::sniff::testing {

using QBytes = std::vector<uint8_t>;

inline QBytes Hex(std::string_view h) {
  QBytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline void PutVarint(QBytes& b, uint64_t v) {
  if (v < 64) {
    b.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    b.push_back(static_cast<uint8_t>(0x40 | v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  } else {
    b.push_back(static_cast<uint8_t>(0x80 | v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
}

inline QBytes CryptoFrame(uint64_t offset, std::span<const uint8_t> data) {
  QBytes f{0x06};
  PutVarint(f, offset);
  PutVarint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// AES-128 of one block (the header-protection mask).
inline void AesBlock(const std::array<uint8_t, 16>& key, const uint8_t in[16], uint8_t out[16]) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out, &n, in, 16);
  EVP_CIPHER_CTX_free(c);
}

struct InitialSpec {
  uint32_t version = 1;
  QBytes dcid = Hex("8394c8f03e515708");
  QBytes scid = {};
  QBytes token = {};
  uint64_t packetNumber = 0;
  size_t pnLen = 4;
  size_t padTo = 1200;  // the datagram's size (PADDING frames added)
};

// One protected Initial packet carrying frames (padded to padTo).
inline QBytes SealInitial(const InitialSpec& s, QBytes frames) {
  const quic::Structure* st = quic::FindStructure(s.version);
  quic::InitialKey k = quic::DeriveInitialKey(*st, s.dcid);
  QBytes hdr;
  hdr.push_back(static_cast<uint8_t>(0xc0 | st->initialType << 4 | (s.pnLen - 1)));
  for (int i = 3; i >= 0; i--) hdr.push_back(static_cast<uint8_t>(s.version >> (8 * i)));
  hdr.push_back(static_cast<uint8_t>(s.dcid.size()));
  hdr.insert(hdr.end(), s.dcid.begin(), s.dcid.end());
  hdr.push_back(static_cast<uint8_t>(s.scid.size()));
  hdr.insert(hdr.end(), s.scid.begin(), s.scid.end());
  PutVarint(hdr, s.token.size());
  hdr.insert(hdr.end(), s.token.begin(), s.token.end());
  // Length in the 2-byte form: header size is known before the padding.
  const size_t fixed = hdr.size() + 2 + s.pnLen + 16;
  if (fixed + frames.size() < s.padTo) frames.resize(s.padTo - fixed, 0);
  if (frames.size() + s.pnLen < 20) frames.resize(20 - s.pnLen, 0);  // room for the sample
  const size_t length = s.pnLen + frames.size() + 16;
  hdr.push_back(static_cast<uint8_t>(0x40 | length >> 8));
  hdr.push_back(static_cast<uint8_t>(length));
  const size_t pnOffset = hdr.size();
  for (size_t i = 0; i < s.pnLen; i++) hdr.push_back(static_cast<uint8_t>(s.packetNumber >> (8 * (s.pnLen - 1 - i))));

  std::array<uint8_t, 12> nonce = k.iv;
  for (int i = 0; i < 8; i++) nonce[4 + i] ^= static_cast<uint8_t>(s.packetNumber >> (56 - 8 * i));
  auto aead = crypto::NewAesGcm(k.key);
  QBytes packet = hdr;
  packet.resize(hdr.size() + frames.size() + 16);
  (*aead)->Seal(std::span(packet).subspan(hdr.size()), nonce, frames, hdr);

  uint8_t mask[16];
  AesBlock(k.hp, packet.data() + pnOffset + 4, mask);
  packet[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < s.pnLen; i++) packet[pnOffset + i] ^= mask[1 + i];
  return packet;
}

}  // namespace zarvo::sniff::testing
