// Arbitrary datagrams through the realm socket's recognisers: the STUN
// framing check and the Binding parser, the punch check and the hex codec.
// What the parser accepts it accepts only framed as STUN; a mapped address
// it reads comes back the same from a response built around it here (both
// attribute forms); a punch made for a nonce and obfs value is recognised
// for them and for no other nonce; hex decodes back to its bytes.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/transport/hysteria2/realm.h"

using namespace zarvo;
using namespace zarvo::hysteria2;

namespace {

// A Binding success response carrying ap as MAPPED-ADDRESS or
// XOR-MAPPED-ADDRESS, for transaction id.
std::vector<uint8_t> Response(const STUNTransactionID& id, const netip::AddrPort& ap, bool xored) {
  std::vector<uint8_t> b = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), id.begin(), id.end());
  const bool v4 = ap.addr().Is4();
  const uint16_t len = v4 ? 8 : 20;
  b.push_back(0);
  b.push_back(xored ? 0x20 : 0x01);
  b.push_back(0);
  b.push_back(uint8_t(len));
  b.push_back(0);
  b.push_back(v4 ? 1 : 2);
  uint16_t port = ap.port();
  if (xored) port ^= 0x2112;
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  const size_t at = b.size();
  if (v4) {
    auto a = ap.addr().As4();
    b.insert(b.end(), a.begin(), a.end());
  } else {
    auto a = ap.addr().As16();
    b.insert(b.end(), a.begin(), a.end());
  }
  if (xored)
    for (size_t i = 0; i < len - 4u; ++i) b[at + i] ^= b[4 + i];
  const uint16_t body = uint16_t(b.size() - 20);
  b[2] = uint8_t(body >> 8);
  b[3] = uint8_t(body);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  net::ConstBytes in(data, size);
  auto parsed = ParseSTUNBinding(in);
  if (parsed && !IsSTUN(in)) std::abort();
  if (parsed && parsed->mapped) {
    const netip::AddrPort ap = *parsed->mapped;
    for (bool xored : {false, true}) {
      auto again = ParseSTUNBinding(Response(parsed->id, ap, xored));
      if (!again || again->id != parsed->id || !again->mapped || *again->mapped != ap) std::abort();
    }
  }

  // The first 64 bytes, when there are as many, make a nonce, an obfs
  // value and a salt; the rest is a candidate punch.
  if (size >= 64) {
    net::ConstBytes nonce(data, 16), obfs(data + 16, 32), salt(data + 48, 16);
    net::ConstBytes rest(data + 64, size - 64);
    auto punch = PunchPacket(nonce, obfs, salt);
    if (punch.size() != kPunchSize || !IsPunchPacket(punch, nonce, obfs)) std::abort();
    std::array<uint8_t, 16> other;
    std::memcpy(other.data(), nonce.data(), 16);
    other[0] ^= 1;
    if (IsPunchPacket(punch, other, obfs)) std::abort();
    (void)IsPunchPacket(rest, nonce, obfs);
  }

  const std::string hex = HexEncode(in);
  auto back = HexDecode(hex);
  if (!back || back->size() != size || (size && std::memcmp(back->data(), data, size) != 0)) std::abort();
  (void)HexDecode(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
