// The tunnel server's first look at any bytes, with and without pass-on of
// refused requests: never a crash, and a pass-through connection replays
// no more bytes than were sent.
#include "engine/transport/sudoku/fuzz/fuzz_conn.h"
#include "engine/transport/sudoku/tunnel/server.h"

using namespace zarvo;
using namespace std::chrono_literals;

namespace {

net::Task<void> Serve(net::ConnPtr c, sudokutunnel::TunnelServerPtr ts, size_t sent) {
  auto r = co_await ts->HandleConn(c);
  if (!r) co_return;
  if (r->result == sudokutunnel::HandleResult::PassThrough) {
    auto* pre = dynamic_cast<sudokutunnel::PreBufferedConn*>(r->conn.get());
    if (!pre || pre->GetBufferedAndRecorded().size() > sent) std::abort();
  }
  if (r->conn) r->conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* modes[] = {"stream", "poll", "ws", "auto"};
  sudokutunnel::TunnelServerOptions o;
  o.Mode = modes[data[0] & 3];
  o.PathRoot = (data[0] & 4) ? "r" : "";
  o.AuthKey = (data[0] & 8) ? "fuzz key" : "";
  o.PassThroughOnReject = data[0] & 16;
  o.PullReadTimeout = 1ms;
  o.SessionTTL = 1ms;
  auto ts = sudokutunnel::TunnelServer::New(std::move(o));
  boost::asio::io_context io;
  auto c = std::make_shared<sudoku::fuzz::FuzzConn>(data + 1, size - 1, io.get_executor());
  sudoku::fuzz::Run(io, Serve(c, ts, size - 1));
  return 0;
}
