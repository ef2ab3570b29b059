// The message decoders over any bytes: KIP framing, both hello decoders,
// the session message, the address form and the legacy header reader.
#include "engine/transport/sudoku/config.h"
#include "engine/transport/sudoku/fuzz/fuzz_conn.h"
#include "engine/transport/sudoku/kip.h"
#include "engine/transport/sudoku/obfs/httpmask/httpmask.h"

using namespace zarvo;

namespace {

net::Task<void> Messages(net::ConnPtr c) {
  for (int i = 0; i < 1000; ++i) {
    // Each payload goes through all three decoders whatever type the message carries, so a decoder
    // also meets bytes framed for another kind. A failed read, such as at the end of the input,
    // ends the loop.
    auto m = co_await sudoku::ReadKIPMessage(c);
    if (!m) co_return;
    if (m->Payload.size() > 65535) std::abort();
    (void)sudoku::DecodeKIPClientHelloPayload(m->Payload);
    (void)sudoku::DecodeKIPServerHelloPayload(m->Payload);
    (void)sudoku::DecodeAddress(m->Payload);
  }
}

net::Task<void> Session(net::ConnPtr c) { (void)co_await sudoku::ReadServerSession(c, std::nullopt); }

net::Task<void> Header(net::ConnPtr c) {
  httpmask::BufReader r(c, 4096);
  auto [bytes, err] = co_await httpmask::ConsumeHeader(&r);
  // The bound is checked whether or not err is set: the bytes handed back may pass the header
  // limit by at most the reader's 4096-byte buffer.
  if (bytes.size() > httpmask::kMaxHeaderBytes + 4096) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  boost::asio::io_context io;
  auto c = std::make_shared<sudoku::fuzz::FuzzConn>(data + 1, size - 1, io.get_executor());
  // The first byte picks the reader and the rest is its stream: 7 % 3 = 1 runs Session.
  switch (data[0] % 3) {
    case 0:
      sudoku::fuzz::Run(io, Messages(c));
      break;
    case 1:
      sudoku::fuzz::Run(io, Session(c));
      break;
    default:
      sudoku::fuzz::Run(io, Header(c));
      break;
  }
  (void)sudoku::DecodeAddress({data, size});
  return 0;
}
