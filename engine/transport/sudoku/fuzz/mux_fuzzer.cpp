// The read loop of a server multiplex session over any frames: bad lengths,
// unknown types, pings with payloads, opens on id 0 or ids in use. The
// session ends or keeps going; it never crashes or holds more than its
// bounds.
#include "engine/transport/sudoku/fuzz/fuzz_conn.h"
#include "engine/transport/sudoku/multiplex/session.h"

using namespace zarvo;

namespace {

net::Task<void> AcceptAll(std::shared_ptr<sudokumux::Session> s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto a = co_await s->AcceptStream();
    if (!a) co_return;
    auto r = co_await a->stream->Read(buf);
    (void)r;
    a->stream->Close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  auto c = std::make_shared<sudoku::fuzz::FuzzConn>(data, size, io.get_executor());
  // No receive wait: a full stream is reset at once, so no input holds the
  // loop for the wait's 30 s.
  auto s =
      sudokumux::Session::NewServerSession(c, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  if (!s) std::abort();
  boost::asio::co_spawn(io, AcceptAll(*s), boost::asio::detached);
  io.run();
  (*s)->Close();
  io.restart();
  io.run();
  return 0;
}
