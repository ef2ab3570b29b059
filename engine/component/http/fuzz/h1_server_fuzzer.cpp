// The HTTP/1.1 request reader over hostile client bytes (heads, chunked and
// sized bodies, pipelined requests, take-over). Whatever the input, every
// answer the server writes is an HTTP/1.1 response.
#include "engine/component/http/fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarvo::http::ServerOptions o;
  o.maxHeaderBytes = 4096;
  o.h2c = false;
  std::string out = zarvo::http::fuzz::Serve(data, size, o);
  if (!out.empty() && !out.starts_with("HTTP/1.1 ")) abort();
  return 0;
}
