// Shared by the Snell fuzz targets: writes a fuzzer's data through a writer
// in pieces the data chooses (the in-memory stream and the runner are in
// tests/support/mem_conn.h).
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/common/net/conn.h"
#include "tests/support/mem_conn.h"

namespace zarvo::snell::fuzzutil {

// Writes data through w in pieces whose sizes (1 + byte * step) and kinds
// (odd byte: one packet frame, even: a stream write) come from the data,
// then the zero-length end.
template <class C>
net::Task<void> WriteAll(std::shared_ptr<C> w, std::vector<uint8_t> data, size_t step) {
  size_t at = 0;
  while (at < data.size()) {
    const size_t n = std::min<size_t>(data.size() - at, 1 + data[at] * step);
    net::ConstBytes piece(data.data() + at, n);
    if (data[at] & 1) {
      (void)co_await w->WritePacketFrame(piece);
    } else {
      (void)co_await w->Write(piece);
    }
    at += n;
  }
  (void)co_await w->Write(net::ConstBytes{});
}

}  // namespace zarvo::snell::fuzzutil
