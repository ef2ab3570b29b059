// The grid decoders over any bytes: the uplink Conn of each layout and the
// packed downlink reader. Reads end in an error or deliver bytes that fit.
#include "engine/transport/sudoku/fuzz/fuzz_conn.h"
#include "engine/transport/sudoku/obfs/sudoku/packed.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const sudokuobfs::TablePtr tables[] = {
      *sudokuobfs::NewTableWithCustom("fuzz", "prefer_entropy", ""),
      *sudokuobfs::NewTableWithCustom("fuzz", "prefer_ascii", ""),
      *sudokuobfs::NewTableWithCustom("fuzz", "prefer_entropy", "xpxvvpvv"),
  };
  if (size < 2) return 0;
  const auto& table = tables[data[0] % 3];
  const bool packed = data[0] & 4;
  const size_t chunk = 1 + data[1] % 300;
  boost::asio::io_context io;
  auto src = std::make_shared<sudoku::fuzz::FuzzConn>(data + 2, size - 2, io.get_executor());
  net::ConnPtr c;
  if (packed) {
    c = std::make_shared<sudokuobfs::PackedConn>(src, table, 0, 0);
  } else {
    c = std::make_shared<sudokuobfs::Conn>(src, table, 0, 0, true);
  }
  sudoku::fuzz::Run(io, sudoku::fuzz::ReadUntilError(c, chunk));
  return 0;
}
