// The TLS client's reading of the server hello and the records behind it,
// on hostile bytes.
#include "engine/transport/simple-obfs/fuzz/read_all.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  simpleobfs::fuzz::ReadAll(data, size,
                            [](net::ConnPtr c) { return simpleobfs::NewTLSObfs(c, "example.com"); });
  return 0;
}
