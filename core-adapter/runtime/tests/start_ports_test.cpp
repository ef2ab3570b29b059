// The core's local ports: the listen-error mapping, probing and choosing
// the mixed port, the pre-check, and the mixed, HTTP and SOCKS listeners
// with curl through each of them to nginx.
#include <gtest/gtest.h>

#include <system_error>

#include "core-adapter/logs/core_log.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/local_listeners.h"
#include "core-adapter/runtime/tests/held_sockets.h"
#include "engine/listener/shell/tests/fixture.h"

namespace zarvo::coreadapter::runtime {
namespace {

using namespace logs;
using namespace protocol;
using namespace settings;

using namespace zarvo::listenertest;

// Checks the local port code against real sockets: error mapping, probing and choosing ports, the
// pre-check, then the start itself. Sockets held by the test make a port busy for TCP or UDP
// alone, which shows which half of a check failed. The end-to-end tests run curl through the
// opened listeners and read the recorded flows, and after a close or a failed start they probe the
// ports again to see that nothing stayed bound. Tables drive the cases with fixed codes and texts,
// so a changed message has to be changed here too.
Error sysError(std::errc e) { return Error::FromCode(std::make_error_code(e), "listen tcp 127.0.0.1:7890"); }

using Held = heldsockets::HeldSockets;

TEST(ListenerFailure, CodesAndTexts) {
  struct Case {
    Error err;
    std::string_view code;
    std::string wantCode, wantMessage;
  };
  const std::string L = "mixed 端口 7890";
  // The message follows the kind of error, while the code stays the caller's, except that an
  // address in use overrides it. The wrapped row shows that the cause is found inside an outer
  // error, and the operation_not_permitted row passes PORT_IN_USE to show that the caller's code
  // survives a refusal by the system.
  const std::vector<Case> cases = {
      // An address in use is PORT_IN_USE whatever the caller asked for.
      {sysError(std::errc::address_in_use), "LISTEN_FAILED", "PORT_IN_USE",
       L + " 已被占用，请更换端口或关闭占用它的程序。"},
      {Error::Wrapping("outer", {sysError(std::errc::address_in_use)}), "DNS_LISTEN_FAILED", "PORT_IN_USE",
       L + " 已被占用，请更换端口或关闭占用它的程序。"},
      {sysError(std::errc::permission_denied), "LISTEN_FAILED", "LISTEN_FAILED",
       "系统拒绝监听" + L + "，请检查端口权限或更换端口。"},
      {sysError(std::errc::operation_not_permitted), "PORT_IN_USE", "PORT_IN_USE",
       "系统拒绝监听" + L + "，请检查端口权限或更换端口。"},
      {sysError(std::errc::address_not_available), "LISTEN_FAILED", "LISTEN_FAILED",
       "无法监听" + L + "，请检查监听地址是否属于本机。"},
      {Error("boom"), "LISTEN_FAILED", "LISTEN_FAILED", "无法监听" + L + "，请检查监听设置后重试。"},
  };
  for (const auto& c : cases) {
    CoreLog log;
    Error e = listenerFailure(log, c.code, L, c.err);
    const APIError* api = AsAPIError(e);
    ASSERT_NE(api, nullptr) << c.err.Text();
    EXPECT_EQ(api->code, c.wantCode) << c.err.Text();
    EXPECT_EQ(api->message, c.wantMessage);
    EXPECT_TRUE(api->retryable);
    // Each failure leaves exactly one log record, and it carries the raw error text that the
    // user's message leaves out.
    auto recs = log.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Level, "error");
    EXPECT_EQ(recs[0].Message, L + "监听失败：" + c.err.Text());
  }
}

TEST(LocalPorts, AddressForms) {
  EXPECT_EQ(localListenHost(false), "127.0.0.1");
  EXPECT_EQ(localListenHost(true), "0.0.0.0");
  EXPECT_EQ(joinHostPort("127.0.0.1", 7890), "127.0.0.1:7890");
  // An IPv6 host needs brackets, or its own colons could not be told from the one before the port.
  EXPECT_EQ(joinHostPort("::1", 53), "[::1]:53");
}

TEST(LocalPorts, ProbeNeedsBothTCPAndUDP) {
  // Port 0 lets the system choose, and the result must be the real port, not the 0 that was asked
  // for.
  auto any = probeListenPort("127.0.0.1", 0);
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_GT(*any, 0);

  Held held;
  // Held for UDP only, so the address_in_use below comes from the UDP half of the probe.
  const uint16_t udpTaken = held.HoldUDP();
  auto r = probeListenPort("127.0.0.1", udpTaken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), std::errc::address_in_use)) << r.error().Text();
  // The probe closed its TCP listener again: the port is free for TCP.
  Held tcp;
  // Binding the same number for TCP works while held still owns it for UDP, since the two
  // protocols have separate port spaces. It would fail if the probe had kept its TCP listener.
  EXPECT_EQ(tcp.HoldTCP(udpTaken), udpTaken);
}

