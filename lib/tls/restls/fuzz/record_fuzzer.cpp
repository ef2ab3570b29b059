// The record decoder on arbitrary bytes: a forged record is refused (the
// tag), and a record sealed around the fuzzer's data opens to that data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/tls/restls/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo::tlsengine::restls;
  if (size < 2) return 0;
  RecordKeys k;
  k.key = DeriveKey("fuzz");
  k.label = (data[0] & 1) ? kToServer : kToClient;
  k.gcm = (data[0] & 2) != 0;
  const uint64_t counter = data[1];
  std::span<const uint8_t> rest(data + 2, size - 2);
  std::vector<uint8_t> fin;
  if (data[0] & 4) fin.assign(rest.begin(), rest.begin() + std::min<size_t>(rest.size(), 16));

  // Arbitrary bytes as a record: any answer but a crash; an accepted one
  // lies inside the record.
  auto o = OpenRecord(k, counter, fin, rest);
  if (o && (o->data.data() < rest.data() || o->data.data() + o->data.size() > rest.data() + rest.size()))
    std::abort();

  // Sealed and opened again: the same data and command.
  std::span<const uint8_t> body = rest.first(std::min<size_t>(rest.size(), kMaxBody));
  size_t split = body.empty() ? 0 : body[0] % (body.size() + 1);
  std::vector<uint8_t> rec;
  std::optional<uint8_t> resp;
  if (data[0] & 8) resp = data[1];
  SealRecord(k, counter, fin, body.first(split), body.subspan(split), resp, rec);
  auto back = OpenRecord(k, counter, fin, rec);
  if (!back || back->response != resp || back->data.size() != split ||
      (split && std::memcmp(back->data.data(), body.data(), split) != 0))
    std::abort();
  // One flipped bit anywhere is refused.
  rec[rec.size() - 1 - (data[1] % rec.size())] ^= 0x01;
  if (OpenRecord(k, counter, fin, rec)) std::abort();
  return 0;
}
