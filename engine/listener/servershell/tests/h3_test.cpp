// An XHTTP listener with a certificate also serves its handler over
// HTTP/3 on the UDP port of the same number: the key pair of the record,
// each client-certificate policy as on TCP, and its ECH keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/component/ech/ech.h"
#include "engine/listener/servershell/servershell.h"
#include "lib/h3/conn.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "lib/tls/ssl/x509.h"
#include "tests/support/coro.h"

namespace zarvo::servershell {
namespace {

using async::Task;

// coroutine-ok: the server keeps the request and writer until the handler's task ends
Task<void> SayOK(http::ServerRequest& req, http::ResponseWriter& w) {
  auto wr = w.Write(net::ConstBytes(reinterpret_cast<const uint8_t*>("ok:"), 3));
  co_await std::move(wr);
  auto wp = w.Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(req.Proto.data()), req.Proto.size()));
  co_await std::move(wp);
}

// Whether this process holds a TCP socket on the local port (any address,
// any state): the kernel's tables of this network namespace name the
// sockets on it, and our descriptors say which are ours. Another program
// may hold that port; that does not count.
bool HoldsTcpSocketOn(uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream row(line);
      std::string sl, local, remote, st, queues, timer, retrans, uid, timeout, inode;
      row >> sl >> local >> remote >> st >> queues >> timer >> retrans >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || inode.empty()) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link;
    const auto target = std::filesystem::read_symlink(fd.path(), link);
    if (!link && inodes.count(target.string())) return true;
  }
  return false;
}

Task<void> CloseAtOnce(net::ConnPtr c) {
  c->Close();
  co_return;
}

Spec XHTTPSpec(Record r) {
  Spec s;
  s.record = std::move(r);
  s.record.XHTTP = true;
  s.config = R"({"kind":"xhttp"})";
  s.plainRefusal = std::string(kVlessPlainRefusal);
  s.handle = [](net::ConnPtr c) { return CloseAtOnce(std::move(c)); };
  s.xhttp = [](http::Handler) -> Result<http::Handler> { return http::Handler(&SayOK); };
  return s;
}

// The body of a GET over HTTP/3 to port, or why there is none.
Task<std::string> GetOverH3(uint16_t port, std::optional<ssl::Certificate> client,
                            quic::ConnectionConfig qcfg = {}, std::vector<uint8_t> echList = {}) {
  auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  if (!pc) co_return "socket: " + pc.error().Text();
  tlsengine::Config tls;
  tls.server_name = "a.test";
  tls.alpn = std::vector<std::string>{"h3"};
  tls.insecure_skip_verify = true;  // the client side of the policy is what counts here
  tls.ech_config_list = std::move(echList);
  tls.ech_rejection_verify = [](const tlsengine::ConnectionState&) -> Result<void> { return {}; };
  if (client) {
    auto cert = std::make_shared<ssl::Certificate>(*client);
    tls.get_client_certificate =
        [cert](const tlsengine::CertificateRequest&) -> Result<std::optional<tlsengine::ClientCertificate>> {
      tlsengine::ClientCertificate cc;
      cc.chain.assign(cert->Chain.begin(), cert->Chain.end());
      cc.key = std::shared_ptr<evp_pkey_st>(cert, cert->PrivateKey->Native());
      return std::optional<tlsengine::ClientCertificate>(std::move(cc));
    };
  }
  auto d = quicio::Dial(*pc, {netip::Addr::V4Loopback(), port}, tls, qcfg);
  auto qc = co_await std::move(d);
  if (!qc) co_return "dial: " + qc.error().Text();
  auto n = h3::ClientConn::New(*qc);
  auto cc = co_await std::move(n);
  if (!cc) co_return "h3: " + cc.error().Text();
  auto o = (*cc)->OpenRequest(h3::Request{"GET", "https", "a.test", "/", {}});
  auto s = co_await std::move(o);
  if (!s) co_return "open: " + s.error().Text();
  auto f = (*s)->Finish();
  co_await std::move(f);
  auto rr = (*s)->ReadResponse();
  auto resp = co_await std::move(rr);
  if (!resp) co_return "response: " + resp.error().Text();
  auto ra = (*s)->ReadAll();
  auto body = co_await std::move(ra);
  (*qc)->CloseWithError(0, "");
  if (!body) co_return "body: " + body.error().Text();
  co_return std::string(body->begin(), body->end());
}

