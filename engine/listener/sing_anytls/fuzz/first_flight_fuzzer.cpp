// The server's first flight on any bytes as a client's whole stream on a
// plain listener: the password digest, the padding length and padding, then
// the session. The first byte's low bit puts the known user's digest in
// front of the rest, so the fuzzer explores what follows it as well as the
// digest itself. Streams the session opens are answered and read to their
// end. Never a crash or a hang; nothing is written back to a client whose
// digest is unknown.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/common/async/runtime.h"
#include "engine/listener/sing_anytls/sing_anytls.h"
#include "lib/crypto/kdf.h"
#include "tests/support/input_conn.h"

using namespace zarvo;

namespace {

class Quick final : public constant::Tunnel {
 public:
  async::Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    const uint8_t ok[] = {'o', 'k'};
    (void)co_await c->Write(ok);
    uint8_t b[64];
    while (co_await c->Read(b)) {
    }
    c->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

async::Task<void> Serve(net::ConnPtr c, sing_anytls::AnyTLSServer cfg) {
  auto tunnel = std::make_shared<Quick>();
  co_await sing_anytls::detail::ServeConn(c, tunnel, std::move(cfg));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string password = "pw";
  std::vector<uint8_t> in;
  if (data[0] & 1) {
    auto d = crypto::Hash(crypto::Digest::SHA256, {reinterpret_cast<const uint8_t*>(password.data()), password.size()});
    in.assign(d.begin(), d.end());
  }
  in.insert(in.end(), data + 1, data + size);
  sing_anytls::AnyTLSServer cfg;
  cfg.Users = {{"u", password}};
  cfg.AllowInsecure = true;
  // Everything runs here, on this thread (the streams' tasks too): the
  // input's reads never wait. Every read ends (the input, then its end),
  // so the server ends: one that hung would be libFuzzer's -timeout finding.
  boost::asio::io_context io;
  auto conn = std::make_shared<zarvo::testing::InputConn>(io.get_executor(), std::move(in));
  async::Spawn(io.get_executor(), Serve(conn, std::move(cfg)));
  io.run();
  if (!(data[0] & 1) && !conn->out.empty()) std::abort();
  return 0;
}
