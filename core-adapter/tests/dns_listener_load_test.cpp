// The real core program's DNS listener under load: a UDP flood against an
// upstream that never answers stays within the listener's bounds, leaves no
// memory or descriptors behind and does not hold up curl through the mixed
// port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "core-adapter/tests/entry_support.h"
#include "core-adapter/tests/stdio_core.h"
#include "engine/common/value/json.h"
#include "engine/listener/shell/tests/fixture.h"
#include "lib/dnsmsg/msg.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using testing::CoreBinary;
using testing::StdioCore;
using testing::ReadFile;
using testing::TempDir;

size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Resident memory in kB.
size_t ResidentKB(pid_t pid) {
  std::string s = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = s.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(s.substr(at + 6));
}

int UdpSocket(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// An upstream nameserver that reads every query and never answers.
struct SilentUpstream {
  int fd = UdpSocket("127.0.0.1");
  std::atomic<uint64_t> queries{0};
  std::thread reader{[this] {
    char buf[2048];
    while (::recv(fd, buf, sizeof buf, 0) > 0) ++queries;
  }};
  ~SilentUpstream() {
    ::shutdown(fd, SHUT_RDWR);  // wakes the reader
    reader.join();
    ::close(fd);
  }
};

class DNSListenerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dig");
    ZARVO_REQUIRE_PROGRAM("curl");
    ZARVO_REQUIRE_PROGRAM("nginx");
    ASSERT_GE(upstream_.fd, 0);
    ASSERT_TRUE(nginx_.Start());
    core_ = std::make_unique<StdioCore>(dir_.path + "/core");
    ASSERT_GT(core_->pid, 0);
    dns_ = zarvo::testing::FreeTcpUdpPort();
    auto set = core_->Call("settings.set", R"({"patch":{"dns":{"listen":"127.0.0.1:)" + std::to_string(dns_) +
                                               R"(","nameserver":["127.0.0.1:)" +
                                               std::to_string(LocalPort(upstream_.fd)) + R"("]}}})");
    ASSERT_TRUE(set["ok"].AsBool()) << set["error"]["message"].AsString();
    const std::string profile = R"(hosts: {answer.test: 192.0.2.9}\nrules: [\"MATCH,DIRECT\"]\n)";
    auto start =
        core_->Call("core.start", R"({"config":")" + profile + R"(","port":)" + std::to_string(mixed_) + "}");
    ASSERT_EQ(start["data"]["state"].AsString(), "running") << start["error"]["message"].AsString();
  }
  std::string Dig(const std::string& args) {
    return zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(dns_) + " +time=8 +tries=2 " +
                                       args + " 2>&1");
  }
  std::string CoreLog() { return ReadFile(dir_.path + "/core/logs/core.log"); }

  TempDir dir_;
  SilentUpstream upstream_;
  listenertest::Nginx nginx_;
  std::unique_ptr<StdioCore> core_;
  uint16_t dns_ = 0;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

TEST_F(DNSListenerLoad, AUdpFloodStaysBoundedAndLeavesNothingBehind) {
  const pid_t pid = core_->pid;
  ASSERT_EQ(Dig("+short answer.test A"), "192.0.2.9\n");
  const size_t fdsBefore = OpenDescriptors(pid), rssBefore = ResidentKB(pid);

  // Queries for names nobody caches, from four client addresses, as fast as
  // they go: a bounded count within a bounded time.
  constexpr int kQueries = 40000;
  std::atomic<int> sent{0};
  std::atomic<size_t> peakFds{0};
  std::thread flood([&] {
    std::vector<int> senders;
    for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
      if (int fd = UdpSocket(ip); fd >= 0) senders.push_back(fd);
    if (senders.empty()) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(dns_);
    std::mt19937 rng(7);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int i = 0; i < kQueries && std::chrono::steady_clock::now() < until; ++i) {
      dnsmsg::Msg q;
      dnsmsg::SetQuestion(q, "n" + std::to_string(rng()) + ".flood.test.", dnsmsg::TypeA);
      q.id = static_cast<uint16_t>(rng());
      auto wire = dnsmsg::Pack(q);
      if (!wire) continue;
      ::sendto(senders[static_cast<size_t>(i) % senders.size()], wire->data(), wire->size(), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to);
      sent = i + 1;
      if (i % 500 == 0) {
        peakFds = std::max(peakFds.load(), OpenDescriptors(pid));
        std::this_thread::yield();
      }
    }
    for (int fd : senders) ::close(fd);
  });
  // curl through the mixed port while the flood runs.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return sent >= 2000; }));
  auto r = pipeline::Curl({"-x", "http://127.0.0.1:" + std::to_string(mixed_), nginx_.Url()});
  const bool during = sent < kQueries;
  flood.join();
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, listenertest::kBody);
  EXPECT_TRUE(during) << "the flood ended before curl did";
  EXPECT_GT(upstream_.queries.load(), 0u);

  // At most 256 queries in flight, each with its upstream socket: far below
  // one descriptor per datagram.
  EXPECT_LT(peakFds.load(), fdsBefore + 1024) << "before " << fdsBefore;
  // Once the queries in flight have timed out, descriptors and memory are
  // back near where they were.
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return OpenDescriptors(pid) <= fdsBefore + 8; }))
      << OpenDescriptors(pid) << " descriptors, " << fdsBefore << " before";
  EXPECT_LT(ResidentKB(pid), rssBefore + 128 * 1024) << "kB before: " << rssBefore;
  EXPECT_EQ(Dig("+short answer.test A"), "192.0.2.9\n");
  EXPECT_EQ(Dig("+short +tcp answer.test A"), "192.0.2.9\n");
  // The drops were logged, not once per datagram.
  std::string log = CoreLog();
  size_t lines = 0;
  for (size_t at = log.find("DNS 监听繁忙"); at != std::string::npos; at = log.find("DNS 监听繁忙", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 4u);
}

}  // namespace
}  // namespace zarvo::coreadapter