TEST(LocalPorts, ChooseFallsBackOnlyWhenAllowed) {
  Held held;
  const uint16_t taken = held.HoldTCP();
  auto strict = chooseListenPort("127.0.0.1", taken, false);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(Is(strict.error(), std::errc::address_in_use));

  auto moved = chooseListenPort("127.0.0.1", taken, true);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_NE(*moved, taken);
  EXPECT_GT(*moved, 0);

  Held free;
  const uint16_t freePort = free.HoldTCP();
  // The port was held only to learn a free number. Without this release the choice would fall back
  // to another port and the equality below would fail.
  free.Release();
  auto same = chooseListenPort("127.0.0.1", freePort, true);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, freePort);
}

TEST(LocalPorts, ChooseTriesThirtyTwoRandomPortsThenWrapsTheLastError) {
  // An address of no local interface: every probe fails, also the system's
  // choice, so the random draws are all used.
  int draws = 0;
  // The generator returns 49152, 49153 and so on, so the thirty-second draw is 49152 + 31 = 49183.
  // Finding that port in the text shows that the last error is the one wrapped.
  auto r = chooseListenPort("192.0.2.1", 7890, true, [&] { return 49152 + draws++; });
  ASSERT_FALSE(r);
  EXPECT_EQ(draws, 32);
  EXPECT_TRUE(r.error().Text().starts_with("没有找到同时可用的 TCP/UDP 监听端口：")) << r.error().Text();
  EXPECT_TRUE(r.error().Text().find("192.0.2.1:49183") != std::string::npos) << r.error().Text();
}

TEST(LocalPorts, PreflightRulesAndBusyPorts) {
  Held tcpHeld, udpHeld;
  const int64_t httpTaken = tcpHeld.HoldTCP();
  // Taken for UDP only: the socks row passes the TCP check and fails on UDP, which is why its
  // message says "socks UDP".
  const int64_t socksUdpTaken = udpHeld.HoldUDP();
  struct Case {
    PortSettings ports;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {{7890, 0, 7890, 0, 0}, "INVALID_PORT", "mixed 与 socks 不能使用同一个非零端口"},
      {{0, 0, 0, 7892, 0}, "UNSUPPORTED_CAPABILITY", "当前运行环境不支持 Redir 或无 /dev/pf 权限，请保持端口为 0"},
      {{-1, 0, 0, 0, 0}, "INVALID_PORT", "mixed 端口必须为 0～65535 的整数"},
      {{65536, 0, 0, 0, 0}, "INVALID_PORT", "mixed 端口必须为 0～65535 的整数"},
      {{0, httpTaken, 0, 0, 0}, "PORT_IN_USE",
       "http 端口 " + std::to_string(httpTaken) + " 已被占用，请更换端口或关闭占用它的程序。"},
      {{0, 0, socksUdpTaken, 0, 0}, "PORT_IN_USE",
       "socks UDP 端口 " + std::to_string(socksUdpTaken) + " 已被占用，请更换端口或关闭占用它的程序。"},
  };
  for (const auto& c : cases) {
    CoreLog log;
    auto r = preflightPorts(log, c.ports, "127.0.0.1");
    ASSERT_FALSE(r) << c.message;
    const APIError* api = AsAPIError(r.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->code, c.code);
    EXPECT_EQ(api->message, c.message);
  }
  // Ports the running engine holds are not probed again.
  CoreLog log;
  // Both numbers are still held by the test's own sockets, so a probe of either would report
  // PORT_IN_USE. Passing therefore proves that the held ports were skipped.
  PortSettings running{socksUdpTaken, httpTaken, 0, 0, 0};
  PortSettings next{socksUdpTaken, httpTaken, 0, 0, 0};
  auto ok = preflightPorts(log, next, "127.0.0.1", heldPorts(running));
  EXPECT_TRUE(ok) << ok.error().Text();
  // A port held only for TCP is still checked for UDP.
  HeldPorts tcpOnly{{socksUdpTaken}, {}};
  EXPECT_FALSE(preflightPorts(log, PortSettings{socksUdpTaken, 0, 0, 0, 0}, "127.0.0.1", tcpOnly));
}

