// The service against a small SNTP server of the test (fixed offsets,
// silence, malformed answers). Nothing here sets the machine's clock: the
// system-time setter is replaced for every test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/common/async/timeout.h"
#include "engine/common/observable/chan.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/log/log.h"
#include "engine/ntp/clock.h"
#include "engine/ntp/service.h"
#include "engine/ntp/sntp.h"
#include "engine/ntp/tests/test_util.h"
#include "platform/systime.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"

namespace zarvo::ntp {
namespace {

using testutil::Put64;
using testutil::Stamp;
using namespace std::chrono_literals;
using testing::Await;

// An SNTP server on 127.0.0.1 whose clock runs `offset` ahead of ours.
class SntpServer {
 public:
  // All three modes read and count a request. Answer replies with mode 4 (server), Silent sends
  // nothing so the client runs into its timeout, and ClientMode sends a reply that is sound except
  // for mode 3.
  enum class Mode { Answer, Silent, ClientMode };

  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
  // Address(). The socket is bound before the constructor returns, so a request sent right
  // afterwards is queued even if the thread has not reached poll yet.
  SntpServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe(stop_);
    // Started last: Serve() uses fd_ and stop_ without a lock, so both must be set before the
    // thread exists.
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve() polls without a timeout, so a byte in the pipe is what wakes it. The join comes before
  // the closes; otherwise the thread could still be using a descriptor that is already closed.
  ~SntpServer() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // These are atomic because a test changes or reads them while the server thread runs. The offset
  // is signed: 2s is 2'000'000'000, and a negative value puts the server behind.
  std::atomic<int64_t> offset_ns{0};
  std::atomic<Mode> mode{Mode::Answer};
  std::atomic<int> requests{0};

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      // Stop is looked at before the socket. When only the pipe is readable, going on to recvfrom
      // would block and the destructor's join would hang.
      if (fds[1].revents) return;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 48) continue;
      // Counted before the mode is looked at, so attempts that get no answer count as well;
      // datagrams under 48 bytes do not.
      requests++;
      if (mode == Mode::Silent) continue;
      uint8_t out[48]{};
      // Leap indicator 0 in the top two bits, version 4 in the next three, mode in the low three:
      // (4 << 3) | 4 is 0x24, and 0x23 in ClientMode.
      out[0] = (4 << 3) | (mode == Mode::ClientMode ? 3 : 4);
      out[1] = 2;
      // The client's transmit field (bytes 40 to 47) comes back as the originate field (bytes 24
      // to 31), which is how the client matches an answer to its request.
      std::memcpy(out + 24, buf + 40, 8);
      // One instant serves as both receive and transmit time, as if answering took no time. With
      // 0.1 ms each way and a 2 s offset the client sees +2000.1 ms and +1999.9 ms, whose mean is
      // 2000 ms.
      auto t = SysClock::now() +
               std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(offset_ns.load()));
      Put64(out + 32, Stamp(t));
      Put64(out + 40, Stamp(t));
      ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// The next engine log event holding part (the events before it are passed
// over); empty when none comes in time.
std::string WaitLog(const log::Subscription& sub, std::string_view part,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The limit covers the whole wait, not each event. Events passed over are consumed, so
  // successive calls on one subscription must ask for messages in the order they are logged.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto e = sub->ReceiveFor(end - std::chrono::steady_clock::now());
    if (e && e->Payload.find(part) != std::string::npos) return e->Payload;
  }
  return {};
}

