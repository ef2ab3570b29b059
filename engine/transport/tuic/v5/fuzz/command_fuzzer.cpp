// Every version 5 reader over arbitrary bytes: nothing crashes, and what
// reads encodes back to the bytes it came from.
#include <cstdlib>

#include "engine/transport/tuic/v5/protocol.h"

using namespace zarvo;
using namespace zarvo::tuic::v5;

namespace {
void Same(const std::vector<uint8_t>& enc, const uint8_t* data, size_t used) {
  if (enc.size() != used || !std::equal(enc.begin(), enc.end(), data)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const net::ConstBytes in(data, size);
  {
    Reader r(in);
    auto a = ReadAddress(r);
    if (a) {
      std::vector<uint8_t> enc;
      WriteAddress(*a, enc);
      Same(enc, data, r.Offset());
      (void)a->String();
      (void)ToSocksAddr(*a);
    }
  }
  Reader r(in);
  auto h = ReadCommandHead(r);
  if (!h) return 0;
  (void)CommandTypeString(h->type);
  const size_t at = r.Offset();
  std::vector<uint8_t> enc;
  switch (h->type) {
    case Authenticate:
      if (auto a = ReadAuthenticateWithHead(*h, r)) enc = EncodeAuthenticate(*a);
      break;
    case Connect:
      if (auto a = ReadConnectWithHead(*h, r)) enc = EncodeConnect(*a);
      break;
    case PacketType:
      if (auto p = ReadPacketWithHead(*h, r)) EncodePacket(*p, enc);
      break;
    case Dissociate:
      if (auto id = ReadDissociateWithHead(*h, r)) enc = EncodeDissociate(*id);
      break;
    case Heartbeat:
      if (ReadHeartbeatWithHead(*h, r)) enc = EncodeHeartbeat();
      break;
    default:
      if (ReadConnectWithHead(*h, r)) std::abort();  // a foreign head reads nothing
      if (r.Offset() != at) std::abort();
      return 0;
  }
  // The version byte is not checked on read; encoders write 5.
  if (!enc.empty()) {
    enc[0] = data[0];
    Same(enc, data, r.Offset());
  }
  return 0;
}
