#include "engine/transport/openvpn/lzo.h"

#include <lzo/lzo1x.h>

#include <algorithm>

namespace zarvo::openvpn {

const Error& ErrLZODecompression() {
  static const Error e("lzo decompression failed");
  return e;
}

Result<std::vector<uint8_t>> lzo1xDecompressSafe(std::span<const uint8_t> framed) {
  if (framed.empty()) return Fail(ErrLZODecompression());
  if (framed[0] == kLZOUncompressed) return std::vector<uint8_t>(framed.begin() + 1, framed.end());
  if (framed[0] != kLZOCompressed) return Fail(ErrLZODecompression());
  if (framed.size() == 1) return std::vector<uint8_t>{};
  // The safe decompressor stops at the output bound instead of growing
  // with whatever the compressed stream claims: one packet from the server
  // can never expand beyond the largest IP packet.
  std::vector<uint8_t> out(kMaxLZOOutput);
  lzo_uint n = out.size();
  const int rc = lzo1x_decompress_safe(framed.data() + 1, framed.size() - 1, out.data(), &n, nullptr);
  if (rc != LZO_E_OK || n > out.size()) return Fail(ErrLZODecompression());
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

std::vector<uint8_t> lzoFrameUncompressed(std::span<const uint8_t> packet) {
  std::vector<uint8_t> out(packet.size() + 1);
  out[0] = kLZOUncompressed;
  std::copy(packet.begin(), packet.end(), out.begin() + 1);
  return out;
}

}  // namespace zarvo::openvpn
