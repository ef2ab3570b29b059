// Prints the outcome of the TUN pre-check in this process ("ok", or the
// error's code and message), so a test can run it under other credentials.
#include <cstdio>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/tun_preflight.h"

int main() {
  auto r = zarvo::coreadapter::runtime::preflightTun();
  if (r) {
    std::printf("ok\n");
    return 0;
  }
  const auto* api = zarvo::coreadapter::protocol::AsAPIError(r.error());
  if (!api) {
    std::printf("error %s\n", r.error().Text().c_str());
    return 0;
  }
  std::printf("%s %s retryable=%d\n", api->code.c_str(), api->message.c_str(), api->retryable ? 1 : 0);
  return 0;
}
