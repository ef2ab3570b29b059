// The server's early-data decoder on hostile header values: never more
// bytes than the value could encode, and a value made by the client's
// encoder always comes back whole.
#include <cstdlib>

#include "engine/common/text/encoding.h"
#include "engine/transport/vmess/websocket.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = vmess::detail::DecodeEarlyData(in); d && d->size() > size) abort();
  // Round trip in every alphabet and padding the decoder takes.
  for (const auto* enc :
       {&text::RawURLEncoding, &text::URLEncoding, &text::RawStdEncoding, &text::StdEncoding}) {
    auto d = vmess::detail::DecodeEarlyData(enc->EncodeToString(in));
    if (!d || std::string_view(reinterpret_cast<const char*>(d->data()), d->size()) != in) abort();
  }
  return 0;
}
