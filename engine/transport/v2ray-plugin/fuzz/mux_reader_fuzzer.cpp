// The mux reader on hostile frames (any MDLEN, status, option, DLEN, cut
// anywhere): reading ends with an error and never hands out more than
// arrived.
#include <cstdlib>

#include "engine/transport/v2ray-plugin/v2rayplugin.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  auto mem = zarvo::testing::FuzzStream(io.get_executor(), data, size);
  zarvo::testing::RunAll(
      [](net::ConnPtr mem, size_t in) -> net::Task<void> {
        auto m = v2rayplugin::NewMux(mem, 0, 0, "127.0.0.1");
        auto got = co_await zarvo::testing::DrainText(m);
        if (got.size() > in) abort();
        m->Close();
      }(mem, size),
      io);
  return 0;
}
