// The client's response-header decoders on arbitrary bytes: the AEAD
// length and header (under fixed keys, so only tag failures and the plain
// decoder behind them are reached) and the plain form itself.
#include <cstdint>
#include <span>

#include "engine/transport/vmess/protocol/header.h"

using namespace zarvo::vmessproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const Key16 key{1}, iv{2};
  (void)DecodeResponseHeader(in);
  if (size >= kAEADResponseLengthSize)
    (void)OpenAEADResponseLength(key, iv, in.first(kAEADResponseLengthSize));
  (void)OpenAEADResponse(key, iv, in);
  // A sealed form of the input must open to the input's plain decode.
  auto sealed = SealAEADResponse(key, iv, in.first(std::min<size_t>(size, 65535)));
  auto len =
      OpenAEADResponseLength(key, iv, std::span<const uint8_t>(sealed.data(), kAEADResponseLengthSize));
  if (!len || *len + kAEADResponseLengthSize != sealed.size()) __builtin_trap();
  auto h = OpenAEADResponse(key, iv, std::span<const uint8_t>(sealed.data() + kAEADResponseLengthSize, *len));
  if (h.has_value() != DecodeResponseHeader(in.first(std::min<size_t>(size, 65535))).has_value())
    __builtin_trap();
  return 0;
}
