// "http", "socks5" and "ssh" proxies end to end: the core started with a profile
// naming the node, curl through the mixed port to nginx, through tinyproxy
// and dante (plain, with users, behind stunnel for the TLS forms); and dig
// through a UDP tunnel listener over dante's UDP relay to dnsmasq.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <random>

#include "core-adapter/engine.h"
#include "core-adapter/tests/ss/ss_support.h"
#include "core-adapter/tests/stdio_core.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/shell.h"
#include "tests/support/system_user.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::coreadapter {
namespace {

using listenertest::kBody;

std::string Node(const std::string& type, uint16_t port, const std::string& extra) {
  return "{name: S, type: " + type + ", server: 127.0.0.1, port: " + std::to_string(port) + extra + "}";
}

// The SHA-256 pin of a certificate file, as openssl prints it.
std::string Pin(const std::string& crt) {
  std::string out = zarvo::testing::ShellOutput("openssl x509 -in '" + crt + "' -noout -fingerprint -sha256");
  // openssl prints a label, an equals sign and then the colon-separated hex digits;
  // "Fingerprint=AB:CD" plus a newline is cut down to "AB:CD".
  const size_t eq = out.find('=');
  if (eq == std::string::npos) return "";
  out = out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Each test gets a fresh in-process engine with its own data folder and mixed port; the nginx that
// serves the pages comes from the base class.
class StreamClients : public sstest::NginxPeers {
 protected:
  void SetUp() override {
    RequirePeers({"tinyproxy", "danted", "stunnel4", "openssl"});
    ASSERT_TRUE(engine_.Initialize(dir_.path()));
  }
  // Runs even when a fatal assertion left the test body early, and for a test that never stops its
  // core itself. The reply is ignored, since the core may already be stopped.
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }

  // Folds every curl failure into one fixed text, so a case can state a page or a refusal in the
  // same string field. With socks5h, curl leaves name lookup to the proxy.
  std::string Fetch() {
    auto r = pipeline::Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(mixed_), nginx_->Url()});
    return r.exit == 0 ? r.out : "curl failed";
  }

  // Declared before the engine, so it is destroyed after it: the data folder outlives its user.
  zarvo::testing::TempDir dir_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

