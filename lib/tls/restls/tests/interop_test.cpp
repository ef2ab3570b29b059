// Our client against our server with nginx as the real site, over TLS 1.3
// and a TLS 1.2-only site: data both ways, the fallbacks (wrong password,
// wrong version hint, a replayed hello) and probers that must see nginx.
#include <iterator>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "lib/tls/restls/tests/fixture.h"
#include "tests/support/wait.h"

namespace zarvo::tlsengine::restls {
namespace {

using namespace testutil;
using zarvo::testing::Await;

constexpr const char* kPassword = "restls-test-pw";
constexpr const char* kScript =
    "200?100,200?100,1200?200<1,1100~300,1000~100<1,2500~500,1300~50,1300~50,100~1200";

class RestlsInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("openssl")) return;
    site13_ = Site::Start(false).release();
    site12_ = Site::Start(true).release();
  }
  static void TearDownTestSuite() {
    delete site13_;
    delete site12_;
    site13_ = site12_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_NE(site13_, nullptr) << "nginx (TLS 1.3) did not start";
    ASSERT_NE(site12_, nullptr) << "nginx (TLS 1.2) did not start";
  }
  static const Site& SiteFor(bool tls12) { return tls12 ? *site12_ : *site13_; }

  static std::shared_ptr<EchoServer> StartServer(bool tls12, std::string script = kScript,
                                                 std::string password = kPassword) {
    auto cfg = NewServerConfig(SiteFor(tls12).Addr(), password, script, 0, 0, DialAddr);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return EchoServer::Start(zarvo::testing::TestRuntime().ExecutorAt(0), *cfg);
  }
  static Config ClientConfig(bool tls12, std::string hint, std::string password = kPassword,
                             std::string script = kScript) {
    auto c = NewConfig(kSite, password, hint, script, std::nullopt);
    EXPECT_TRUE(c) << c.error().Text();
    c->RootCAs = SiteFor(tls12).pool;
    return *c;
  }

  struct Echoed {
    Result<void> result;
    std::string back;
  };
  // Dials, hands shakes, writes data while reading as much back, closes.
  static Task<Echoed> Echo(uint16_t port, Config cfg, std::string data) {
    auto raw = co_await DialAddr("127.0.0.1:" + std::to_string(port));
    if (!raw) co_return Echoed{Fail(raw.error()), ""};
    auto hs = Client(Context::Background(), *raw, cfg);
    auto c = co_await std::move(hs);
    if (!c) {
      (*raw)->Close();
      co_return Echoed{Fail(c.error()), ""};
    }
    net::ConnPtr conn = *c;
    auto writer = [](net::ConnPtr conn, std::string data) -> Task<void> {
      // In pieces, so lines of the script and Response waits come into play.
      for (size_t off = 0; off < data.size(); off += 3000) {
        std::string piece = data.substr(off, 3000);
        auto w = co_await conn->Write(
            net::ConstBytes(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
        if (!w) co_return;
      }
    };
    async::Spawn(conn->GetExecutor(), writer(conn, data));
    std::string back;
    std::vector<uint8_t> buf(16384);
    while (back.size() < data.size()) {
      auto n = co_await conn->Read(buf);
      if (!n) {
        conn->Close();
        co_return Echoed{Fail(n.error()), back};
      }
      back.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    auto cw = co_await conn->CloseWrite();
    (void)cw;
    conn->Close();
    co_return Echoed{Result<void>{}, back};
  }

  static std::string Payload(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += fmt::format("line {} of the payload\n", i);
    s.resize(n);
    return s;
  }

  static inline Site* site13_ = nullptr;
  static inline Site* site12_ = nullptr;
};

struct Path {
  std::string name;
  bool tls12;
  std::string hint;
  std::string script;
  size_t bytes;
};

class RestlsPaths : public RestlsInterop, public ::testing::WithParamInterface<Path> {};

TEST_P(RestlsPaths, EchoesThroughTheRealSite) {
  const auto& p = GetParam();
  auto server = StartServer(p.tls12, p.script);
  ASSERT_TRUE(server);
  const std::string data = Payload(p.bytes);
  auto got = Await(Echo(server->port, ClientConfig(p.tls12, p.hint, kPassword, p.script), data));
  ASSERT_TRUE(got.result) << got.result.error().Text();
  EXPECT_EQ(got.back, data);
  auto outcome = Await(server->Next());
  EXPECT_TRUE(outcome) << outcome.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Sites, RestlsPaths,
                         ::testing::Values(Path{"tls13_reference_script", false, "tls13", kScript, 200000},
                                           Path{"tls13_no_script", false, "tls13", "", 100000},
                                           Path{"tls13_small_records_and_responses", false, "TLS13",
                                                "10~5<2,0<1,30<0,5~100<3", 20000},
                                           Path{"tls12_reference_script", true, "tls12", kScript, 200000},
                                           Path{"tls12_no_script", true, "tls12", "", 100000}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RestlsInterop, StrangersAreRelayedToTheRealSite) {
  struct Case {
    std::string name;
    bool siteTls12;
    std::string hint;
    std::string password;
    std::string err;
  };
  const std::string auth =
      "restls: server authentication failed: the peer answered as the real site (wrong password or version "
      "hint?)";
  const std::vector<Case> cases = {
      {"wrong password", false, "tls13", "not-the-password", auth},
      {"wrong password on TLS 1.2", true, "tls12", "not-the-password", auth},
      {"TLS 1.2 site under a TLS 1.3 hint", true, "tls13", kPassword, auth},
      {"TLS 1.3 site under a TLS 1.2 hint", false, "tls12", kPassword, auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.siteTls12);
    ASSERT_TRUE(server);
    auto got = Await(Echo(server->port, ClientConfig(c.siteTls12, c.hint, c.password), "hello"));
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().Text(), c.err);
    auto outcome = Await(server->Next());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().Text(), "restls: connection relayed to fallback");
  }
}

// openssl s_client and curl at our server see nginx: its certificate (for
// the test CA) and its page.
TEST_F(RestlsInterop, ProbersSeeTheRealSite) {
  ZARVO_REQUIRE_PROGRAM("curl");
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2 site" : "TLS 1.3 site");
    auto server = StartServer(tls12);
    ASSERT_TRUE(server);
    const std::string p = std::to_string(server->port);
    auto curl = ShellOut("curl -sS -m 20 --cacert " + SiteFor(tls12).CAFile() + " --resolve " +
                         std::string(kSite) + ":" + p + ":127.0.0.1 https://" + kSite + ":" + p + "/ 2>&1");
    EXPECT_EQ(curl, kSiteBody);
    auto s = ShellOut(
        "printf 'GET / HTTP/1.1\\r\\nHost: cover.test\\r\\nConnection: close\\r\\n\\r\\n' | "
        "timeout 20 openssl s_client -connect 127.0.0.1:" +
        p + " -servername cover.test -CAfile " + SiteFor(tls12).CAFile() +
        " -verify_return_error -ign_eof 2>&1");
    EXPECT_NE(s.find("Verify return code: 0 (ok)"), std::string::npos) << s;
    EXPECT_NE(s.find("CN = cover.test"), std::string::npos) << s;
    EXPECT_NE(s.find(kSiteBody), std::string::npos) << s;
    EXPECT_NE(s.find(tls12 ? "Protocol  : TLSv1.2" : "Protocol  : TLSv1.3"), std::string::npos) << s;
    // Plain HTTP at the TLS port: nginx's own refusal, at once.
    auto plain = ShellOut("curl -sS -m 10 http://127.0.0.1:" + p + "/ 2>&1");
    auto direct =
        ShellOut("curl -sS -m 10 http://127.0.0.1:" + std::to_string(SiteFor(tls12).port) + "/ 2>&1");
    EXPECT_NE(plain.find("400"), std::string::npos) << plain;
    EXPECT_EQ(plain, direct);
    for (int i = 0; i < 3; ++i) {
      auto outcome = Await(server->Next());
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().Text(), "restls: connection relayed to fallback");
    }
  }
}

}  // namespace
}  // namespace zarvo::tlsengine::restls

