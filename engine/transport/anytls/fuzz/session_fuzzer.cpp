// The receive loop on any bytes, as a server (first input byte even) and as
// a client (odd): whatever the frames say, the loop ends when the input
// does, every stream it opened ends, and nothing is left running.
#include <cstdint>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "engine/transport/anytls/session.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

namespace {

net::Task<void> DrainStream(anytls::StreamPtr st) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) break;
  }
  (void)co_await st->HandshakeSuccess();
  (void)co_await st->CloseWithError(Error("done"));
}

net::Task<void> RunSession(anytls::SessionPtr s) {
  co_await s->Run();
  (void)s->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  boost::asio::io_context io;
  auto c = zarvo::testing::FuzzStream(io.get_executor(), data + 1, size - 1);
  auto padding = std::make_shared<anytls::PaddingRef>();
  auto ex = io.get_executor();
  anytls::SessionPtr s;
  if (data[0] % 2 == 0) {
    s = anytls::Session::NewServerSession(
        c, [ex](anytls::StreamPtr st) { async::Spawn(ex, DrainStream(std::move(st))); }, padding);
  } else {
    s = anytls::Session::NewClientSession(c, padding);
  }
  zarvo::testing::RunAll(RunSession(s), io);
  if (!s->IsClosed()) std::abort();
  if (s->NumStreams() != 0) std::abort();
  return 0;
}