TEST(LocalPorts, HeldPortsFollowTheTable) {
  // The values 1 to 5 mark the positions in PortSettings. The second and fourth ports are held for
  // TCP alone, so they are missing from the UDP list.
  auto h = heldPorts(PortSettings{1, 2, 3, 4, 5});
  EXPECT_EQ(h.tcp, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(h.udp, (std::vector<int64_t>{1, 3, 5}));
}

// One nginx serves the whole suite, while each test gets its own pipeline and log, so recorded
// flows never mix between tests.
class LocalListenersE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("curl")) return;
    nginx_ = new Nginx();
    // A failed start leaves the pointer null, which SetUp reports for each test after it has
    // checked that the programs exist.
    if (!nginx_->Start()) {
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("curl");
    ASSERT_TRUE(nginx_) << "nginx did not start";
  }
  // The hook is set outside the fixture and may refer to locals of a finished test, so it is
  // cleared before another test opens listeners.
  void TearDown() override { setBeforeLocalListen({}); }

  static inline Nginx* nginx_ = nullptr;
  Pipeline p_;
  CoreLog log_;
};

TEST_F(LocalListenersE2E, EveryPortCarriesTraffic) {
  // Mixed and SOCKS also listen on UDP, so their ports must be free for both protocols; HTTP needs
  // TCP only.
  const int64_t mixedPort = zarvo::testing::FreeTcpUdpPort();
  const int64_t httpPort = zarvo::testing::FreeTcpPort();
  const int64_t socksPort = zarvo::testing::FreeTcpUdpPort();
  auto l = startLocalListeners(log_, PortSettings{mixedPort, httpPort, socksPort, 0, 0}, false, p_.rec);
  ASSERT_TRUE(l) << l.error().Text();
  auto at = [](int64_t port) { return "127.0.0.1:" + std::to_string(port); };
  // Mixed and SOCKS appear twice, once for TCP and once for UDP, and HTTP once, which makes five
  // entries for three ports.
  EXPECT_EQ(l->Addresses(), (std::vector<std::string>{at(mixedPort), at(mixedPort), at(httpPort), at(socksPort),
                                                      at(socksPort)}));
  // The order matters: the flow checks below use the same indexes. The first two rows send SOCKS
  // and HTTP to the one mixed port.
  const std::vector<std::vector<std::string>> clients = {
      {"-x", "socks5h://" + at(mixedPort), nginx_->Url("site.test")},
      {"-x", "http://" + at(mixedPort), nginx_->Url()},
      {"-x", "http://" + at(httpPort), nginx_->Url("site.test")},
      {"-x", "socks5h://" + at(socksPort), nginx_->Url("site.test")},
  };
  for (const auto& args : clients) {
    auto r = pipeline::Curl(args);
    EXPECT_EQ(r.exit, 0) << args[1];
    EXPECT_EQ(r.out, kBody) << args[1];
  }
  auto flows = p_.rec->Tcp();
  ASSERT_EQ(flows.size(), clients.size());
  EXPECT_EQ(flows[0].InName, "DEFAULT-MIXED");
  EXPECT_EQ(flows[2].InName, "DEFAULT-HTTP");
  EXPECT_EQ(flows[3].InName, "DEFAULT-SOCKS");

  l->Close();
  EXPECT_TRUE(l->Empty());
  // Every port is free again, TCP and UDP.
  for (int64_t port : {mixedPort, httpPort, socksPort}) EXPECT_TRUE(probeListenPort("127.0.0.1", port)) << port;
}

