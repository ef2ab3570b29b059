// What the VMess protocol tests share: byte helpers and a page fetch over a
// client stream.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/net/conn.h"

namespace zarvo::vmessproto::testutil {

inline net::ConstBytes AsSpan(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string AsString(net::ConstBytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Everything c delivers until its end (or an error, whose text follows
// "<error: ").
inline async::Task<std::string> ReadToEnd(net::ConnPtr c) {
  std::string got;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      if (!Is(n.error(), errs::EOF_())) got += "<error: " + n.error().Text();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

}  // namespace zarvo::vmessproto::testutil
