// The 2022 datagram decoders on arbitrary bytes: the sealed layouts of both
// kinds under fixed keys (single and multi-user lookup), and the body
// decoder on plaintext in both directions.
#include <cstdint>
#include <span>
#include <vector>

#include "lib/shadowsocks/protocol.h"
#include "lib/shadowsocks/udp.h"

using namespace zarvo::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Clock now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  for (bool response : {false, true}) (void)ParseUdpBody(in, response, now);
  static const std::vector<uint8_t> key16(16, 7), key32(32, 9);
  UserLookup users = [](const std::array<uint8_t, 16>&) { return std::optional(key16); };
  (void)Open2022(*FindSuite("2022-blake3-aes-128-gcm"), key16, key16, nullptr, in);
  (void)Open2022(*FindSuite("2022-blake3-aes-128-gcm"), key16, key16, users, in);
  (void)Open2022(*FindSuite("2022-blake3-chacha20-poly1305"), key32, key32, nullptr, in);
  return 0;
}
