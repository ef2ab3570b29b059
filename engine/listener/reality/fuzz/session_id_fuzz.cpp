// Arbitrary bytes as what a REALITY server reads first: handshake records
// assembled into a hello, parsed, and put through the session-id check under
// fixed settings. Nothing may crash or read out of bounds; the check must
// refuse (the fuzzer cannot seal a session id).
#include <cstdlib>

#include "engine/listener/reality/reality.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo;
  static const reality::ServerConfig* cfg = [] {
    auto* c = new reality::ServerConfig;
    c->PrivateKey.fill(0x42);
    c->ShortIds = {{}};
    c->ServerNames = {"", "cover.test"};
    c->MaxTimeDifference = std::chrono::seconds(60);
    return c;
  }();
  net::ConstBytes in(data, size);
  // The bytes as records, and as the hello message itself.
  std::vector<uint8_t> msg(in.begin(), in.end());
  if (auto hello = reality::AssembleClientHello(in); hello && *hello) msg = **hello;
  auto ch = tlsengine::hello::ParseClientHello(msg);
  if (!ch) return 0;
  auto a = reality::CheckClientHello(*cfg, *ch, msg, std::chrono::system_clock::time_point{});
  if (a) std::abort();
  return 0;
}
