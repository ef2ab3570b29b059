// The mixed port's dispatcher over an in-memory connection: whatever a
// client sends (SOCKS4/4a, SOCKS5, HTTP or garbage) is answered or closed,
// never crashes, and every flow handed to the tunnel has a destination.
#include <cstdint>
#include <cstdlib>
#include <future>

#include "engine/listener/mixed/mixed.h"
#include "tests/support/mem_conn.h"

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

async::Task<void> Run(net::ConnPtr conn, lconfig::AuthStorePtr store, std::shared_ptr<std::promise<void>> done) {
  auto t = std::make_shared<Recorder>();
  inbound::Additions additions{inbound::WithInName(std::string("fuzz"))};
  co_await mixed::HandleConn(conn, t, store, additions);
  done->set_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static async::Runtime rt(1);
  static const auto users = lconfig::NewAuthStore(auth::NewAuthenticator({{"u", "p"}}));
  // The client's bytes, then the end of its stream.
  auto conn = std::make_shared<zarvo::testing::MemConn>(rt.ExecutorAt(0), std::vector<uint8_t>(data, data + size));
  conn->set_half_close(true);
  conn->set_close_ends_io(true);
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  async::Spawn(rt.ExecutorAt(0), Run(conn, (size % 2) ? users : lconfig::NilAuthStore(), done));
  // Every read ends (the input, then its end), so the handler ends: no time
  // limit here; a handler that hung would be libFuzzer's -timeout finding.
  f.wait();
  return 0;
}
