// Server key method 2 records. The strict completeness test and the
// tolerant parse never read past the input, and a record the strict test
// calls whole parses with exactly that length.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/transport/openvpn/keys.h"

using namespace zarvo::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto whole = RecordComplete(in);
  auto r = ParseServerKeyMethod2RecordConsumed(in);
  if (whole && (!r || r->Consumed != *whole)) std::abort();
  if (r && r->Consumed > size) std::abort();
  return 0;
}
