// The VLESS server's request decoder, `Service::NewConnection`, on any bytes
// over an in-memory connection, with the flows it hands on served to their
// end: streams answer and read until they fail, datagram sessions echo
// every datagram, Mux.Cool sessions (command 3) bring their inner flows
// back the same way. The first byte's low bit puts version 0 and a known
// user's UUID in front of the rest, so the fuzzer explores what follows the
// identity (addons, command, address, payload, mux frames) as well as the
// identity itself. Never a crash or a hang; no flow is handed on without a
// known user.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/common/utils/utils.h"
#include "engine/listener/sing_vless/sing_vless.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

namespace {

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

class Flows final : public net::FlowHandler {
 public:
  net::Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr c, net::ProtocolMetadata) override {
    if (!ctx.Value(net::kAuthUserKey)) std::abort();
    const uint8_t answer[] = {'o', 'k'};
    auto w = co_await c->Write(answer);
    if (!w) co_return Fail(w.error());
    std::vector<uint8_t> buf(512);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (*n > buf.size()) std::abort();
    }
    c->Close();
    co_return Result<void>{};
  }
  net::Task<Result<void>> NewPacketConnection(async::Context ctx, net::PacketConnPtr pc,
                                              net::ProtocolMetadata) override {
    if (!ctx.Value(net::kAuthUserKey)) std::abort();
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto d = co_await pc->ReadFrom(buf);
      if (!d) break;
      if (d->size > buf.size()) std::abort();
      auto w = co_await pc->WriteTo(net::ConstBytes(buf.data(), d->size), d->from);
      if (!w) break;
    }
    pc->Close();
    co_return Result<void>{};
  }
  void NewError(async::Context, const Error&) override {}
};

net::Task<void> Serve(std::shared_ptr<sing_vless::Service> svc, net::ConnPtr c) {
  net::ProtocolMetadata md{"vless", netip::Destination(*netip::ParseAddrPort("198.51.100.7:4000")), {}};
  bool handed = false;
  auto served = svc->NewConnection(async::Context::Background(), c, std::move(md), &handed);
  (void)co_await std::move(served);
  c->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> in;
  if (data[0] & 1) {
    // The name-based user ("pass phrase") too, half of the time.
    auto id = utils::UUIDMap((data[0] & 2) ? "pass phrase" : kUser).bytes;
    in.push_back(0);
    in.insert(in.end(), id.begin(), id.end());
  }
  in.insert(in.end(), data + 1, data + size);
  auto svc = std::make_shared<sing_vless::Service>(std::make_shared<Flows>());
  svc->UpdateUsers({"alice", "vision"}, {kUser, "pass phrase"}, {"", "xtls-rprx-vision"});
  boost::asio::io_context io;
  auto c = zarvo::testing::FuzzStream(io.get_executor(), in.data(), in.size());
  zarvo::testing::RunAll(Serve(svc, c), io);
  return 0;
}
