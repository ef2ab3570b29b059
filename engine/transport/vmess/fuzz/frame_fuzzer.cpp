// The WebSocket frame reader on hostile bytes, on both sides. Input: one
// byte choosing the side (low bit: client), then the stream from the peer.
// Whatever arrives, reading ends with an error and never takes more payload
// than the input held.
#include <cstdlib>

#include "engine/transport/vmess/fuzz/mem_conn.h"
#include "engine/transport/vmess/websocket.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool client = data[0] & 1;
  boost::asio::io_context io;
  auto mem = std::make_shared<vmess::fuzz::MemConn>(data + 1, size - 1, io.get_executor());
  vmess::fuzz::Run(
      [](net::ConnPtr mem, bool client, size_t in) -> net::Task<void> {
        auto ws = vmess::NewWebsocketConn(mem, client);
        auto got = co_await vmess::fuzz::Drain(ws);
        if (got.size() > in) abort();
      }(mem, client, size - 1),
      io);
  return 0;
}
