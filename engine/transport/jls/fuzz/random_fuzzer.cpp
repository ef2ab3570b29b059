// The authentication data and the random checks over any hello: the data
// is the message with only its random zeroed, a random sealed over it opens
// again, and nothing reads past the input.
#include <cstdlib>
#include <cstring>

#include "engine/transport/jls/jls.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> msg(data, data + size);  // exact size, for the sanitizers
  for (auto* f : {&jls::ClientHelloAuthData, &jls::ServerHelloAuthData}) {
    auto a = f(msg);
    if (!a) continue;
    if (a->size() != size || size < 39) std::abort();
    for (size_t i = 0; i < size; ++i)
      if ((*a)[i] != (i >= 6 && i < 38 ? 0 : msg[i])) std::abort();
    // The hello's own random, checked as a server random would be.
    (void)jls::CheckFakeRandom("u", "p", std::span(msg).subspan(6, 32), *a);
    const jls::RandomSource rand = [](std::span<uint8_t> b) -> Result<void> {
      std::memset(b.data(), 0x5a, b.size());
      return {};
    };
    auto r = jls::BuildFakeRandom("u", "p", std::span(msg).subspan(6, 16), rand, *a);
    if (!r || !jls::CheckFakeRandom("u", "p", *r, *a)) std::abort();
    if (jls::CheckFakeRandom("u", "q", *r, *a)) std::abort();
  }
  // Any 32 bytes of the input as a random over the input as data.
  if (size >= 32) (void)jls::CheckFakeRandom("u", "p", std::span(msg).first(32), msg);
  return 0;
}
