// The client half of the mKCP throughput run: a TCP port whose connections
// go out as mKCP sessions to a server, and a lossy UDP relay that drops a
// fixed share of datagrams (seeded) for the lossy rounds.
//
//   kcp_forward client <tcp-port> <server-udp-port> <header> <seed> <uplink> <downlink>
//   kcp_forward lossy <udp-port> <server-udp-port> <percent>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/mkcp/conn.h"
#include "engine/transport/mkcp/tests/lossy_relay.h"

using namespace zarvo;

namespace {

netip::AddrPort Loopback(int port) { return {netip::Addr::V4Loopback(), static_cast<uint16_t>(port)}; }

async::Task<void> Serve(std::shared_ptr<net::TcpListener> l, netip::AddrPort server, mkcp::Config cfg) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    auto sock = net::UdpConn::Listen(ex, Loopback(0));
    if (!sock) continue;
    net::ConnPtr pc = net::NewBindPacketConn(*sock, server);
    auto ctx = async::Context::Background();
    auto k = co_await mkcp::Dial(ctx, pc, cfg);
    if (!k) {
      pc->Close();
      (*c)->Close();
      continue;
    }
    async::Spawn(ex, net::Relay(*c, *k));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: kcp_forward client|lossy ...\n");
    return 2;
  }
  async::Runtime rt(1);
  const std::string mode = argv[1];
  auto ex = rt.ExecutorAt(0);
  if (mode == "client" && argc == 8) {
    mkcp::Config cfg;
    cfg.Header = argv[4];
    cfg.Seed = argv[5];
    cfg.UplinkCapacity = static_cast<uint32_t>(std::atoi(argv[6]));
    cfg.DownlinkCapacity = static_cast<uint32_t>(std::atoi(argv[7]));
    auto l = net::TcpListener::Listen(ex, Loopback(std::atoi(argv[2])));
    if (!l) return 1;
    std::shared_ptr<net::TcpListener> listener = std::move(*l);
    async::Spawn(ex, Serve(listener, Loopback(std::atoi(argv[3])), cfg));
  } else if (mode == "lossy") {
    auto sock = net::UdpConn::Listen(ex, Loopback(std::atoi(argv[2])));
    if (!sock) return 1;
    async::Spawn(ex, mkcp::testutil::LossyRelay(*sock, Loopback(std::atoi(argv[3])),
                                                static_cast<unsigned>(std::atoi(argv[4])), 2026));
  } else {
    return 2;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
