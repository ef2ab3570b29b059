// Datagrams from any bytes, through both read paths and as either end reads
// them: each datagram fits the limits of the framing, its address is one
// that end takes, and a failed read stays failed.
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/trojan/trojan.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

namespace {

bool Usable(const netip::Destination& d, trojan::Reads reads) {
  return reads == trojan::Reads::Sources ? d.IsIP() : d.IsValid();
}

net::Task<void> ReadAll(net::ConnPtr c, bool pooled, trojan::Reads reads, size_t bufsize) {
  auto pc = std::make_shared<trojan::PacketConn>(c, reads);
  std::vector<uint8_t> buf(bufsize);
  for (;;) {
    if (pooled) {
      auto d = co_await pc->WaitReadFrom();
      if (!d) break;
      if (d->data.size() > trojan::kMaxPacketSize || !Usable(d->from, reads)) std::abort();
    } else {
      auto d = co_await pc->ReadFrom(buf);
      if (!d) break;
      if (d->size > buf.size() || !Usable(d->from, reads)) std::abort();
    }
  }
  auto again = co_await pc->WaitReadFrom();
  if (again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  boost::asio::io_context io;
  // The first byte picks the path and the reading end, the second the
  // caller's buffer size.
  bool pooled = data[0] & 1;
  auto reads = data[0] & 2 ? trojan::Reads::Targets : trojan::Reads::Sources;
  size_t bufsize = 200 + size_t{data[1]} * 40;
  auto c = zarvo::testing::FuzzStream(io.get_executor(), data + 2, size - 2);
  boost::asio::co_spawn(io, ReadAll(c, pooled, reads, bufsize), boost::asio::detached);
  io.run();
  return 0;
}
