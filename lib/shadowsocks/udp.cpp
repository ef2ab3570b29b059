/*
 * Turns an address and payload, or a session id, packet id and body, into one datagram and back.
 * Apart from the plain "none" form, each call draws or reads the random or encrypted bytes at the
 * front, works out the key and builds a fresh AEAD, so nothing about a session is kept between
 * packets. SealPacket and OpenPacket put the address in front of the payload through socksaddr,
 * while the 2022 pair treats the body as opaque bytes.
 */
#include "lib/shadowsocks/udp.h"

#include <cstring>

#include "lib/shadowsocks/protocol.h"
#include "lib/socksaddr/socksaddr.h"

namespace zarvo::shadowsocks {

namespace {
const Error& ErrShortPacket() {
  static const Error e("shadowsocks: packet too short");
  return e;
}
}  // namespace

Result<std::vector<uint8_t>> SealPacket(const Suite& s, ConstBytes key, const netip::Destination& addr,
                                        ConstBytes payload) {
  std::vector<uint8_t> plain;
  if (auto a = socksaddr::Append(plain, addr); !a) return Fail(a.error());
  plain.insert(plain.end(), payload.begin(), payload.end());
  if (s.kind == Kind::kNone) return plain;
  std::vector<uint8_t> out(s.key_size);
  RandomBytes(out);
  // The subkey has to be derived while out holds just the salt, before the resize below;
  // OpenPacket rebuilds it from the same leading key_size bytes.
  auto sealer = MakeSealer(s, AeadSubkey(key, out));
  if (!sealer) return Fail(sealer.error());
  size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  sealer->Seal(out.data() + at, plain);
  return out;
}

Result<OpenedPacket> OpenPacket(const Suite& s, ConstBytes key, Bytes packet) {
  ConstBytes plain = packet;
  if (s.kind != Kind::kNone) {
    // Keeps the slicing and the tag subtraction below in range. A body of exactly kTagSize passes
    // and opens to nothing, which Parse then refuses as too short.
    if (packet.size() < s.key_size + kTagSize) return Fail(ErrShortPacket());
    auto sealer = MakeSealer(s, AeadSubkey(key, packet.first(s.key_size)));
    if (!sealer) return Fail(sealer.error());
    auto body = packet.subspan(s.key_size);
    if (auto o = sealer->Open(body.data(), body); !o) return Fail(o.error());
    plain = body.first(body.size() - kTagSize);
  }
  auto a = socksaddr::Parse(plain);
  if (!a) return Fail(a.error());
  // The payload starts where the address ends, 7 bytes in for IPv4. It points into packet, so that
  // buffer must outlive the result.
  return OpenedPacket{std::move(a->dst), plain.subspan(a->size)};
}

Result<std::vector<uint8_t>> Seal2022(const Suite& s, const std::vector<std::vector<uint8_t>>& keys,
                                      const Packet2022& p) {
  std::vector<uint8_t> ids;
  PutU64(ids, p.session);
  PutU64(ids, p.packet);
  if (!s.aes_2022) {
    std::vector<uint8_t> out(24);
    RandomBytes(out);
    auto a = s.make_udp(keys.back());
    if (!a) return Fail(a.error());
    std::vector<uint8_t> plain = ids;
    plain.insert(plain.end(), p.body.begin(), p.body.end());
    // 24 nonce bytes, 16 id bytes, the body and the tag: a 100-byte body gives 140 + kTagSize.
    out.resize(24 + plain.size() + kTagSize);
    (*a)->Seal(std::span(out).subspan(24), std::span(out).first(24), plain, {});
    return out;
  }
  std::vector<uint8_t> out(16);
  AesBlock(keys.front(), ids.data(), out.data(), true);
  // Each header is the hash of the following key, XORed with the ids and encrypted under the
  // current key. Three keys give two headers, so the sealed body starts at 16 + 2 * 16 = 48; a
  // single key gives none.
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    auto h = UserHash(keys[i + 1]);
    for (size_t j = 0; j < 16; ++j) h[j] ^= ids[j];
    uint8_t enc[16];
    AesBlock(keys[i], h.data(), enc, true);
    out.insert(out.end(), enc, enc + 16);
  }
  // The key depends on the session id alone, and the nonce is bytes 4-15 of ids: half the session
  // id, then the packet id. A packet id must not repeat within a session, or key and nonce would
  // repeat together.
  auto a = s.make(SessionSubkey(keys.back(), std::span(ids).first(8)));
  if (!a) return Fail(a.error());
  size_t at = out.size();
  out.resize(at + p.body.size() + kTagSize);
  (*a)->Seal(std::span(out).subspan(at), std::span(ids).subspan(4, 12), p.body, {});
  return out;
}

Result<Opened2022> Open2022(const Suite& s, ConstBytes header_key, ConstBytes user_key,
                            const UserLookup& users, ConstBytes packet) {
  Opened2022 o;
  std::vector<uint8_t> plain;
  if (!s.aes_2022) {
    // The 16 counts the two ids, so both GetU64 reads below stay inside plain.
    if (packet.size() < 24 + 16 + kTagSize) return Fail(ErrShortPacket());
    auto a = s.make_udp(user_key);
    if (!a) return Fail(a.error());
    plain.resize(packet.size() - 24 - kTagSize);
    if (auto r = (*a)->Open(plain, packet.first(24), packet.subspan(24), {}); !r) return Fail(r.error());
    o.packet.session = GetU64(plain.data());
    o.packet.packet = GetU64(plain.data() + 8);
    o.packet.body.assign(plain.begin() + 16, plain.end());
    o.user_key.assign(user_key.begin(), user_key.end());
    return o;
  }
  // Room for one identity header only, so with users set the sender must have sealed with exactly
  // two keys.
  size_t head = users ? 32 : 16;
  if (packet.size() < head + kTagSize) return Fail(ErrShortPacket());
  uint8_t ids[16];
  AesBlock(header_key, packet.data(), ids, false);
  o.packet.session = GetU64(ids);
  o.packet.packet = GetU64(ids + 8);
  if (users) {
    std::array<uint8_t, 16> h;
    AesBlock(header_key, packet.data() + 16, h.data(), false);
    // XOR with the decrypted ids undoes the sender's masking and leaves the user hash for the
    // lookup.
    for (size_t j = 0; j < 16; ++j) h[j] ^= ids[j];
    auto k = users(h);
    if (!k) return Fail(Error("shadowsocks: unknown user"));
    o.user_key = std::move(*k);
  } else {
    o.user_key.assign(user_key.begin(), user_key.end());
  }
  // The ids carry no tag of their own; they are confirmed only when the Open below succeeds, as
  // key and nonce come from them.
  auto a = s.make(SessionSubkey(o.user_key, std::span(ids, 8)));
  if (!a) return Fail(a.error());
  auto sealed = packet.subspan(head);
  o.packet.body.resize(sealed.size() - kTagSize);
  if (auto r = (*a)->Open(o.packet.body, std::span(ids).subspan(4, 12), sealed, {}); !r)
    return Fail(r.error());
  return o;
}

}  // namespace zarvo::shadowsocks
