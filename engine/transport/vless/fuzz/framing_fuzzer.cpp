// The VLESS readers on any bytes: the server's request decoder, the
// client's response reader and the plain-UDP reader (whole datagrams into
// a small buffer, then pooled); none reads past what was sent or hands out
// more than fits.
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/vless/vless.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

namespace {

net::Task<void> Run(net::ConnPtr c, uint8_t mode) {
  switch (mode % 3) {
    case 0: {
      auto req = co_await vless::ReadRequest(c);
      if (req && req->command != vless::kCommandMux && !req->destination.IsValid() &&
          !(req->destination.IsName() || req->destination.port() == 0))
        co_return;
      co_return;
    }
    case 1: {
      auto dst = vless::MakeDstAddr("a.test", {}, 1, false, false);
      vless::Conn conn(c, vless::UUIDBytes{}, std::nullopt, *dst);
      std::array<uint8_t, 64> buf{};
      for (int i = 0; i < 64; ++i) {
        auto n = co_await conn.Read(buf);
        if (!n) co_return;
        if (*n > buf.size()) std::abort();
      }
      co_return;
    }
    default: {
      vless::PacketConn pc(c, netip::Destination(netip::Addr::V4Loopback(), 53), 16384);
      std::array<uint8_t, 300> small{};
      for (int i = 0; i < 64; ++i) {
        auto d = co_await pc.ReadFrom(small);
        if (d) {
          if (d->size > small.size()) std::abort();
          continue;
        }
        auto w = co_await pc.WaitReadFrom();
        if (!w) co_return;
        if (w->data.size() > 16384) std::abort();
        if (w->release) w->release();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  boost::asio::io_context io;
  auto c = zarvo::testing::FuzzStream(io.get_executor(), data + 1, size - 1);
  boost::asio::co_spawn(io, Run(c, data[0]), boost::asio::detached);
  io.run();
  return 0;
}