namespace zarvo::tlsengine::restls {
namespace {

// Passes a connection through, noting what is written and spoiling one
// chosen write (counted from 1): its byte at `flip` changes, or it is cut
// short and the stream ends after it.
class Tamper final : public net::Conn {
 public:
  Tamper(net::ConnPtr inner, int at, std::optional<size_t> flip, bool truncate)
      : inner_(std::move(inner)), at_(at), flip_(flip), truncate_(truncate) {}
  Task<Result<size_t>> Read(net::Bytes b) override { return DoRead(b); }
  Task<Result<size_t>> Write(net::ConstBytes b) override { return DoWrite(b); }
  Task<Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  netip::AddrPort LocalAddr() const override { return inner_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return inner_->GetExecutor(); }
  std::vector<std::vector<uint8_t>> written;
  std::vector<uint8_t> read;

 private:
  Task<Result<size_t>> DoRead(net::Bytes b) {
    auto n = co_await inner_->Read(b);
    if (n) read.insert(read.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
    co_return n;
  }
  Task<Result<size_t>> DoWrite(net::ConstBytes b) {
    std::vector<uint8_t> out(b.begin(), b.end());
    written.push_back(out);
    if (static_cast<int>(written.size()) == at_) {
      if (flip_) out[*flip_ % out.size()] ^= 0x40;
      if (truncate_) {
        out.resize(out.size() / 2);
        auto w = co_await inner_->Write(out);
        if (!w) co_return Fail(w.error());
        auto cw = co_await inner_->CloseWrite();
        (void)cw;
        co_return b.size();
      }
    }
    auto w = co_await inner_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  net::ConnPtr inner_;
  int at_;
  std::optional<size_t> flip_;
  bool truncate_;
};

Task<Result<size_t>> WriteText(net::ConnPtr c, std::string s) {
  auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  co_return w;
}

// Writes "first", reads its echo, writes "second" and reads on to the end:
// what came back, and whether the end was an error other than EOF.
struct TwoWrites {
  Result<void> handshake;
  std::string back;
  bool clean_end = false;
};
Task<TwoWrites> FirstThenSecond(uint16_t port, Config cfg, int at, std::optional<size_t> flip,
                                bool truncate) {
  TwoWrites out;
  auto raw = co_await DialAddr("127.0.0.1:" + std::to_string(port));
  if (!raw) co_return TwoWrites{Fail(raw.error()), "", false};
  auto tamper = std::make_shared<Tamper>(*raw, at, flip, truncate);
  auto hs = Client(Context::Background(), tamper, cfg);
  auto c = co_await std::move(hs);
  if (!c) {
    (*raw)->Close();
    co_return TwoWrites{Fail(c.error()), "", false};
  }
  net::ConnPtr conn = *c;
  std::vector<uint8_t> buf(4096);
  auto first = WriteText(conn, "first");
  auto w1 = co_await std::move(first);
  if (w1) {
    auto n = co_await conn->Read(buf);
    if (n) out.back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto second = WriteText(conn, "second");
  auto w2 = co_await std::move(second);
  (void)w2;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) {
      out.clean_end = Is(n.error(), errs::EOF_());
      break;
    }
    out.back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  conn->Close();
  co_return out;
}

// Records from a client that holds the key but whose bytes were spoiled on
// the way: the first Restls record (write 3 in TLS 1.3) and a later one.
TEST_F(RestlsInterop, SpoiledClientRecords) {
  struct Case {
    std::string name;
    bool tls12;
    int at;
    std::optional<size_t> flip;
    bool truncate;
    std::string back;  // what the client reads back
    bool takenOver;    // the server took the connection over
  };
  // The client's writes: the hello, its second flight (TLS 1.3: CCS and
  // Finished; TLS 1.2: ClientKeyExchange, CCS and Finished), the first
  // record, the second.
  const std::vector<Case> cases = {
      {"TLS 1.3 first record's tag", false, 3, 7, false, "", false},
      {"TLS 1.3 later record's tag: the end of the stream", false, 4, 7, false, "first", true},
      {"TLS 1.3 later record truncated", false, 4, std::nullopt, true, "first", true},
      {"TLS 1.2 first record's explicit nonce", true, 3, 6, false, "", false},
      {"TLS 1.2 later record's tag", true, 4, 14, false, "first", true},
      {"TLS 1.2 later record truncated", true, 4, std::nullopt, true, "first", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.tls12, "");
    ASSERT_TRUE(server);
    auto got =
        Await(FirstThenSecond(server->port, ClientConfig(c.tls12, c.tls12 ? "tls12" : "tls13", kPassword, ""),
                              c.at, c.flip, c.truncate));
    ASSERT_TRUE(got.handshake) << got.handshake.error().Text();
    EXPECT_EQ(got.back, c.back);
    auto outcome = Await(server->Next());
    EXPECT_EQ(static_cast<bool>(outcome), c.takenOver) << (outcome ? "" : outcome.error().Text());
  }
}

// A recorded hello replayed by someone without the key: the hello passes,
// but what follows cannot, and the real site answers and closes as it
// would; no reset, no answer of ours.
TEST_F(RestlsInterop, ReplayedHelloMeetsTheRealSite) {
  auto server = StartServer(false);
  ASSERT_TRUE(server);
  // A genuine client's hello, as written.
  auto recorded = Await([](uint16_t port, Config cfg) -> Task<std::vector<uint8_t>> {
    auto raw = co_await DialAddr("127.0.0.1:" + std::to_string(port));
    if (!raw) co_return std::vector<uint8_t>{};
    auto tamper = std::make_shared<Tamper>(*raw, 0, std::nullopt, false);
    auto hs = Client(Context::Background(), tamper, cfg);
    auto c = co_await std::move(hs);
    if (c) (*c)->Close();
    (*raw)->Close();
    co_return tamper->written.empty() ? std::vector<uint8_t>{} : tamper->written.front();
  }(server->port, ClientConfig(false, "tls13")));
  ASSERT_FALSE(recorded.empty());
  // That client closed before its first record: it stayed a relay.
  EXPECT_FALSE(Await(server->Next()));

  auto replay = Await([](uint16_t port, std::vector<uint8_t> hello) -> Task<std::pair<size_t, bool>> {
    auto raw = co_await DialAddr("127.0.0.1:" + std::to_string(port));
    if (!raw) co_return std::pair<size_t, bool>{0, false};
    net::ConnPtr c = *raw;
    std::vector<uint8_t> buf(65536);
    auto w = co_await c->Write(hello);
    if (!w) co_return std::pair<size_t, bool>{0, false};
    size_t got = 0;
    // The site's flight, then a CCS, a forged Finished and a forged record.
    auto n = co_await c->Read(buf);
    if (!n) co_return std::pair<size_t, bool>{0, false};
    got += *n;
    std::vector<uint8_t> forged = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x17, 0x03, 0x03, 0x00, 0x35};
    forged.resize(forged.size() + 0x35, 0xcd);
    std::vector<uint8_t> second = {0x17, 0x03, 0x03, 0x00, 0x20};
    second.resize(second.size() + 0x20, 0x42);
    forged.insert(forged.end(), second.begin(), second.end());
    auto w2 = co_await c->Write(forged);
    (void)w2;
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) {
        c->Close();
        co_return std::pair<size_t, bool>{got, Is(r.error(), errs::EOF_())};
      }
      got += *r;
    }
  }(server->port, recorded));
  EXPECT_GT(replay.first, 0u);
  EXPECT_TRUE(replay.second) << "the relay should end as the site ends it, not with a reset";
  auto outcome = Await(server->Next());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().Text(), "restls: connection relayed to fallback");
}

