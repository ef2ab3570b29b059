// The server's request reader on any bytes: a key, a command of 1, 3 or 127
// with a well-formed destination, or an error; never more than was sent.
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/trojan/trojan.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

namespace {

net::Task<void> ReadAll(net::ConnPtr c, bool line_end) {
  auto key = co_await trojan::ReadKey(c);
  if (!key) co_return;
  auto req = co_await trojan::ReadCommand(c, line_end);
  if (!req) co_return;
  if (req->command != trojan::kCommandTCP && req->command != trojan::kCommandUDP &&
      req->command != trojan::kCommandMux) {
    std::abort();
  }
  if (!req->destination.Destination()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  auto c = zarvo::testing::FuzzStream(io.get_executor(), data, size);
  boost::asio::co_spawn(io, ReadAll(c, size % 2 == 0), boost::asio::detached);
  io.run();
  return 0;
}
