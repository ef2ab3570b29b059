// Datagram reads of a UDP association on hostile streams (any lengths, cut
// anywhere), into buffers shorter and longer than the datagrams: a read
// never reports more than its buffer or than arrived.
#include <cstdlib>

#include "engine/transport/gost/relay.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the buffer size.
  const size_t bufSize = size_t{data[0]} * 16;
  boost::asio::io_context io;
  auto mem = zarvo::testing::FuzzStream(io.get_executor(), data + 1, size - 1);
  zarvo::testing::RunAll(
      [](net::ConnPtr mem, size_t bufSize, size_t in) -> net::Task<void> {
        auto target = *netip::ParseAddrPort("127.0.0.1:53");
        gost::RelayPacketConn pc(mem, target);
        std::vector<uint8_t> buf(bufSize);
        size_t total = 0;
        for (;;) {
          auto d = co_await pc.ReadFrom(buf);
          if (!d) break;
          if (d->size > buf.size() || d->from.ToString() != "127.0.0.1:53") abort();
          total += d->size;
          if (total > in) abort();
        }
        pc.Close();
      }(mem, bufSize, size - 1),
      io);
  return 0;
}
