#include "tests/support/pipeline/netns.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "lib/dnsmsg/msg.h"
#include "tests/support/pipeline/inbound.h"

namespace zarvo::pipeline {

namespace {

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

}  // namespace

NamespacedDnsmasq::NamespacedDnsmasq(const std::string& dir, const std::vector<std::string>& addresses,
                                     const std::string& probeName, const std::string& probeAnswer) {
  const int pid = static_cast<int>(getpid());
  ns_ = "zudp" + std::to_string(pid);
  host_ = "zuh" + std::to_string(pid);
  const std::string peer = "zun" + std::to_string(pid);
  const std::string net = fmt::format("10.{}.{}", 200 + pid % 50, (pid / 50) % 125 * 2);
  const std::string far = fmt::format("10.{}.{}", 200 + pid % 50, (pid / 50) % 125 * 2 + 1);
  server_ = far + ".53";
  if (Sh("ip netns add " + ns_) != 0) {
    refused_ = true;
    error_ = "network namespaces are refused here (ip netns add failed)";
    return;
  }
  made_ = true;
  const std::vector<std::string> steps = {
      "ip -n " + ns_ + " link set lo up",
      "ip link add " + host_ + " type veth peer name " + peer + " netns " + ns_,
      "ip addr add " + net + ".1/30 dev " + host_,
      "ip link set " + host_ + " up",
      "ip -n " + ns_ + " addr add " + net + ".2/30 dev " + peer,
      "ip -n " + ns_ + " link set " + peer + " up",
      "ip -n " + ns_ + " addr add " + server_ + "/32 dev lo",
      "ip route add " + server_ + "/32 via " + net + ".2",
  };
  for (const auto& s : steps) {
    if (Sh(s) != 0) {
      error_ = "failed: " + s;
      return;
    }
  }
  std::vector<std::string> argv = {"ip", "netns", "exec", ns_, "dnsmasq", "--no-daemon", "--port=53",
                                   "--listen-address=" + server_, "--bind-interfaces", "--no-resolv", "--no-hosts",
                                   "--conf-file=/dev/null", "--pid-file="};
  for (const auto& a : addresses) argv.push_back("--address=" + a);
  auto p = testing::Peer::Start(argv, dir + "/dnsmasq.log");
  if (!p) {
    error_ = "dnsmasq did not start";
    return;
  }
  dnsmasq_ = std::make_unique<testing::Peer>(std::move(*p));
  // Reached over the route (no proxy) once it answers.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Shell("dig +short +tries=1 +time=1 @" + server_ + " " + probeName + " A").out != probeAnswer + "\n") {
    if (std::chrono::steady_clock::now() > until) {
      error_ = "dnsmasq does not answer on " + server_;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NamespacedDnsmasq::~NamespacedDnsmasq() {
  dnsmasq_.reset();
  if (made_) {
    Sh("ip link del " + host_);
    Sh("ip netns del " + ns_);
  }
}

std::vector<uint8_t> SocksifiedDnsQuery(const std::string& dir, uint16_t socksPort, const std::string& server,
                                        const std::string& name, uint16_t id) {
  std::ofstream(dir + "/socks.conf") << "route {\n  from: 0.0.0.0/0 to: 0.0.0.0/0 via: 127.0.0.1 port = " << socksPort
                                     << "\n  protocol: udp tcp\n  proxyprotocol: socks_v5\n  method: none\n}\n";
  dnsmsg::Msg q;
  dnsmsg::SetQuestion(q, name, dnsmsg::TypeA);
  q.id = id;
  auto wire = dnsmsg::Pack(q);
  if (!wire) return {};
  std::ofstream(dir + "/query.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(wire->data()), static_cast<std::streamsize>(wire->size()));
  (void)Shell("SOCKS_CONF=" + dir + "/socks.conf socksify socat -t 2 STDIO UDP4:" + server + ":53 < " + dir +
              "/query.bin > " + dir + "/reply.bin 2>" + dir + "/socat.log");
  std::ifstream f(dir + "/reply.bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace zarvo::pipeline
