// UDP-over-TCP reading over any bytes: oversized and empty address fields,
// unknown types, short buffers, names as sources.
#include "engine/transport/sudoku/fuzz/fuzz_conn.h"
#include "engine/transport/sudoku/uot.h"

using namespace zarvo;

namespace {

net::Task<void> ReadPackets(std::shared_ptr<sudoku::UoTPacketConn> pc, size_t chunk) {
  std::vector<uint8_t> buf(chunk);
  for (int i = 0; i < 10000; ++i) {
    auto d = co_await pc->ReadFrom(buf);
    if (!d) {
      // A short buffer does not end the run, so reading goes on with the same buffer; any other
      // error stops the loop.
      if (Is(d.error(), sudoku::ErrShortBuffer())) continue;
      co_return;
    }
    if (d->size > buf.size()) std::abort();
  }
}

net::Task<void> ReadDatagrams(net::ConnPtr c) {
  sudoku::UoTReader r(c);
  for (int i = 0; i < 10000; ++i) {
    auto d = co_await r.ReadDatagram();
    if (!d) co_return;
    if (d->addr.size() > 259) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte selects the reader, so an empty input must return before data[0] is read.
  if (size < 1) return 0;
  boost::asio::io_context io;
  auto c = std::make_shared<sudoku::fuzz::FuzzConn>(data + 1, size - 1, io.get_executor());
  if (data[0] & 1) {
    // data[0] is odd here, so the buffer runs from 1 + 1 * 4 = 5 to 1 + 255 * 4 = 1021 bytes, and
    // the input itself decides how tight it is.
    sudoku::fuzz::Run(io, ReadPackets(std::make_shared<sudoku::UoTPacketConn>(c), 1 + data[0] * 4));
  } else {
    sudoku::fuzz::Run(io, ReadDatagrams(c));
  }
  return 0;
}
