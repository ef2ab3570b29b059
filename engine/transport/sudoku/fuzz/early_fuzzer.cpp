// The server side of the early handshake over any first flight, with two
// candidate tables: it fails cleanly or answers with a user hash.
#include "engine/transport/sudoku/early.h"
#include "engine/transport/sudoku/fuzz/fuzz_conn.h"

using namespace zarvo;

namespace {

net::Task<void> Prepare(std::vector<sudoku::TablePtr> tables, std::vector<uint8_t> payload, bool pure) {
  sudoku::EarlyCodecConfig cfg{sudoku::ServerAEADSeed("fuzz key"), "chacha20-poly1305", pure, 5, 15};
  auto r = co_await sudoku::ProcessEarlyClientPayload(std::move(cfg), nullptr, std::move(tables),
                                                      std::move(payload));
  if (r && (*r)->UserHash.size() != 16) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto tables = *sudoku::NewServerTablesWithCustomPatterns(sudoku::ServerAEADSeed("fuzz key"),
                                                                        "", "", {"xpxvvpvv", "vvppxxvv"});
  if (size < 1) return 0;
  boost::asio::io_context io;
  sudoku::fuzz::Run(io, Prepare(tables, std::vector<uint8_t>(data + 1, data + size), data[0] & 1));
  return 0;
}
