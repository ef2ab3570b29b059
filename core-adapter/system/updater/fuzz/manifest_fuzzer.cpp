// Envelope and manifest decoding with verification under a fixed key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core-adapter/system/updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo::coreadapter::updater;
  static const Options o = [] {
    Options x;
    x.URL = "https://updates.example/stable/linux-amd64.json";
    // The public key of RFC 8032's first Ed25519 test vector.
    static const uint8_t pub[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                    0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                    0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    x.keys["k1"] = std::string(reinterpret_cast<const char*>(pub), sizeof pub);
    x.arch = "amd64";
    x.build = 100;
    return x;
  }();
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)verify(body, zarvo::text::Time::Unix(1800000000), o);
  (void)downloadID(body);
  return 0;
}