// The records' lengths follow the scripts: the client's as it writes them
// (the TLS length is the line's value plus 12, plus the 8-byte nonce of the
// TLS 1.2 GCM suites), the server's as the client reads them (on the TLS
// 1.2 site, where no site record is counted before them).
TEST_F(RestlsInterop, RecordLengthsFollowTheScripts) {
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    auto server = StartServer(tls12, "150,250<0,350");
    ASSERT_TRUE(server);
    auto cfg = ClientConfig(tls12, tls12 ? "tls12" : "tls13", kPassword, "100,200~1,3000");
    auto r = Await([](uint16_t port,
                      Config cfg) -> Task<std::pair<std::vector<std::vector<uint8_t>>, std::vector<size_t>>> {
      std::pair<std::vector<std::vector<uint8_t>>, std::vector<size_t>> out;
      auto raw = co_await DialAddr("127.0.0.1:" + std::to_string(port));
      if (!raw) co_return out;
      auto tamper = std::make_shared<Tamper>(*raw, 0, std::nullopt, false);
      auto hs = Client(Context::Background(), tamper, cfg);
      auto c = co_await std::move(hs);
      if (!c) co_return out;
      const size_t readAtStart = tamper->read.size();
      const size_t writesAtStart = tamper->written.size();
      std::vector<uint8_t> buf(4096);
      // Three writes, each echoed before the next.
      for (std::string msg : std::vector<std::string>{"a", "bb", std::string(5000, 'c')}) {
        auto w = WriteText(*c, msg);
        auto wr = co_await std::move(w);
        if (!wr) co_return out;
        size_t got = 0;
        while (got < msg.size()) {
          auto n = co_await (*c)->Read(buf);
          if (!n) co_return out;
          got += *n;
        }
      }
      out.first.assign(tamper->written.begin() + static_cast<std::ptrdiff_t>(writesAtStart),
                       tamper->written.end());
      // The server's records after the handshake, by their length fields.
      std::vector<uint8_t> in(tamper->read.begin() + static_cast<std::ptrdiff_t>(readAtStart),
                              tamper->read.end());
      for (size_t at = 0; at + 5 <= in.size();) {
        size_t len = size_t{in[at + 3]} << 8 | in[at + 4];
        out.second.push_back(len);
        at += 5 + len;
      }
      (*c)->Close();
      co_return out;
    }(server->port, cfg));
    const size_t nonce = tls12 ? 8 : 0;
    // Client: 100, then 200 or 200 (~1 draws 0), then 3000 of the 5000 bytes
    // and the rest in a record of its own (no line: as it is, padded to at
    // least 15).
    std::vector<size_t> wrote;
    for (const auto& w : r.first) wrote.push_back(w.size() - 5);
    ASSERT_GE(wrote.size(), 4u);
    EXPECT_EQ(wrote[0], nonce + 12 + 100);
    EXPECT_EQ(wrote[1], nonce + 12 + 200);
    EXPECT_EQ(wrote[2], nonce + 12 + 3000);
    EXPECT_EQ(wrote[3], nonce + 12 + 2000);
    if (tls12) {
      // Server: 150, 250, 350, then the echo's rest unshaped. Its records
      // carry the nonce only in GCM imitation, which OpenSSL sites (random
      // explicit nonces) never start.
      ASSERT_GE(r.second.size(), 4u);
      EXPECT_EQ(r.second[0], 12u + 150);
      EXPECT_EQ(r.second[1], 12u + 250);
      EXPECT_EQ(r.second[2], 12u + 350);
    }
  }
}

