#include "engine/common/net/drain.h"

#include <array>

namespace zarvo::net {

async::Task<void> Drain(ConnPtr c, std::chrono::steady_clock::duration idle) {
  std::array<uint8_t, 4096> buf;
  for (;;) {
    if (!c->SetReadDeadline(std::chrono::steady_clock::now() + idle)) break;
    auto r = co_await c->Read(buf);
    if (!r) break;
  }
  c->Close();
}

}  // namespace zarvo::net
