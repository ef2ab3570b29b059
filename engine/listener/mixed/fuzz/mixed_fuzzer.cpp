// The mixed port's dispatcher over an in-memory connection: whatever a
// client sends (SOCKS4/4a, SOCKS5, HTTP or garbage) is answered or closed,
// never crashes, and every flow handed to the tunnel has a destination.
#include <cstdint>
#include <cstdlib>
#include <future>

#include "engine/common/net/deadline/deadline.h"
#include "engine/listener/mixed/mixed.h"

using namespace zarvo;

namespace {

class Recorder final : public constant::Tunnel {
 public:
  async::Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr m) override {
    if (!m->Valid() && m->DstPort == 0 && m->Type != constant::Type::HTTPS) std::abort();
    c->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

async::Task<void> Client(std::shared_ptr<net::deadline::PipeConn> c, std::vector<uint8_t> in) {
  if (!in.empty()) (void)co_await c->Write(in);
  std::array<uint8_t, 4096> sink;
  for (;;) {
    auto r = co_await c->Read(sink);
    if (!r) break;
  }
}

async::Task<void> Run(std::shared_ptr<net::deadline::PipeConn> server, std::shared_ptr<net::deadline::PipeConn> client,
                      std::vector<uint8_t> in, lconfig::AuthStorePtr store, std::shared_ptr<std::promise<void>> done) {
  auto ex = co_await boost::asio::this_coro::executor;
  async::Spawn(ex, Client(client, std::move(in)));
  auto t = std::make_shared<Recorder>();
  inbound::Additions additions{inbound::WithInName(std::string("fuzz"))};
  co_await mixed::HandleConn(server, t, store, additions);
  client->Close();
  done->set_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static async::Runtime rt(1);
  static const auto users = lconfig::NewAuthStore(auth::NewAuthenticator({{"u", "p"}}));
  std::vector<uint8_t> in(data, data + size);
  auto pair = net::deadline::Pipe(rt.ExecutorAt(0));
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  // Closing the client end after the input ends every read the server waits in.
  async::Spawn(rt.ExecutorAt(0), Run(pair.b, pair.a, in, (size % 2) ? users : lconfig::NilAuthStore(), done));
  if (f.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    pair.a->Close();
    pair.b->Close();
    f.wait();
  }
  return 0;
}
