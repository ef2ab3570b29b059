// The server handshake with two candidate tables over any bytes (probing
// runs over a read-only view). It fails with a plain or suspicious error,
// and a suspicious one carries no more bytes than were sent.
#include "engine/transport/sudoku/fuzz/fuzz_conn.h"
#include "engine/transport/sudoku/handshake.h"

using namespace zarvo;

namespace {

net::Task<void> Serve(net::ConnPtr c, sudoku::ProtocolConfig cfg, std::shared_ptr<sudoku::ReplayGuard> g,
                      size_t sent) {
  auto r = co_await sudoku::ServerHandshake(c, cfg, g);
  if (r) co_return;
  if (auto* s = sudoku::AsSuspicious(r.error())) {
    if (s->Conn->GetBufferedAndRecorded().size() > sent) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto tables = *sudoku::NewServerTablesWithCustomPatterns(sudoku::ServerAEADSeed("fuzz key"),
                                                                        "", "", {"xpxvvpvv", "vvppxxvv"});
  static const auto guard = std::make_shared<sudoku::ReplayGuard>();
  if (size < 1) return 0;
  sudoku::ProtocolConfig cfg;
  cfg.Key = "fuzz key";
  cfg.AEADMethod = (data[0] & 1) ? "chacha20-poly1305" : "none";
  cfg.Tables = tables;
  cfg.EnablePureDownlink = data[0] & 2;
  boost::asio::io_context io;
  auto c = std::make_shared<sudoku::fuzz::FuzzConn>(data + 1, size - 1, io.get_executor());
  sudoku::fuzz::Run(io, Serve(c, cfg, guard, size - 1));
  return 0;
}
