// The HTTP/2 server session over hostile frames: the input follows the
// client preface. Whatever comes, the server's output is HTTP/2 frames
// (it starts with its SETTINGS).
#include "engine/component/http/fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<uint8_t> in(data, data + 1);
  in.insert(in.end(), kPreface.begin(), kPreface.end());
  in.insert(in.end(), data + 1, data + size);
  zarvo::http::ServerOptions o;
  o.maxHeaderBytes = 4096;
  std::string out = zarvo::http::fuzz::Serve(in.data(), in.size(), o);
  // A SETTINGS frame on stream 0 opens what the server says.
  if (out.size() < 9 || out[3] != 0x04 || out[5] || out[6] || out[7] || out[8]) abort();
  return 0;
}