// The TCP payload of one direction of a capture (pcap as tcpdump writes
// it on loopback), put back in sequence order; retransmitted bytes once.
std::vector<uint8_t> CapturedStream(const std::string& pcap, uint16_t srcPort, uint16_t dstPort) {
  std::ifstream f(pcap, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(file[at] << 8 | file[at + 1]); };
  auto u32 = [&](size_t at) { return uint32_t{u16(at)} << 16 | u16(at + 2); };
  auto le32 = [&](size_t at) {
    return uint32_t{file[at]} | uint32_t{file[at + 1]} << 8 | uint32_t{file[at + 2]} << 16 |
           uint32_t{file[at + 3]} << 24;
  };
  if (file.size() < 24 || le32(0) != 0xa1b2c3d4) return {};
  const uint32_t link = le32(20);
  const size_t linkLen = link == 1 ? 14 : link == 113 ? 16 : link == 276 ? 20 : 0;
  if (linkLen == 0) return {};
  std::map<uint32_t, std::vector<uint8_t>> segments;
  std::optional<uint32_t> base;
  for (size_t at = 24; at + 16 <= file.size();) {
    const size_t len = le32(at + 8);
    const size_t pkt = at + 16;
    at = pkt + len;
    if (at > file.size()) break;
    size_t ip = pkt + linkLen, tcp = 0, end = 0;
    if (ip + 20 > at) continue;
    if ((file[ip] >> 4) == 4 && file[ip + 9] == 6) {
      tcp = ip + (file[ip] & 0xf) * 4;
      end = ip + u16(ip + 2);
    } else if ((file[ip] >> 4) == 6 && ip + 40 <= at && file[ip + 6] == 6) {
      tcp = ip + 40;
      end = tcp + u16(ip + 4);
    }
    if (tcp == 0 || tcp + 20 > at || end > at) continue;
    if (u16(tcp) != srcPort || u16(tcp + 2) != dstPort) continue;
    const size_t data = tcp + (file[tcp + 12] >> 4) * 4;
    if (data >= end) continue;
    // Keyed by the offset from the first data segment's number, so a
    // sequence number that wraps keeps the order.
    if (!base) base = u32(tcp + 4);
    segments[u32(tcp + 4) - *base].assign(file.begin() + data, file.begin() + end);
  }
  std::vector<uint8_t> out;
  for (const auto& [offset, bytes] : segments) {
    if (offset > out.size()) break;            // a segment missing from the capture
    const size_t taken = out.size() - offset;  // retransmitted bytes
    if (taken < bytes.size()) out.insert(out.end(), bytes.begin() + taken, bytes.end());
  }
  return out;
}