TEST(ServerShellH3, ClientCertificatePolicies) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca, stranger("Stranger CA");
  ASSERT_TRUE(ca.ok() && stranger.ok());
  auto server = ca.Issue("a.test", "DNS:a.test");
  auto t = ca.Issue("client", "DNS:client.test");
  auto u = stranger.Issue("client", "DNS:client.test");
  auto trustedPair = ssl::X509KeyPair(t.cert_pem, t.key_pem);
  auto untrustedPair = ssl::X509KeyPair(u.cert_pem, u.key_pem);
  ASSERT_TRUE(trustedPair && untrustedPair);
  enum Client { None, Trusted, Untrusted };
  struct Case {
    std::string type;
    bool caList;
    Client client;
    bool served;
  };
  const std::vector<Case> cases = {
      {"", false, None, true},
      {"require-any", false, None, false},
      {"require-any", false, Untrusted, true},
      {"verify-if-given", true, Untrusted, false},
      {"require-and-verify", true, None, false},
      {"require-and-verify", true, Untrusted, false},
      {"require-and-verify", true, Trusted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("policy \"" + c.type + "\" client " + std::to_string(c.client));
    Record r;
    r.Listen = "127.0.0.1:0";
    r.Certificate = server.cert_pem;
    r.PrivateKey = server.key_pem;
    r.ClientAuthType = c.type;
    if (c.caList) r.ClientAuthCert = ca.ca().cert_pem;
    auto l = Listener::New(nullptr, XHTTPSpec(r));
    ASSERT_TRUE(l) << l.error().Text();
    std::optional<ssl::Certificate> cert;
    if (c.client == Trusted) cert = *trustedPair;
    if (c.client == Untrusted) cert = *untrustedPair;
    auto got = zarvo::testing::Await(GetOverH3((*l)->AddrList()[0].port(), cert));
    EXPECT_EQ(got == "ok:HTTP/3.0", c.served) << got;
    EXPECT_TRUE((*l)->Close());
  }
}

// The record's ECH keys serve the QUIC side too: an offer they open is
// accepted (a rejected one fails the client), one they do not open is
// rejected, not served without ECH.
TEST(ServerShellH3, EncryptedClientHello) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto server = ca.Issue("a.test", "DNS:a.test,DNS:outer.test");
  auto key = ech::GenerateECHKey(3, "outer.test");
  auto other = ech::GenerateECHKey(3, "outer.test");
  Record r;
  r.Listen = "127.0.0.1:0";
  r.Certificate = server.cert_pem;
  r.PrivateKey = server.key_pem;
  r.EchKey = key.KeysPEM;
  auto l = Listener::New(nullptr, XHTTPSpec(r));
  ASSERT_TRUE(l) << l.error().Text();
  const uint16_t port = (*l)->AddrList()[0].port();
  EXPECT_EQ(zarvo::testing::Await(GetOverH3(port, std::nullopt, {}, key.ConfigList)), "ok:HTTP/3.0");
  EXPECT_EQ(zarvo::testing::Await(GetOverH3(port, std::nullopt, {}, other.ConfigList)),
            "dial: CRYPTO_ERROR 0x179 (local): tls: server rejected ECH");
  EXPECT_TRUE((*l)->Close());
}

// A plain listener (no certificate) has no HTTP/3 side.
TEST(ServerShellH3, NoQuicWithoutCertificate) {
  Record r;
  r.Listen = "127.0.0.1:0";
  auto spec = XHTTPSpec(r);
  spec.allowPlain = true;
  auto l = Listener::New(nullptr, spec);
  ASSERT_TRUE(l) << l.error().Text();
  quic::ConnectionConfig quick;
  quick.handshake_timeout = 300 * quic::kMillisecond;
  auto got = zarvo::testing::Await(GetOverH3((*l)->AddrList()[0].port(), std::nullopt, quick));
  EXPECT_NE(got.find("dial: "), std::string::npos) << got;
  EXPECT_TRUE((*l)->Close());
}

// A named port whose UDP side is taken fails the start and leaves the TCP
// socket closed; a port left to the system moves to one whose UDP side is
// free (the UDP port of the first pick may be taken by anything).
TEST(ServerShellH3, TakenUDPPort) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  ssl::testcerts::TestCA ca;
  ASSERT_TRUE(ca.ok());
  auto server = ca.Issue("a.test", "DNS:a.test");
  auto taken = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(taken);
  const uint16_t port = (*taken)->LocalAddr().port();
  Record r;
  r.Listen = "127.0.0.1:" + std::to_string(port);
  r.Certificate = server.cert_pem;
  r.PrivateKey = server.key_pem;
  auto l = Listener::New(nullptr, XHTTPSpec(r));
  ASSERT_FALSE(l);
  EXPECT_TRUE(Is(l.error(), std::errc::address_in_use)) << l.error().Text();
  EXPECT_FALSE(HoldsTcpSocketOn(port)) << "the TCP socket of the failed start stayed open";

  r.Listen = "127.0.0.1:0";
  auto any = Listener::New(nullptr, XHTTPSpec(r));
  ASSERT_TRUE(any) << any.error().Text();
  auto got = zarvo::testing::Await(GetOverH3((*any)->AddrList()[0].port(), std::nullopt));
  EXPECT_EQ(got, "ok:HTTP/3.0");
  EXPECT_TRUE((*any)->Close());
  (*taken)->Close();
}

}  // namespace
}  // namespace zarvo::servershell