TEST_F(LocalListenersE2E, PortTakenAfterTheCheckClosesEverythingOpened) {
  const int64_t mixedPort = zarvo::testing::FreeTcpUdpPort();
  const int64_t socksPort = zarvo::testing::FreeTcpUdpPort();
  PortSettings ports{mixedPort, 0, socksPort, 0, 0};
  // The pre-check has to pass here, so that the later failure can only come from the port being
  // taken in between.
  ASSERT_TRUE(preflightPorts(log_, ports, "127.0.0.1"));
  Held thief;
  // Runs just before a listener is opened. Waiting for the socks kind lets the mixed port open
  // first, so there is something to close again.
  setBeforeLocalListen([&](std::string_view kind, std::string_view) {
    if (kind == "socks") thief.HoldTCP(socksPort);
  });
  auto l = startLocalListeners(log_, ports, false, p_.rec);
  ASSERT_FALSE(l);
  const APIError* api = AsAPIError(l.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, "PORT_IN_USE");
  // A failed start names the whole address, where the pre-check names the kind and the port.
  EXPECT_EQ(api->message,
            "本地代理地址 127.0.0.1:" + std::to_string(socksPort) + " 已被占用，请更换端口或关闭占用它的程序。");
  EXPECT_TRUE(api->retryable);
  // The mixed port and its UDP companion were closed again.
  EXPECT_TRUE(probeListenPort("127.0.0.1", mixedPort));
}

TEST_F(LocalListenersE2E, TransparentPortsAreRefusedAndNothingStaysOpen) {
  const int64_t mixedPort = zarvo::testing::FreeTcpUdpPort();
  // The pre-check is not called, so the start must refuse the redir port by itself, and with
  // LISTEN_FAILED rather than the pre-check's UNSUPPORTED_CAPABILITY.
  auto l = startLocalListeners(log_, PortSettings{mixedPort, 0, 0, 7892, 0}, false, p_.rec);
  ASSERT_FALSE(l);
  const APIError* api = AsAPIError(l.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, "LISTEN_FAILED");
  EXPECT_EQ(api->message, "此平台不支持 redir/tproxy 透明代理端口");
  EXPECT_TRUE(probeListenPort("127.0.0.1", mixedPort));
}

}  // namespace
}  // namespace zarvo::coreadapter::runtime

namespace zarvo::coreadapter::runtime {
namespace {

using namespace logs;
using namespace protocol;
using namespace settings;

TEST(LocalListenersLAN, WithLANAccessEveryInterfaceIsBound) {
  ZARVO_REQUIRE_PROGRAM("curl");
  listenertest::Pipeline lanFilterOpen;  // every peer passes the LAN filter
  // Records each flow and closes it at once.
  auto rec = std::make_shared<listenertest::RecordingTunnel>(nullptr);
  CoreLog log;
  const int64_t mixedPort = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(preflightPorts(log, PortSettings{mixedPort, 0, 0, 0, 0}, localListenHost(true)));
  auto l = startLocalListeners(log, PortSettings{mixedPort, 0, 0, 0, 0}, true, rec);
  ASSERT_TRUE(l) << l.error().Text();
  const std::string any = "0.0.0.0:" + std::to_string(mixedPort);
  // The mixed port's TCP and UDP listeners share one address, hence the same text twice.
  EXPECT_EQ(l->Addresses(), (std::vector<std::string>{any, any}));
  // The loopback address reaches it too.
  auto r = pipeline::Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(mixedPort), "http://site.test/"});
  // The recorder closes the flow without an answer, so curl's exit code is only printed and the
  // recorded flow is what counts.
  EXPECT_EQ(rec->TcpCount(), 1u) << r.exit;
  ASSERT_EQ(rec->Tcp().size(), 1u);
  // With socks5h curl leaves the lookup to the proxy, so the flow carries the name and the test
  // needs no DNS.
  EXPECT_EQ(rec->Tcp()[0].Host, "site.test");
}

}  // namespace
}  // namespace zarvo::coreadapter::runtime