// (type, length) of every TLS record of a stream.
std::vector<std::pair<uint8_t, size_t>> Records(const std::vector<uint8_t>& s) {
  std::vector<std::pair<uint8_t, size_t>> out;
  for (size_t at = 0; at + 5 <= s.size();) {
    const size_t len = size_t{s[at + 3]} << 8 | s[at + 4];
    if (at + 5 + len > s.size()) break;
    out.emplace_back(s[at], len);
    at += 5 + len;
  }
  return out;
}

// The lengths of the application-data records of a stream, the first
// `skip` of them left out.
std::vector<size_t> DataRecordLengths(const std::vector<uint8_t>& s, size_t skip) {
  std::vector<size_t> out;
  for (const auto& [type, len] : Records(s)) {
    if (type != 23) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(len);
  }
  return out;
}

// The same scripts as above, seen on the wire: tcpdump on loopback records
// the exchange, and the records' lengths in the capture follow the client's
// script (and, on the TLS 1.2 site, the server's).
TEST_F(RestlsInterop, RecordLengthsOnTheWire) {
  ZARVO_REQUIRE_PROGRAM("tcpdump");
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    auto server = StartServer(tls12, "150,250<0,350");
    ASSERT_TRUE(server);
    zarvo::testing::TempDir dir;
    const std::string pcap = dir.File("lo.pcap"), log = dir.File("tcpdump.log");
    auto dump = zarvo::testing::Peer::Start({"tcpdump", "-i", "lo", "-n", "-U", "-s", "0", "-w", pcap, "tcp",
                                             "port", std::to_string(server->port)},
                                            log);
    ASSERT_TRUE(dump);
    // tcpdump says so once it captures.
    auto said = [&](const std::string& what) {
      std::ifstream f(log);
      return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()).find(what) !=
             std::string::npos;
    };
    (void)zarvo::testing::WaitUntil([&] { return said("listening on") || !dump->Running(); });
    if (!said("listening on")) GTEST_SKIP() << "tcpdump cannot capture here (needs CAP_NET_RAW)";

    auto cfg = ClientConfig(tls12, tls12 ? "tls12" : "tls13", kPassword, "100,200~1,3000");
    auto clientPort = Await([](uint16_t port, Config cfg) -> Task<uint16_t> {
      auto raw = co_await DialAddr("127.0.0.1:" + std::to_string(port));
      if (!raw) co_return 0;
      const uint16_t local = (*raw)->LocalAddr().port();
      auto hs = Client(Context::Background(), *raw, cfg);
      auto c = co_await std::move(hs);
      if (!c) co_return 0;
      std::vector<uint8_t> buf(4096);
      for (std::string msg : std::vector<std::string>{"a", "bb", std::string(5000, 'c')}) {
        auto w = WriteText(*c, msg);
        if (!(co_await std::move(w))) co_return 0;
        for (size_t got = 0; got < msg.size();) {
          auto n = co_await (*c)->Read(buf);
          if (!n) co_return 0;
          got += *n;
        }
      }
      (*c)->Close();
      co_return local;
    }(server->port, cfg));
    ASSERT_NE(clientPort, 0);

    // The client's records after its handshake: TLS 1.3 sends its Finished
    // as the first application-data record; in TLS 1.2 every one is ours.
    const size_t nonce = tls12 ? 8 : 0;
    const std::vector<size_t> want = {nonce + 12 + 100, nonce + 12 + 200, nonce + 12 + 3000,
                                      nonce + 12 + 2000};
    std::vector<size_t> sent, received;
    // Until the capture holds the exchange (tcpdump writes each packet as it
    // takes it from the kernel).
    (void)zarvo::testing::WaitUntil([&] {
      sent = DataRecordLengths(CapturedStream(pcap, clientPort, server->port), tls12 ? 0 : 1);
      received = DataRecordLengths(CapturedStream(pcap, server->port, clientPort), 0);
      return sent.size() >= want.size() && (!tls12 || received.size() >= 3);
    });
    dump->Stop();
    ASSERT_GE(sent.size(), want.size());
    EXPECT_EQ(std::vector<size_t>(sent.begin(), sent.begin() + 4), want);
    if (tls12) {
      ASSERT_GE(received.size(), 3u);
      EXPECT_EQ(received[0], 12u + 150);
      EXPECT_EQ(received[1], 12u + 250);
      EXPECT_EQ(received[2], 12u + 350);
    }
  }
}

}  // namespace
}  // namespace zarvo::tlsengine::restls

