/*
 * Converts version 4 commands to and from their wire bytes, with multi-byte numbers high byte
 * first. The readers advance a shared Reader and stop at the first error, so the order of their
 * calls is the wire layout. Each reader that is given a head checks its type before it touches the
 * body, which leaves the Reader in place on a mismatch. The encoders write the version and type
 * themselves, then the fields in the order the readers expect.
 */
#include <fmt/format.h>

#include "engine/common/text/format.h"
#include "engine/transport/tuic/v4/v4.h"
#include "lib/crypto/blake3.h"

namespace zarvo::tuic::v4 {

// Response, 0xFF, is named here and the other values go to version 5's names; 7 gives
// "UnknowCommand: 0x7".
std::string CommandTypeString(uint8_t t) {
  if (t == Response) return "Response";
  return v5::CommandTypeString(t);
}

Token GenTKN(std::string_view token) {
  crypto::Blake3 h;
  h.Update(token);
  return h.Sum();
}

// The version byte is passed on in the head, not compared with kVersion.
Result<CommandHead> ReadCommandHead(Reader& r) {
  auto h = v5::ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return CommandHead{h->ver, h->type};
}

// Keeps the address bytes in wire form so that WriteAddress4 can copy them back unchanged. 0, 3,
// 'a', '.', 'b', 1, 0xBB becomes type 0, addr {3, 'a', '.', 'b'} and port 443.
Result<Address> ReadAddress(Reader& r) {
  Address a;
  auto t = r.Byte();
  if (!t) return Fail(t.error());
  a.type = *t;
  if (a.type == v5::kAddrDomain) {
    auto l = r.Byte();
    if (!l) return Fail(l.error());
    // The length byte stays at the front of addr, because the encoder writes no length of its own.
    a.addr.push_back(*l);
    auto name = r.Take(*l);
    if (!name) return Fail(name.error());
    a.addr.insert(a.addr.end(), name->begin(), name->end());
  } else if (a.type == v5::kAddrIPv4 || a.type == v5::kAddrIPv6) {
    auto b = r.Take(a.type == v5::kAddrIPv4 ? 4 : 16);
    if (!b) return Fail(b.error());
    a.addr.assign(b->begin(), b->end());
  }
  // An unknown type arrives here with addr empty, so 9, 0, 53 reads as type 9 with port 53.
  auto p = r.U16();
  if (!p) return Fail(p.error());
  a.port = *p;
  return a;
}

namespace {
Result<void> CheckType(const CommandHead& h, uint8_t want) {
  if (h.type != want) return Fail(text::Errorf("error command type: %s", CommandTypeString(h.type)));
  return {};
}
Result<uint32_t> U32(Reader& r) {
  auto b = r.Take(4);
  if (!b) return Fail(b.error());
  // Each byte is widened before its shift; as a promoted int, a first byte of 0x80 or more would
  // not fit once shifted by 24.
  return (uint32_t{(*b)[0]} << 24) | (uint32_t{(*b)[1]} << 16) | (uint32_t{(*b)[2]} << 8) | (*b)[3];
}
// The shift count is signed so that the loop can end, at -8; an unsigned one would wrap and go on.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// Copies addr as it stands, so the caller must supply bytes that fit the type, including a
// domain's length byte.
void WriteAddress4(const Address& a, std::vector<uint8_t>& out) {
  out.push_back(a.type);
  out.insert(out.end(), a.addr.begin(), a.addr.end());
  out.push_back(static_cast<uint8_t>(a.port >> 8));
  out.push_back(static_cast<uint8_t>(a.port));
}
}  // namespace

Result<Token> ReadAuthenticateWithHead(const CommandHead& h, Reader& r) {
  if (auto c = CheckType(h, Authenticate); !c) return Fail(c.error());
  auto b = r.Take(32);
  if (!b) return Fail(b.error());
  Token t{};
  std::copy(b->begin(), b->end(), t.begin());
  return t;
}

Result<Address> ReadConnectWithHead(const CommandHead& h, Reader& r) {
  if (auto c = CheckType(h, Connect); !c) return Fail(c.error());
  return v4::ReadAddress(r);
}

Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r) {
  if (auto c = CheckType(h, PacketType); !c) return Fail(c.error());
  Packet p;
  auto id = U32(r);
  if (!id) return Fail(id.error());
  p.assocID = *id;
  // The length comes before the address but counts the data after it, so it is kept until the
  // address has been read.
  auto len = r.U16();
  if (!len) return Fail(len.error());
  p.len = *len;
  auto addr = v4::ReadAddress(r);
  if (!addr) return Fail(addr.error());
  p.addr = std::move(*addr);
  // Fails if fewer than len bytes are left; bytes beyond them stay unread in the Reader.
  auto data = r.Take(p.len);
  if (!data) return Fail(data.error());
  p.data.assign(data->begin(), data->end());
  return p;
}

Result<uint32_t> ReadDissociateWithHead(const CommandHead& h, Reader& r) {
  if (auto c = CheckType(h, Dissociate); !c) return Fail(c.error());
  return U32(r);
}

Result<void> ReadHeartbeatWithHead(const CommandHead& h, Reader&) { return CheckType(h, Heartbeat); }

// Returns the raw code and leaves its meaning to the caller.
Result<uint8_t> ReadResponseWithHead(const CommandHead& h, Reader& r) {
  if (auto c = CheckType(h, Response); !c) return Fail(c.error());
  return r.Byte();
}

Result<Packet> ReadPacket(Reader& r) {
  auto h = v4::ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return v4::ReadPacketWithHead(*h, r);
}

Result<uint8_t> ReadResponse(Reader& r) {
  auto h = v4::ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadResponseWithHead(*h, r);
}

std::vector<uint8_t> EncodeAuthenticate(const Token& t) {
  std::vector<uint8_t> out{kVersion, Authenticate};
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

std::vector<uint8_t> EncodeConnect(const Address& a) {
  std::vector<uint8_t> out{kVersion, Connect};
  WriteAddress4(a, out);
  return out;
}

// Appends to out without clearing it. len is written from its own field, so it must equal
// data.size() or a reader will cut the data in the wrong place.
void EncodePacket(const Packet& p, std::vector<uint8_t>& out) {
  out.push_back(kVersion);
  out.push_back(PacketType);
  PutU32(out, p.assocID);
  out.push_back(static_cast<uint8_t>(p.len >> 8));
  out.push_back(static_cast<uint8_t>(p.len));
  WriteAddress4(p.addr, out);
  out.insert(out.end(), p.data.begin(), p.data.end());
}

std::vector<uint8_t> EncodeDissociate(uint32_t assocID) {
  std::vector<uint8_t> out{kVersion, Dissociate};
  PutU32(out, assocID);
  return out;
}

std::vector<uint8_t> EncodeResponse(bool ok) { return {kVersion, Response, static_cast<uint8_t>(ok ? 0x00 : 0xFF)}; }

}  // namespace zarvo::tuic::v4