// The offset goes back to zero when the stopped task has seen its
// cancellation; nothing announces that, so look until it has happened.
bool OffsetBecomesZero() {
  // Ten thousand looks with 1 ms sleeps give the task at least ten seconds.
  for (int i = 0; i < 10'000; ++i) {
    if (Offset() == std::chrono::nanoseconds(0)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Truncates toward zero, so up to 1 ms is lost; the tolerances of the tests are far wider.
int64_t Ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The offset and the service made by ReCreateNTPService outlive a single test, so each test starts
// from a zero offset and stops its service at the end.
class NtpService : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOffset({});
    // The setter captures this fixture, so TearDown has to put the previous one back before the
    // fixture is destroyed.
    prev_ = platform::ReplaceSystemTimeSetter([this](SysClock::time_point t) -> Result<void> {
      writes_++;
      written_ = t;
      written_at_ = SysClock::now();
      if (refuse_) return Fail(Error("operation not permitted"));
      return {};
    });
  }
  // The stop is requested before the offset is cleared and the real setter returns; in the
  // opposite order a live service could still write to either.
  void TearDown() override {
    ReCreateNTPService("", 0, "", nullptr, false);
    SetOffset({});
    platform::ReplaceSystemTimeSetter(prev_);
  }

  platform::SystemTimeSetter prev_;
  std::atomic<int> writes_{0};
  SysClock::time_point written_{};
  SysClock::time_point written_at_{};  // the local clock when it was written
  // Writes are refused unless a test allows them.
  bool refuse_ = true;
};

TEST_F(NtpService, FollowsTheServerAndResetsWhenStopped) {
  SntpServer server;
  // Subscribed before the service is created, so that its start message cannot be missed.
  auto sub = log::Subscribe();
  server.offset_ns = std::chrono::nanoseconds(2s).count();
  ReCreateNTPService(server.Address(), 1, "", nullptr, false);
  EXPECT_NE(WaitLog(sub, "NTP service start, sync system time is false"), "");
  auto behind = WaitLog(sub, "System clock is behind NTP time by ");
  ASSERT_NE(behind, "");
  EXPECT_NEAR(Ms(Offset()), 2000, 100) << behind;
  EXPECT_NEAR(Ms(Now() - SysClock::now()), 2000, 100);
  // The measurement at the start is the only one so far; the next is an interval away.
  EXPECT_EQ(server.requests, 1);

  // Same settings again: the old service stops, the new one measures at once.
  server.offset_ns = std::chrono::nanoseconds(-1500ms).count();
  ReCreateNTPService(server.Address(), 1, "", nullptr, false);
  EXPECT_NE(WaitLog(sub, "NTP service stop"), "");
  auto ahead = WaitLog(sub, "System clock is ahead of NTP time by ");
  ASSERT_NE(ahead, "");
  // The measured value may fall slightly to either side of 1.5 s; 1.499 and 1.501 both match this
  // prefix.
  EXPECT_TRUE(ahead.starts_with("System clock is ahead of NTP time by 1.")) << ahead;
  EXPECT_NEAR(Ms(Offset()), -1500, 100);

  // A zero interval only stops.
  ReCreateNTPService(server.Address(), 0, "", nullptr, false);
  EXPECT_NE(WaitLog(sub, "NTP service stop"), "");
  EXPECT_TRUE(OffsetBecomesZero());
  // One request from each of the two services, so the call with a zero interval sent none.
  EXPECT_EQ(server.requests, 2);
  EXPECT_EQ(writes_, 0);
}

// The engine's tunnel as the named-proxy dialer sees it.
class ProxyTable final : public proxydialer::Tunnel {
 public:
  constant::Task<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
  // Builds a new copy on each call, so later changes to proxies do not show in a table already
  // handed out.
  std::shared_ptr<const proxydialer::ProxyTable> Proxies() const override {
    return std::make_shared<const proxydialer::ProxyTable>(proxies.begin(), proxies.end());
  }
  constant::ProxyMap proxies;
};

TEST_F(NtpService, MeasuresThroughTheNamedProxy) {
  SntpServer server;
  server.offset_ns = std::chrono::nanoseconds(2s).count();
  auto table = std::make_shared<ProxyTable>();
  // A direct outbound under the name "via" still reaches the loopback server, so a measured offset
  // shows that the name was resolved.
  table->proxies["via"] = adapter::NewProxy(outbound::NewDirect());
  auto sub = log::Subscribe();
  ReCreateNTPService(server.Address(), 1, "via", table, false);
  ASSERT_NE(WaitLog(sub, "System clock is behind NTP time by "), "");
  EXPECT_NEAR(Ms(Offset()), 2000, 100);
  EXPECT_EQ(server.requests, 1);

  // A name the table lacks fails every attempt before anything is sent.
  ReCreateNTPService(server.Address(), 1, "missing", table, false);
  EXPECT_NE(WaitLog(sub, "Sync time failed: "), "");
  EXPECT_EQ(server.requests, 1);
}

TEST_F(NtpService, HugeIntervalMeasuresOnceWithoutOverflow) {
  SntpServer server;
  server.offset_ns = std::chrono::nanoseconds(2s).count();
  auto sub = log::Subscribe();
  // Converting this count to a finer unit would exceed int64_t. The test waits for the first
  // measurement, then checks that a stop still reaches the waiting task.
  ReCreateNTPService(server.Address(), std::numeric_limits<int64_t>::max(), "", nullptr, false);
  ASSERT_NE(WaitLog(sub, "System clock is behind NTP time by "), "");
  ReCreateNTPService("", 0, "", nullptr, false);
  EXPECT_TRUE(OffsetBecomesZero());
}

TEST_F(NtpService, ZeroOffsetServerIsBelievedAsZero) {
  SntpServer server;
  // Starts away from zero, so a result near zero must come from the measurement and not from an
  // offset left untouched.
  SetOffset(700ms);
  auto svc = std::make_shared<Service>(server.Address(),
                                       std::make_shared<dialer::Dialer>(dialer::NewDialer()), 1min, false);
  auto r = Await(svc->update());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_LT(std::abs(Ms(Offset())), 50);
}

TEST_F(NtpService, BadAnswersFailThreeTimesAndKeepTheOffset) {
  struct Case {
    SntpServer::Mode mode;
    const char* warning;
  };
  for (auto c : {Case{SntpServer::Mode::ClientMode, "Sync time failed: invalid mode in ntp answer: 3"},
                 Case{SntpServer::Mode::Silent, "Sync time failed: i/o timeout"}}) {
    SntpServer server;
    server.mode = c.mode;
    SetOffset(700ms);
    auto sub = log::Subscribe();
    ReCreateNTPService(server.Address(), 1, "", nullptr, false);
    // The search uses only the common prefix, but the whole message is returned, so the comparison
    // pins the exact reason.
    EXPECT_EQ(WaitLog(sub, "Sync time failed: "), c.warning);
    // The warning comes after three attempts, each of which reached the server. The exact 700 ms
    // below shows that failing leaves the offset alone.
    EXPECT_EQ(server.requests, 3);
    EXPECT_EQ(Offset(), std::chrono::nanoseconds(700ms));
    ReCreateNTPService("", 1, "", nullptr, false);
    EXPECT_TRUE(OffsetBecomesZero());
  }
}

TEST_F(NtpService, SystemTimeWriteStopsAfterTheFirstFailure) {
  SntpServer server;
  server.offset_ns = std::chrono::nanoseconds(2s).count();
  auto d = std::make_shared<dialer::Dialer>(dialer::NewDialer());
  testing::LogCapture logs;
  auto svc = std::make_shared<Service>(server.Address(), d, 1min, true);
  ASSERT_TRUE(Await(svc->update()).has_value());
  EXPECT_EQ(writes_, 1);
  EXPECT_TRUE(logs.Has("Write time to system: operation not permitted"));
  // The refused write turned the flag off for this service, so its second update measures without
  // writing. The flag belongs to the service object, which is why a new one tries again.
  EXPECT_FALSE(svc->SyncSystemTime());
  // A failed write is not a failed measurement.
  ASSERT_TRUE(Await(svc->update()).has_value());
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(logs.Count("Write time to system"), 1u);

  // A new service tries again; a successful write names the time.
  refuse_ = false;
  auto again = std::make_shared<Service>(server.Address(), d, 1min, true);
  ASSERT_TRUE(Await(again->update()).has_value());
  // Counts over both services: one refused write and one accepted.
  EXPECT_EQ(writes_, 2);
  // Measured against the local clock at the write, however long the test
  // took to look.
  EXPECT_NEAR(Ms(written_ - written_at_), 2000, 100);
  EXPECT_TRUE(again->SyncSystemTime());
  EXPECT_TRUE(logs.Has("Sync system time success: ")) << logs.All();
}

TEST(NtpQuery, UnreachableServerAndBadAddressFail) {
  auto d = std::make_shared<dialer::Dialer>(dialer::NewDialer());
  // The address has no port, so the query fails without needing a server.
  auto r = Await(Query(async::Context::Background(), d, "127.0.0.1"));
  EXPECT_FALSE(r.has_value());
  // Nothing listens there: the refusal arrives as an error, not a hang.
  auto port = testing::FreeUdpPort();
  auto r2 = Await(Query(async::Context::Background(), d, "127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(r2.has_value());
}

TEST(NtpQuery, MeasuresTheServersOffset) {
  SntpServer server;
  server.offset_ns = std::chrono::nanoseconds(2s).count();
  auto d = std::make_shared<dialer::Dialer>(dialer::NewDialer());
  auto resp = Await(Query(async::Context::Background(), d, server.Address()));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Stratum, 2);
  EXPECT_NEAR(Ms(resp->ClockOffset), 2000, 100);
  EXPECT_GE(resp->RTT, std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace zarvo::ntp
