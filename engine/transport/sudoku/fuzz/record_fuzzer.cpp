// RecordConn::Read with fixed keys over any bytes: records with wrong
// lengths, tags, epochs and sequences end in an error, never in more bytes
// than the buffer holds.
#include "engine/transport/sudoku/crypto/record.h"
#include "engine/transport/sudoku/fuzz/fuzz_conn.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* methods[] = {"chacha20-poly1305", "aes-128-gcm", "none"};
  boost::asio::io_context io;
  auto src = std::make_shared<sudoku::fuzz::FuzzConn>(data + 2, size - 2, io.get_executor());
  auto rc = sudokucrypto::RecordConn::New(src, methods[data[0] % 3], std::vector<uint8_t>(32, 1),
                                          std::vector<uint8_t>(32, 2));
  if (!rc) std::abort();
  sudoku::fuzz::Run(io, sudoku::fuzz::ReadUntilError(*rc, 1 + data[1] * 300));
  return 0;
}
