// What every simple-obfs fuzz target checks: a wrapper made over a stream
// that hands the input out in pieces is read until it fails; it never hands
// out more than arrived, and it answers nothing by itself.
#pragma once

#include <cstdlib>

#include "engine/transport/simple-obfs/simpleobfs.h"
#include "tests/support/mem_conn.h"

namespace zarvo::simpleobfs::fuzz {

using Wrap = net::ConnPtr (*)(net::ConnPtr);

inline void ReadAll(const uint8_t* data, size_t size, Wrap wrap) {
  boost::asio::io_context io;
  auto mem = zarvo::testing::FuzzStream(io.get_executor(), data, size);
  zarvo::testing::RunAll(
      [](net::ConnPtr mem, Wrap wrap, size_t in) -> net::Task<void> {
        auto c = wrap(mem);
        auto got = co_await zarvo::testing::DrainText(c);
        if (got.size() > in) abort();
      }(mem, wrap, size),
      io);
  if (mem->out.size() != 0) abort();
}

}  // namespace zarvo::simpleobfs::fuzz
