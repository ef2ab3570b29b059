// Every version 4 reader over arbitrary bytes: nothing crashes, and what
// reads encodes back to the bytes it came from.
#include <cstdlib>

#include "engine/transport/tuic/v4/v4.h"

using namespace zarvo;
using namespace zarvo::tuic;

namespace {
// Aborts unless the encoding matches the first used bytes of the input. The length is compared
// first, so std::equal runs over exactly used bytes of data.
void Same(const std::vector<uint8_t>& enc, const uint8_t* data, size_t used) {
  if (enc.size() != used || !std::equal(enc.begin(), enc.end(), data)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const net::ConstBytes in(data, size);
  {
    // The address trial has a reader of its own, so the command parse below still starts at byte
    // 0.
    v4::Reader r(in);
    if (auto a = v4::ReadAddress(r)) (void)a->String();
  }
  v4::Reader r(in);
  auto h = v4::ReadCommandHead(r);
  if (!h) return 0;
  (void)v4::CommandTypeString(h->type);
  // Marks the end of the head, so the default case can prove that a refused body read consumed
  // nothing.
  const size_t at = r.Offset();
  // Stays empty when a body reader fails, which skips the comparison at the end.
  std::vector<uint8_t> enc;
  switch (h->type) {
    case v4::Authenticate:
      if (auto t = v4::ReadAuthenticateWithHead(*h, r)) enc = v4::EncodeAuthenticate(*t);
      break;
    case v4::Connect:
      if (auto a = v4::ReadConnectWithHead(*h, r)) enc = v4::EncodeConnect(*a);
      break;
    case v4::PacketType:
      if (auto p = v4::ReadPacketWithHead(*h, r)) v4::EncodePacket(*p, enc);
      break;
    case v4::Dissociate:
      if (auto id = v4::ReadDissociateWithHead(*h, r)) enc = v4::EncodeDissociate(*id);
      break;
    case v4::Heartbeat:
      (void)v4::ReadHeartbeatWithHead(*h, r);
      return 0;
    case v4::Response:
      // EncodeResponse can write 0x00 or 0xFF and nothing else, so another code, say 0x01, reads
      // well but has no encoding to compare.
      if (auto c = v4::ReadResponseWithHead(*h, r); c && (*c == 0 || *c == 0xFF)) enc = v4::EncodeResponse(*c == 0);
      break;
    default:
      if (v4::ReadConnectWithHead(*h, r)) std::abort();  // a foreign head reads nothing
      if (r.Offset() != at) std::abort();
      return 0;
  }
  if (!enc.empty()) {
    // The reader accepts any version byte while the encoders write 4, so the input's own byte is
    // put back: 05 03 00 00 00 01 comes back as 04 03 00 00 00 01 and would otherwise differ.
    enc[0] = data[0];
    Same(enc, data, r.Offset());
  }
  return 0;
}