TEST_F(StreamClients, CurlThroughTheProxies) {
  // These folders are declared before the servers that use them, so the servers' handles are
  // destroyed first.
  zarvo::testing::TempDir peers, authPeers, certs, tinyTls, danteDir, danteAuthDir, danteTls;
  ASSERT_TRUE(zarvo::testing::MakeTestCertificate(certs.path(), "proxy.test"));
  const std::string crt = certs.File("proxy.test.crt"), key = certs.File("proxy.test.key");
  const std::string pin = Pin(crt);
  ASSERT_FALSE(pin.empty());
  zarvo::testing::ThrowawayUser user("zarvostreamc");

  // Each start call fills in its port. The two stunnels take tiny and dante by value as their
  // targets, so the plain servers must be started before them.
  uint16_t tiny = 0, tinyAuth = 0, tinyTlsPort = 0, dante = 0, danteAuth = 0, danteTlsPort = 0;
  auto t1 = zarvo::testing::StartTinyproxy(peers.path(), &tiny);
  auto t2 = zarvo::testing::StartTinyproxy(authPeers.path(), &tinyAuth, "BasicAuth alice s3cret\n");
  auto t3 = zarvo::testing::StartStunnel(tinyTls.path(), crt, key, tiny, &tinyTlsPort);
  auto d1 = zarvo::testing::StartDante(danteDir.path(), &dante, "none");
  auto d3 = zarvo::testing::StartStunnel(danteTls.path(), crt, key, dante, &danteTlsPort);
  ASSERT_TRUE(t1 && t2 && t3 && d1 && d3);
  // Lives outside the block below so that the server with users stays up through the case loop; it
  // stays empty when there is no system user.
  std::optional<zarvo::testing::Peer> d2;
  if (user.ok()) {
    auto started = zarvo::testing::StartDante(danteAuthDir.path(), &danteAuth, "username");
    ASSERT_TRUE(started);
    d2.emplace(std::move(*started));
  }

  // want is either the page body or the "curl failed" text that Fetch returns.
  struct Case {
    std::string what, node, want;
  };
  // The refusals differ little from a case that works, so a failure points at the password or the
  // certificate name. The certificate is made for proxy.test, so sni other.test without a pin must
  // fail.
  std::vector<Case> cases = {
      {"http", Node("http", tiny, ""), kBody},
      {"http, basic auth", Node("http", tinyAuth, ", username: alice, password: s3cret"), kBody},
      {"http, wrong password", Node("http", tinyAuth, ", username: alice, password: nope"), "curl failed"},
      {"https proxy, sni and pin",
       Node("http", tinyTlsPort, ", tls: true, sni: proxy.test, fingerprint: '" + pin + "'"), kBody},
      {"https proxy, certificate for another name", Node("http", tinyTlsPort, ", tls: true, sni: other.test"),
       "curl failed"},
      {"socks5", Node("socks5", dante, ""), kBody},
      {"socks5 over tls, pinned",
       Node("socks5", danteTlsPort, ", tls: true, skip-cert-verify: true, fingerprint: '" + pin + "'"),
       kBody},
  };
  // danteAuth is still 0 without the user, so these cases may only be added here.
  if (user.ok()) {
    cases.push_back(
        {"socks5, username",
         Node("socks5", danteAuth, ", username: " + user.name() + ", password: " + user.password()), kBody});
    cases.push_back({"socks5, wrong password",
                     Node("socks5", danteAuth, ", username: " + user.name() + ", password: x"),
                     "curl failed"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sstest::StartWithNode(engine_, mixed_, c.node));
    if (c.want == kBody) {
      ExpectPages(static_cast<int>(mixed_));
    } else {
      EXPECT_EQ(Fetch(), c.want);
    }
    // The next case starts the same engine on the same mixed port, so this core has to stop first.
    sstest::CoreOk(engine_, "core.stop", "{}");
  }
}

// "ssh" through the core: a password login to sshd, curl through the
// mixed port over a forwarding channel.
TEST_F(StreamClients, SshPasswordLogin) {
  ZARVO_REQUIRE_PROGRAM("sshd");
  ZARVO_REQUIRE_PROGRAM("ssh-keygen");
  zarvo::testing::ThrowawayUser user("zarvostreamc");
  if (!user.ok()) GTEST_SKIP() << "sshd's password login needs a system user (root)";
  zarvo::testing::TempDir sshDir;
  // StartSshd is given only the folder, so the host key must be in it beforehand. Input from
  // /dev/null keeps ssh-keygen from waiting at a prompt.
  ASSERT_EQ(std::system(
                ("ssh-keygen -q -t ed25519 -N '' -f '" + sshDir.File("host_key") + "' </dev/null >/dev/null")
                    .c_str()),
            0);
  uint16_t sshPort = 0;
  auto sshd = zarvo::testing::StartSshd(sshDir.path(), &sshPort);
  ASSERT_TRUE(sshd);
  ASSERT_TRUE(sstest::StartWithNode(
      engine_, mixed_,
      Node("ssh", sshPort, ", username: " + user.name() + ", password: " + user.password())));
  ExpectPages(static_cast<int>(mixed_));
}

// "ssh" through the real core with a key file in its data folder, named
// relative and absolute: the isolated validation judges the path by the
// data folder as the start does, so each form validates, starts and carries
// a page; an encrypted key with a wrong pass phrase does not validate.
TEST_F(StreamClients, SshKeyFileInTheDataFolder) {
  ZARVO_REQUIRE_PROGRAM("sshd");
  ZARVO_REQUIRE_PROGRAM("ssh-keygen");
  // The login uses a key and the account running the test, so no throwaway user is needed.
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  zarvo::testing::TempDir sshDir, data;
  auto keygen = [](const std::string& file, const std::string& phrase = "") {
    return std::system(
        ("ssh-keygen -q -t ed25519 -N '" + phrase + "' -f '" + file + "' </dev/null >/dev/null").c_str());
  };
  ASSERT_EQ(keygen(sshDir.File("host_key")), 0);
  ASSERT_EQ(keygen(data.File("id_ed25519")), 0);
  ASSERT_EQ(std::system(("cp '" + data.File("id_ed25519.pub") + "' '" + sshDir.File("authorized_keys") +
                         "' && chmod 755 '" + sshDir.path() + "'")
                            .c_str()),
            0);
  uint16_t sshPort = 0;
  auto sshd = zarvo::testing::StartSshd(sshDir.path(), &sshPort);
  ASSERT_TRUE(sshd);

  // A separate process, unlike the fixture's engine, which starts nothing here. It is declared
  // after data, so it ends before its data folder is removed.
  testing::StdioCore core(data.path());
  // Checks the reply without ending the test, as a lambda that returns a value cannot use ASSERT,
  // and hands back its data for the caller to inspect.
  auto ok = [](const value::Value& reply) {
    EXPECT_TRUE(reply["ok"].IsBool() && reply["ok"].AsBool()) << value::ToJSON(reply).value_or("?");
    return reply["data"];
  };
  const uint16_t dnsPort = zarvo::testing::FreeTcpUdpPort();
  ok(core.Call("settings.set",
               "{\"patch\":{\"dns\":{\"listen\":\"127.0.0.1:" + std::to_string(dnsPort) + "\"}}}"));
  for (const std::string& key : {std::string("id_ed25519"), data.File("id_ed25519")}) {
    SCOPED_TRACE(key);
    const std::string profile =
        "proxies:\n  - " +
        Node("ssh", sshPort,
             ", username: " + std::string(me->pw_name) + ", private-key: " + sstest::Quote(key)) +
        "\nrules:\n  - MATCH,S\n";
    // Left without its closing brace on purpose: validate adds just "}", while start first appends
    // the port.
    const std::string config = "{\"config\":" + sstest::Quote(profile);
    ok(core.Call("core.validate", config + "}"));
    value::Value s = ok(core.Call("core.start", config + ",\"port\":" + std::to_string(mixed_) + "}"));
    ASSERT_TRUE(s.IsMapping() && s["state"].IsString() && s["state"].AsString() == "running");
    ExpectPages(static_cast<int>(mixed_));
    ok(core.Call("core.stop"));
  }
  // An encrypted key with a wrong pass phrase is refused by the validation.
  ASSERT_EQ(keygen(data.File("id_enc"), "pass phrase"), 0);
  const std::string wrong = "proxies:\n  - " +
                            Node("ssh", sshPort,
                                 ", username: " + std::string(me->pw_name) +
                                     ", private-key: id_enc, private-key-passphrase: nope") +
                            "\nrules:\n  - MATCH,S\n";
  // Not passed through ok, because this reply is expected to be a failure.
  value::Value refused = core.Call("core.validate", "{\"config\":" + sstest::Quote(wrong) + "}");
  const std::string text = value::ToJSON(refused).value_or("?");
  EXPECT_NE(text.find("\"code\":\"INVALID_CONFIG\""), std::string::npos) << text;
  // The code alone would also match a profile refused for some other reason; the message ties the
  // refusal to the pass phrase.
  EXPECT_NE(text.find("incorrect pass phrase"), std::string::npos) << text;
}

// dig against a UDP tunnel listener whose flows take the node: datagrams
// through dante's UDP relay to dnsmasq.
TEST(StreamClientsUdp, DigThroughDantesRelay) {
  ZARVO_REQUIRE_PROGRAM("danted");
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  ZARVO_REQUIRE_PROGRAM("dig");
  executor::Home();
  listener::ResetForTesting();
  uint16_t dns = 0;
  zarvo::testing::TempDir logs, danteDir;
  // The answer is fixed by --address, while --no-resolv and --no-hosts keep the machine's own
  // resolver and hosts files out of it.
  auto d = zarvo::testing::StartDnsmasq({"--address=/zarvo.test/192.0.2.44", "--no-resolv", "--no-hosts"},
                                        &dns, logs.File("dnsmasq.log"));
  ASSERT_TRUE(d);
  uint16_t dante = 0;
  auto server = zarvo::testing::StartDante(danteDir.path(), &dante, "none");
  ASSERT_TRUE(server);
  const int tunnel = zarvo::testing::FreeTcpUdpPort();
  const std::string doc = "mode: rule\nproxies:\n  - " + Node("socks5", dante, ", udp: true") +
                          "\nlisteners:\n  - " + sstest::TunnelLine("t", "udp", tunnel, dns) +
                          "\nrules:\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(sstest::Apply(doc));
  // EXPECT rather than ASSERT, so the Reset below is reached even when the answer is wrong.
  EXPECT_EQ(sstest::Dig(tunnel, "zarvo.test"), "192.0.2.44\n");
  sstest::Reset();
}

}  // namespace
}  // namespace zarvo::coreadapter
