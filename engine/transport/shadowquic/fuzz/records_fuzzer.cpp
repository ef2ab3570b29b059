// ShadowQUIC's records on arbitrary bytes; the first byte picks the form:
// 0 a stream of UDP control records (each written again reads back the
// same), 1 a unidirectional packet stream (the ID, then payload records,
// each framed again to the same bytes), 2 an extension request (opcode,
// then a subcommand or a Brutal frame), 3 a QUIC datagram, 4 QUIC version
// names.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/shadowquic/wire.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;
using namespace zarvo::shadowquic;

namespace {

net::Task<void> Controls(std::shared_ptr<testing::MemConn> in, net::Executor ex) {
  for (int i = 0; i < 64; ++i) {
    auto read = ReadUDPControl(in);
    auto c = co_await std::move(read);
    if (!c) co_return;
    auto out = std::make_shared<testing::MemConn>(ex);
    auto write = WriteUDPControl(out, c->addr, c->id);
    if (!co_await std::move(write)) __builtin_trap();
    auto again = std::make_shared<testing::MemConn>(ex, out->Written());
    auto reread = ReadUDPControl(again);
    auto back = co_await std::move(reread);
    if (!back || back->addr != c->addr || back->id != c->id) __builtin_trap();
  }
}

net::Task<void> PacketStream(std::shared_ptr<testing::MemConn> in, net::Executor ex) {
  auto id = ReadUint16(in);
  if (!co_await std::move(id)) co_return;
  for (int i = 0; i < 64; ++i) {
    auto len = ReadUint16(in);
    auto n = co_await std::move(len);
    if (!n) co_return;
    std::vector<uint8_t> payload(*n);
    auto body = net::ReadFull(in, payload);
    if (!co_await std::move(body)) co_return;
    auto out = std::make_shared<testing::MemConn>(ex);
    auto write = WritePacketStreamPayload(out, payload);
    if (!co_await std::move(write)) __builtin_trap();
    if (out->Written().size() != payload.size() + 2 ||
        !std::equal(payload.begin(), payload.end(), out->Written().begin() + 2))
      __builtin_trap();
  }
}

net::Task<void> Extension(std::shared_ptr<testing::MemConn> in) {
  auto op = ReadExtensionOpcode(in);
  auto got = co_await std::move(op);
  if (!got) co_return;
  if (*got == kOpBrutal) {
    auto frame = ReadBrutalNegotiationFrame(in);
    auto f = co_await std::move(frame);
    if (!f) co_return;
    const auto answer = BrutalNegotiationResponse(f->bandwidth, f->flag);
    if (answer.size() != kBrutalResponseLen) __builtin_trap();
    co_return;
  }
  auto sub = ReadExtensionSubcommand(in);
  (void)co_await std::move(sub);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 5;
  ++data, --size;
  if (mode == 3) {
    auto d = ParseDatagram(std::span<const uint8_t>(data, size));
    if (!d) {
      if (size >= 2) __builtin_trap();
      return 0;
    }
    auto again = BuildDatagram(d->id, d->payload);
    if (!std::equal(again.begin(), again.end(), data, data + size)) __builtin_trap();
    return 0;
  }
  if (mode == 4) {
    std::vector<std::string> names;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at <= all.size() && names.size() < 16;) {
      size_t end = all.find(',', at);
      if (end == std::string_view::npos) end = all.size();
      names.emplace_back(all.substr(at, end - at));
      at = end + 1;
    }
    auto v = ParseQUICVersions(names);
    if (v && (v->empty() || v->size() > 2)) __builtin_trap();
    return 0;
  }
  boost::asio::io_context io;
  auto in = zarvo::testing::FuzzStream(io.get_executor(), data, size);
  if (mode == 0) boost::asio::co_spawn(io, Controls(in, io.get_executor()), boost::asio::detached);
  if (mode == 1) boost::asio::co_spawn(io, PacketStream(in, io.get_executor()), boost::asio::detached);
  if (mode == 2) boost::asio::co_spawn(io, Extension(in), boost::asio::detached);
  io.run();
  return 0;
}
