/*
 * The constructor builds a veth link and a route into a fresh namespace, starts dnsmasq there and
 * polls it with dig until the probe name resolves. A failed step leaves its text in error_ and
 * ends the setup. SocksifiedDnsQuery is independent of that object: it exchanges files with a
 * socat process and returns the bytes that came back.
 */
#include "tests/support/pipeline/netns.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "lib/dnsmsg/msg.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/wait.h"

namespace zarvo::pipeline {

NamespacedDnsmasq::NamespacedDnsmasq(const std::string& dir, const std::vector<std::string>& addresses,
                                     const std::string& probeName, const std::string& probeAnswer) {
  const int pid = static_cast<int>(getpid());
  const std::string ns = lab_.Add("zudp");
  const std::string host = lab_.HostLink("zuh");
  // The process id picks the subnets, so runs side by side do not collide unless their ids differ
  // by a multiple of 6250. For pid 12345 the link is 10.245.242 and the server's net 10.245.243;
  // the link's third number is even and the server's odd, so the two kinds never overlap.
  const std::string net = fmt::format("10.{}.{}", 200 + pid % 50, (pid / 50) % 125 * 2);
  const std::string far = fmt::format("10.{}.{}", 200 + pid % 50, (pid / 50) % 125 * 2 + 1);
  server_ = far + ".53";
  // The link inside the namespace may keep a fixed name: only the host's
  // side is shared with other runs.
  lab_.Run({
      "ip link add " + host + " type veth peer name zun0 netns " + ns,
      "ip addr add " + net + ".1/30 dev " + host,
      "ip link set " + host + " up",
      "ip -n " + ns + " addr add " + net + ".2/30 dev zun0",
      "ip -n " + ns + " link set zun0 up",
      "ip -n " + ns + " addr add " + server_ + "/32 dev lo",
      "ip route add " + server_ + "/32 via " + net + ".2",
  });
  if (!lab_.Ok()) {
    error_ = lab_.Error();
    return;
  }
  // The host's own dnsmasq settings, resolvers and hosts file are kept out, so answers come from
  // the --address entries alone.
  std::vector<std::string> argv = {"ip", "netns", "exec", ns, "dnsmasq", "--no-daemon", "--port=53",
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
  const std::string probe = "dig +short +tries=1 +time=1 @" + server_ + " " + probeName + " A";
  // dig +short ends its answer with a newline, hence the one added here. Each try lasts about a
  // second, and failed ones are repeated until the limit.
  if (!testing::WaitUntil([&] { return Shell(probe).out == probeAnswer + "\n"; }, std::chrono::seconds(10)))
    error_ = "dnsmasq does not answer on " + server_;
}

// dnsmasq_ goes before lab_, so dnsmasq has ended when its namespace goes.
NamespacedDnsmasq::~NamespacedDnsmasq() = default;

std::vector<uint8_t> SocksifiedDnsQuery(const std::string& dir, uint16_t socksPort, const std::string& server,
                                        const std::string& name, uint16_t id) {
  std::ofstream(dir + "/socks.conf") << "route {\n  from: 0.0.0.0/0 to: 0.0.0.0/0 via: 127.0.0.1 port = " << socksPort
                                     << "\n  protocol: udp tcp\n  proxyprotocol: socks_v5\n  method: none\n}\n";
  dnsmsg::Msg q;
  dnsmsg::SetQuestion(q, name, dnsmsg::TypeA);
  q.id = id;
  auto wire = dnsmsg::Pack(q);
  if (!wire) return {};
  // The temporary stream closes at the end of this statement, so the query is complete on disk
  // before socat reads it. Input then ends at once, and -t 2 leaves socat two more seconds for the
  // reply.
  std::ofstream(dir + "/query.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(wire->data()), static_cast<std::streamsize>(wire->size()));
  (void)Shell("SOCKS_CONF=" + dir + "/socks.conf socksify socat -t 2 STDIO UDP4:" + server + ":53 < " + dir +
              "/query.bin > " + dir + "/reply.bin 2>" + dir + "/socat.log");
  std::ifstream f(dir + "/reply.bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace zarvo::pipeline
