// The http server's request reading on hostile bytes: the head parser on
// the input as it is, then the server over the input in pieces.
#include "engine/transport/simple-obfs/fuzz/read_all.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto head = simpleobfs::detail::ParseRequestHead({data, size});
  if (head && *head && (*head)->headLength > size) abort();
  simpleobfs::fuzz::ReadAll(data, size, [](net::ConnPtr c) { return simpleobfs::NewHTTPObfsServer(c); });
  return 0;
}
