// The relay response reader on hostile replies (any version, status and
// feature length, cut anywhere): it ends with success or an error and
// never reads past what arrived.
#include <cstdlib>

#include "engine/transport/gost/relay.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  auto mem = zarvo::testing::FuzzStream(io.get_executor(), data, size);
  zarvo::testing::RunAll(
      [](net::ConnPtr mem) -> net::Task<void> {
        auto r = co_await gost::ReadRelayConnectResponse(mem);
        (void)r;
        mem->Close();
      }(mem),
      io);
  return 0;
}
