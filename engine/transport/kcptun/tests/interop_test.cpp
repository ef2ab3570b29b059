// Against Debian's kcptun: our client through kcptun-server to an echo
// server, and kcptun-client through our server to our echo handler, over
// the packet crypts, with and without compression, smux versions 1 and 2.
#include <gtest/gtest.h>

#include "engine/transport/kcptun/tests/kcptun_testutil.h"
#include "tests/support/kcptun_peer.h"
#include "tests/support/peers.h"

namespace zarvo::kcptun {
namespace {

using namespace testutil;
using zarvo::testing::Await;

// Sends random data through a real kcptun program on loopback and wants every byte back. PeerArgs
// and OurConfig turn the same Variant and key into the peer's command line and our settings, so
// the two ends agree. In the first test data goes from our client through the peer to a TCP echo
// server; in the second it enters the peer over TCP and is echoed by our own server. A peer is
// started for each variant, since its settings are fixed at launch.
struct Variant {
  std::string crypt;
  bool nocomp;
  int smuxver;
};

std::vector<std::string> PeerArgs(const Variant& v, const std::string& key) {
  std::vector<std::string> a{
      "--crypt", v.crypt, "--key", key, "--mode", "fast", "--smuxver", std::to_string(v.smuxver), "--quiet"};
  // Compression is on in the peer unless this flag is given, and both ends must agree: one would
  // otherwise send Snappy frames that the other takes for stream data.
  if (v.nocomp) a.push_back("--nocomp");
  return a;
}

Config OurConfig(const Variant& v, const std::string& key, int conn) {
  Config c;
  c.Key = key;
  c.Crypt = v.crypt;
  c.NoComp = v.nocomp;
  c.SmuxVer = v.smuxver;
  c.Conn = conn;
  return c;
}

const std::vector<Variant>& Variants() {
  // Static, so the returned reference outlives the call.
  static const std::vector<Variant> v{
      {"aes", false, 1},      {"aes-128", true, 2}, {"aes-192", false, 2}, {"salsa20", true, 1},
      {"blowfish", false, 1}, {"twofish", true, 2}, {"cast5", false, 2},   {"3des", true, 1},
      {"tea", false, 2},      {"xtea", true, 1},    {"none", false, 1},
  };
  return v;
}

Task<void> ThroughPeerServer(std::shared_ptr<Client> client, uint16_t port) {
  // Three sessions, four streams: every slot is used, one twice.
  for (uint32_t i = 0; i < 4; ++i) {
    auto open = client->OpenStream(async::Context::Background(), UdpDial(port));
    auto st = co_await std::move(open);
    CO_ASSERT_OK(st);
    // Length and seed differ for each stream (150000 bytes from seed 70, then 151000 from 71), so
    // bytes that belong to another stream would not compare equal.
    auto data = RandomBytes(150000 + i * 1000, 70 + i);
    auto got = co_await EchoExact(*st, data);
    CO_ASSERT_OK(got);
    CO_ASSERT_EQ(got->size(), data.size());
    CO_ASSERT_TRUE(*got == data);
  }
}

TEST(KcptunInterop, OurClientThroughKcptunServer) {
  ZARVO_REQUIRE_PROGRAM("kcptun-server");
  auto listen =
      net::TcpListener::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(listen);
  std::shared_ptr<net::TcpListener> echo = std::move(*listen);
  // One echo server on this executor serves all variants; its accept loop ends when Accept fails
  // after the Close at the end of the test.
  async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(0), EchoAccept(echo));
  for (const auto& v : Variants()) {
    SCOPED_TRACE(v.crypt);
    uint16_t port = 0;
    auto peer = zarvo::testing::StartKcptunServer(echo->Addr().port(), PeerArgs(v, "interop key"), &port);
    ASSERT_TRUE(peer);
    auto client = Client::New(OurConfig(v, "interop key", 3));
    Await(ThroughPeerServer(client, port));
    client->Close();
    // The sessions are closed here one by one, besides the client. A slot without a session gives
    // null, hence the test.
    for (size_t i = 0; i < 3; ++i) {
      if (auto s = client->SlotSession(i)) s->Close();
    }
  }
  echo->Close();
}

Task<void> ThroughPeerClient(uint16_t port) {
  for (uint32_t i = 0; i < 3; ++i) {
    auto c = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    CO_ASSERT_OK(c);
    auto data = RandomBytes(120000 + i, 90 + i);
    auto got = co_await EchoExact(*c, data);
    CO_ASSERT_OK(got);
    CO_ASSERT_TRUE(*got == data);
  }
}

TEST(KcptunInterop, KcptunClientThroughOurServer) {
  ZARVO_REQUIRE_PROGRAM("kcptun-client");
  // aes, 3des and none run here with another compression or smux setting than in Variants().
  const std::vector<Variant> variants{
      {"aes", false, 2}, {"salsa20", true, 1}, {"3des", false, 1}, {"none", true, 2}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.crypt);
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
    auto pc = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(pc);
    auto server = std::make_shared<Server>(OurConfig(v, "interop key", 1));
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    // The lambda captures nothing and takes its values as parameters, so they live in the
    // coroutine's frame. Captures would die with the temporary lambda while Serve is still
    // suspended.
    async::Spawn(ex, [](std::shared_ptr<Server> s, net::PacketConnPtr pc, async::Context ctx) -> Task<void> {
      (void)co_await s->Serve(pc, Echo, ctx);
    }(server, *pc, ctx));
    uint16_t local = 0;
    auto peer =
        zarvo::testing::StartKcptunClient((*pc)->LocalAddr().port(), PeerArgs(v, "interop key"), &local);
    ASSERT_TRUE(peer);
    Await(ThroughPeerClient(local));
    peer->Stop();
    cancel();
    (*pc)->Close();
  }
}

}  // namespace
}  // namespace zarvo::kcptun
