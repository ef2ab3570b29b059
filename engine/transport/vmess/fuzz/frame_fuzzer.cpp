// The WebSocket frame reader on hostile bytes, on both sides. Input: one
// byte choosing the side (low bit: client), then the stream from the peer.
// Whatever arrives, reading ends with an error and never takes more payload
// than the input held.
#include <cstdlib>

#include "engine/transport/vmess/websocket.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool client = data[0] & 1;
  boost::asio::io_context io;
  auto mem = zarvo::testing::FuzzStream(io.get_executor(), data + 1, size - 1);
  zarvo::testing::RunAll(
      [](net::ConnPtr mem, bool client, size_t in) -> net::Task<void> {
        auto ws = vmess::NewWebsocketConn(mem, client);
        auto got = co_await zarvo::testing::DrainText(ws);
        if (got.size() > in) abort();
      }(mem, client, size - 1),
      io);
  return 0;
}
