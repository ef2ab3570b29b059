// The UDP packet parsers on hostile bytes: the server's ParseUDPRequest and
// the client's ReadPacket (one read, then DecodePacket) with a caller buffer
// whose size the input picks. Views stay inside the packet; the copied
// length never exceeds the buffer.
#include <cstdlib>

#include "engine/transport/snell/fuzz/fuzz_util.h"
#include "engine/transport/snell/snell.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;
using namespace zarvo::snell;

namespace {

net::Task<void> ReadOne(net::ConnPtr c, size_t cap) {
  std::vector<uint8_t> buf(cap);
  auto p = co_await ReadPacket(c, buf);
  if (p && p->n > cap) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  net::ConstBytes pkt(data + 1, size - 1);
  if (auto r = ParseUDPRequest(pkt); r) {
    if (r->payload.data() < pkt.data() || r->payload.data() + r->payload.size() > pkt.data() + pkt.size())
      std::abort();
    if (r->host.empty() && !r->ip.IsValid()) std::abort();
  }
  boost::asio::io_context io;
  auto in = zarvo::testing::FuzzStream(io.get_executor(), pkt.data(), pkt.size());
  zarvo::testing::RunAll(ReadOne(in, data[0]), io);
  return 0;
}
