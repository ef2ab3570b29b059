// The TLS server's ClientHello skipping (any server name length) and the
// records behind it, on hostile bytes.
#include "engine/transport/simple-obfs/fuzz/read_all.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  simpleobfs::fuzz::ReadAll(data, size, [](net::ConnPtr c) { return simpleobfs::NewTLSObfsServer(c); });
  return 0;
}
