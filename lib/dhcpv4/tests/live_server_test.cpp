// The exchange against a real DHCP server: two network namespaces made for
// the test, joined by a veth pair, with dnsmasq serving on one end and the
// client broadcasting from the other, as it does on a real link.
//
//   client ns: zdc0 (no address)  <-->  server ns: zds0 10.77.0.1/24 (dnsmasq)
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/common/async/runtime.h"
#include "lib/dhcpv4/exchange.h"
#include "engine/common/net/udp.h"
#include "lib/dhcpv4/tests/test_util.h"
#include "tests/support/coro.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"

namespace zarvo::dhcpv4 {
namespace {

using testutil::IP;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using ::zarvo::testing::Await;

const std::vector<uint8_t> kLiveMac = {0x02, 0x00, 0x5e, 0x77, 0x00, 0x02};
constexpr const char* kMacText = "02:00:5e:77:00:02";

// A DHCP client socket made inside the namespace (on a thread of its own, so
// the rest of the process keeps its namespace): port 68 on any address,
// bound to the interface, allowed to broadcast. The socket stays in that
// namespace for its whole life. Returns the descriptor or -errno.
int ClientSocketIn(const std::string& ns, const std::string& ifname) {
  int result = -EINVAL;
  std::thread t([&] {
    int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      result = -errno;
      if (nsfd >= 0) ::close(nsfd);
      return;
    }
    ::close(nsfd);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ClientPort);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                     static_cast<socklen_t>(ifname.size())) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      result = -errno;
      if (fd >= 0) ::close(fd);
      return;
    }
    result = fd;
  });
  t.join();
  return result;
}

// Whether dnsmasq runs as this process (past `ip netns exec`, so in its
// namespace) and has a UDP socket on port there.
bool HasUdpPort(int pid, uint16_t port) {
  if (ReadFile(fmt::format("/proc/{}/comm", pid)) != "dnsmasq\n") return false;
  std::string table = ReadFile(fmt::format("/proc/{}/net/udp", pid));
  return table.find(fmt::format(":{:04X} ", port)) != std::string::npos;
}

class LiveDhcpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    client_ns_ = lab_.Add("zdhcpc");
    server_ns_ = lab_.Add("zdhcps");
    lab_.Run({
        fmt::format("ip -n {} link add zdc0 address {} type veth peer name zds0 netns {}", client_ns_,
                    kMacText, server_ns_),
        "ip -n " + server_ns_ + " addr add 10.77.0.1/24 dev zds0",
        "ip -n " + client_ns_ + " link set zdc0 up",
        "ip -n " + server_ns_ + " link set zds0 up",
    });
    ZARVO_REQUIRE_NETNS(lab_);

    log_ = dir_.File("dnsmasq.log");
    auto server = testing::Peer::Start(
        {"ip", "netns", "exec", server_ns_, "dnsmasq", "--no-daemon", "--conf-file=/dev/null",
         "--pid-file=", "--port=0", "--no-resolv", "--no-hosts", "--no-ping", "--interface=zds0",
         "--dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,1h", "--dhcp-option=option:router,10.77.0.1",
         "--dhcp-option=option:dns-server,10.77.0.53,10.77.0.54", "--dhcp-leasefile=" + dir_.File("leases"),
         "--log-dhcp", "--log-facility=-"},
        log_);
    ASSERT_TRUE(server);
    server_ = std::make_unique<testing::Peer>(std::move(*server));
    for (int i = 0; i < 250 && !HasUdpPort(server_->pid(), ServerPort); ++i) {
      ASSERT_TRUE(server_->Running()) << "dnsmasq ended:\n" << ReadFile(log_);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(HasUdpPort(server_->pid(), ServerPort)) << "dnsmasq did not open port 67:\n"
                                                        << ReadFile(log_);

    fd_ = ClientSocketIn(client_ns_, "zdc0");
    ASSERT_GE(fd_, 0) << "client socket: " << std::strerror(-fd_);
  }

  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    server_.reset();  // stops dnsmasq before its namespace goes
  }

  testing::NetnsLab lab_;
  std::string client_ns_, server_ns_;
  testing::TempDir dir_;
  std::string log_;
  std::unique_ptr<testing::Peer> server_;
  int fd_ = -1;
};

TEST_F(LiveDhcpServer, OfferCarriesTheServedOptions) {
  struct Got {
    Result<Message> offer;
    Result<std::vector<netip::Addr>> dns;
  };
  auto got = Await([](int fd) -> async::Task<Got> {
    auto ex = co_await boost::asio::this_coro::executor;
    net::PacketConnPtr conn =
        net::UdpConn::Make(boost::asio::ip::udp::socket(ex, boost::asio::ip::udp::v4(), fd));
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 5s);
    auto discover = NewDiscovery(kLiveMac).value();
    auto offer = co_await RequestOffer(ctx, conn, discover);
    if (offer) {
      EXPECT_EQ(offer->xid, discover.xid);
    }
    // The same socket again, as the DNS discovery uses it.
    auto dns = co_await ResolveDNS(ctx, conn, kLiveMac);
    cancel();
    conn->Close();
    co_return Got{std::move(offer), std::move(dns)};
  }(std::exchange(fd_, -1)));

  ASSERT_TRUE(got.offer) << got.offer.error().Text() << "\n" << ReadFile(log_);
  const Message& m = *got.offer;
  EXPECT_EQ(m.op, OpcodeBootReply);
  EXPECT_EQ(m.MessageType(), MessageTypeOffer);
  EXPECT_TRUE(std::ranges::equal(m.HardwareAddr(), kLiveMac));
  auto yi = m.yiaddr.As4();
  EXPECT_TRUE(yi[0] == 10 && yi[1] == 77 && yi[2] == 0 && yi[3] >= 100 && yi[3] <= 150)
      << m.yiaddr.ToString();
  EXPECT_EQ(m.ServerIdentifier(), IP("10.77.0.1"));
  EXPECT_EQ(m.options.Get(OptionIPAddressLeaseTime) ? *m.options.Get(OptionIPAddressLeaseTime)
                                                    : std::vector<uint8_t>{},
            (std::vector<uint8_t>{0, 0, 0x0e, 0x10}));  // 3600 s
  EXPECT_EQ(m.IPs(OptionSubnetMask).value(), std::vector<netip::Addr>{IP("255.255.255.0")});
  EXPECT_EQ(m.IPs(OptionRouter).value(), std::vector<netip::Addr>{IP("10.77.0.1")});
  EXPECT_EQ(m.DNS(), (std::vector<netip::Addr>{IP("10.77.0.53"), IP("10.77.0.54")}));

  ASSERT_TRUE(got.dns) << got.dns.error().Text() << "\n" << ReadFile(log_);
  EXPECT_EQ(*got.dns, (std::vector<netip::Addr>{IP("10.77.0.53"), IP("10.77.0.54")}));
}

}  // namespace
}  // namespace zarvo::dhcpv4