namespace zarvo::tlsengine::restls {
namespace {

// A read cut short by a passed deadline (as servers stop a waiting read)
// leaves the stream as it was, on both sides.
TEST_F(RestlsInterop, PassedReadDeadlineIsNotTheEnd) {
  auto server = StartServer(false);
  ASSERT_TRUE(server);
  auto got = Await([](uint16_t port, Config cfg) -> Task<std::string> {
    auto raw = co_await DialAddr("127.0.0.1:" + std::to_string(port));
    if (!raw) co_return "dial";
    auto hs = Client(Context::Background(), *raw, cfg);
    auto c = co_await std::move(hs);
    if (!c) co_return c.error().Text();
    net::ConnPtr conn = *c;
    std::vector<uint8_t> buf(64);
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now());
    auto cut = co_await conn->Read(buf);
    if (cut || !Is(cut.error(), errs::DeadlineExceeded())) co_return "the read was not cut short";
    (void)conn->SetReadDeadline(std::nullopt);
    auto w = WriteText(conn, "still here");
    auto wr = co_await std::move(w);
    if (!wr) co_return wr.error().Text();
    std::string back;
    while (back.size() < 10) {
      auto n = co_await conn->Read(buf);
      if (!n) co_return n.error().Text();
      back.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    conn->Close();
    co_return back;
  }(server->port, ClientConfig(false, "tls13")));
  EXPECT_EQ(got, "still here");
  EXPECT_TRUE(Await(server->Next()));
}

}  // namespace
}  // namespace zarvo::tlsengine::restls

