// The protocol decoders on hostile server bytes: a connection is set up by
// its first write, then every input is decoded in two cuts, and as a
// datagram.
#include <cstddef>
#include <cstdint>

#include "engine/transport/ssr/protocol/protocol.h"

namespace {

class FuzzSources final : public zarvo::ssr::tools::Sources {
 public:
  uint64_t Uint64() override { return x_ = x_ * 6364136223846793005ull + 1442695040888963407ull; }
  void Fill(zarvo::net::Bytes out) override {
    for (auto& b : out) b = static_cast<uint8_t>(Uint64() >> 56);
  }
  int64_t Now() override { return 1700000000; }

 private:
  uint64_t x_ = 7;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo::ssr;
  if (size < 1) return 0;
  static const char* kNames[] = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                                 "auth_chain_b"};
  const char* name = kNames[data[0] % 5];
  protocol::Base b;
  b.Key.assign(16, 0x42);
  b.Rand = std::make_shared<FuzzSources>();
  auto p = protocol::PickProtocol(name, b);
  if (!p) return 0;
  // The instance itself serves as a connection's: a first Encode sets up
  // the state the decoder needs.
  std::vector<uint8_t> out;
  const uint8_t addr[] = {1, 127, 0, 0, 1, 0, 80};
  (void)(*p)->Encode(out, addr);
  zarvo::ssr::tools::ByteQueue decoded, under;
  const size_t cut = size > 1 ? data[1] % size : 0;
  under.Append({data + 1, cut});
  (void)(*p)->Decode(decoded, under);
  under.Append({data + 1 + cut, size - 1 - cut});
  (void)(*p)->Decode(decoded, under);
  std::vector<uint8_t> pkt(data + 1, data + size);
  (void)(*p)->DecodePacket(pkt);
  return 0;
}