namespace zarvo::tlsengine::restls {
namespace {

// The server's side of the wire, spoiling the tag of the first record it
// writes that carries `marker`.
class SpoilMarked final : public net::Conn {
 public:
  SpoilMarked(net::ConnPtr inner, std::string marker)
      : inner_(std::move(inner)), marker_(std::move(marker)) {}
  Task<Result<size_t>> Read(net::Bytes b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(net::ConstBytes b) override { return DoWrite(b); }
  Task<Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  netip::AddrPort LocalAddr() const override { return inner_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  Task<Result<size_t>> DoWrite(net::ConstBytes b) {
    std::vector<uint8_t> out(b.begin(), b.end());
    if (!done_ && std::search(out.begin(), out.end(), marker_.begin(), marker_.end()) != out.end()) {
      done_ = true;
      out[6] ^= 0x01;  // inside the tag of a record without explicit nonce
    }
    auto w = co_await inner_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }
  net::ConnPtr inner_;
  std::string marker_;
  bool done_ = false;
};

Task<void> ServeSpoiled(std::shared_ptr<net::Listener> l, ServerConfigPtr cfg) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto spoiled = std::make_shared<SpoilMarked>(*c, "first");
  auto hs = Server(Context::Background(), spoiled, cfg);
  auto r = co_await std::move(hs);
  if (!r) co_return;
  net::ConnPtr inner = *r;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await inner->Read(buf);
    if (!n) break;
    const net::ConstBytes got = net::ConstBytes(buf).first(*n);
    auto w = co_await inner->Write(got);
    if (!w) break;
  }
  inner->Close();
}

// A server record whose tag is wrong is not delivered: the client takes it
// for a relayed real-site record, counts it and goes on with the next.
TEST_F(RestlsInterop, ServerRecordWithAWrongTagIsNotDelivered) {
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(l);
  std::shared_ptr<net::Listener> listener = std::move(*l);
  const uint16_t port = static_cast<net::TcpListener*>(listener.get())->Addr().port();
  auto cfg = NewServerConfig(SiteFor(false).Addr(), kPassword, "", 0, 0, DialAddr);
  ASSERT_TRUE(cfg);
  async::Spawn(ex, ServeSpoiled(listener, *cfg));
  auto got = Await([](uint16_t port, Config cfg) -> Task<std::string> {
    auto raw = co_await DialAddr("127.0.0.1:" + std::to_string(port));
    if (!raw) co_return "dial";
    auto hs = Client(Context::Background(), *raw, cfg);
    auto c = co_await std::move(hs);
    if (!c) co_return c.error().Text();
    net::ConnPtr conn = *c;
    auto w1 = WriteText(conn, "first");
    if (auto r = co_await std::move(w1); !r) co_return r.error().Text();
    auto w2 = WriteText(conn, "second");
    if (auto r = co_await std::move(w2); !r) co_return r.error().Text();
    std::string back;
    std::vector<uint8_t> buf(64);
    while (back.size() < 6) {
      auto n = co_await conn->Read(buf);
      if (!n) co_return back + "|" + n.error().Text();
      back.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    conn->Close();
    co_return back;
  }(port, ClientConfig(false, "tls13", kPassword, "")));
  EXPECT_EQ(got, "second");
  listener->Close();
}

}  // namespace
}  // namespace zarvo::tlsengine::restls

namespace zarvo::tlsengine::restls {
namespace {

// A stranger resuming a TLS 1.2 session it got from the real site itself
// (openssl s_client's resumption hello) resumes as it would at the real
// site.
TEST_F(RestlsInterop, StrangerResumingARealSiteSession) {
  auto server = StartServer(true);
  ASSERT_TRUE(server);
  zarvo::testing::TempDir dir;
  const std::string sess = dir.File("session.pem");
  const std::string ca = SiteFor(true).CAFile();
  auto first = ShellOut("echo | timeout 20 openssl s_client -connect " + SiteFor(true).Addr() +
                        " -servername cover.test -CAfile " + ca + " -sess_out " + sess + " 2>&1");
  ASSERT_NE(first.find("Protocol  : TLSv1.2"), std::string::npos) << first;
  auto again =
      ShellOut("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server->port) +
               " -servername cover.test -CAfile " + ca + " -sess_in " + sess + " 2>&1");
  EXPECT_NE(again.find("Reused, TLSv1.2"), std::string::npos) << again;
  EXPECT_NE(again.find("Verify return code: 0 (ok)"), std::string::npos) << again;
  auto outcome = Await(server->Next());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().Text(), "restls: connection relayed to fallback");
}

}  // namespace
}  // namespace zarvo::tlsengine::restls
