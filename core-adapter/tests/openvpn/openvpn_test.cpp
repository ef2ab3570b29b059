// The "openvpn" outbound end to end against Debian's openvpn 2.6: the binary
// enters a network namespace of its own as it loads (as root), where one
// openvpn server per row holds its TUN (10.8.<row>.1/24, `--server ...
// --topology subnet`), all started together, with nginx on every address and
// dnsmasq on 10.8.0.1. curl goes through the core's mixed port, dig through
// a UDP tunnel listener whose target lies in the tunnel. Certificates and
// keys are made here by openssl and `openvpn --genkey`.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core-adapter/tests/ss/ss_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using namespace sstest;

const bool kInOwnNamespace = ::unshare(CLONE_NEWNET) == 0;

constexpr const char* kPrograms[] = {"openvpn", "openssl", "nginx", "dnsmasq", "curl", "dig"};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One openvpn server: row n owns 10.8.n.0/24 and the TUN "ovz<n>".
struct VpnServer {
  std::string name;
  bool tcp = false;
  std::vector<std::string> flags;  // beyond the common ones
  int n = 0;
  uint16_t port = 0;
  std::string log;
  std::optional<zarvo::testing::Peer> proc;

  std::string Address() const { return "10.8." + std::to_string(n) + ".1"; }
  bool Start(const std::string& dir) {
    port = tcp ? zarvo::testing::FreeTcpPort() : zarvo::testing::FreeUdpPort();
    if (port == 0) return false;
    log = dir + "/server-" + name + ".log";
    std::vector<std::string> argv = {"openvpn",      "--mode",      "server",
                                     "--tls-server", "--dev",       "ovz" + std::to_string(n),
                                     "--dev-type",   "tun",         "--topology",
                                     "subnet",       "--server",    "10.8." + std::to_string(n) + ".0",
                                     "255.255.255.0", "--proto",    tcp ? "tcp-server" : "udp",
                                     "--local",      "127.0.0.1",   "--port",
                                     std::to_string(port), "--ca",  dir + "/ca.crt",
                                     "--dh",         "none",        "--duplicate-cn",
                                     "--verb",       "4"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    if (std::find(flags.begin(), flags.end(), "--cert") == flags.end())
      argv.insert(argv.end(), {"--cert", dir + "/server.crt", "--key", dir + "/server.key"});
    auto p = zarvo::testing::Peer::Start(argv, log);
    if (!p) return false;
    proc.emplace(std::move(*p));
    return true;
  }
  bool Ready() const { return ReadFile(log).find("Initialization Sequence Completed") != std::string::npos; }
  std::string Tail() const { return zarvo::testing::ShellOutput("tail -c 3000 " + log); }
};

// One row of the table: its server and the entry's keys beyond name,
// server and port; ok false: the dial fails and the log holds `refusal`.
struct Row {
  VpnServer server;
  std::string entry;
  bool ok = true;
  std::string refusal;
  std::string path = "/";
};

class OpenVPNCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kInOwnNamespace || ::access("/dev/net/tun", R_OK | W_OK) != 0) return;
    for (const char* p : kPrograms)
      if (!zarvo::testing::FindProgram(p)) return;
    if (std::system("ip link set lo up") != 0) return;
    executor::Home();
    listener::ResetForTesting();
    s_ = new Shared();
    const std::string d = s_->dir.path();
    // A CA; a server certificate for server authentication, a client one,
    // and a server certificate without that usage; the static keys.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const std::string pki =
        "cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.crt -days 2 -subj /CN=ca &&" +
        " for n in server client bad; do openssl req" + ec + "-keyout $n.key -out $n.csr -subj /CN=$n &&" +
        " if [ $n = server ]; then u=serverAuth; else u=clientAuth; fi && echo extendedKeyUsage=$u > $n.ext &&" +
        " openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2" +
        " -extfile $n.ext || exit 1; done &&" +
        " openvpn --genkey secret ta.key && openvpn --genkey tls-crypt-v2-server v2s.key &&" +
        " openvpn --tls-crypt-v2 v2s.key --genkey tls-crypt-v2-client v2c.key";
    if (std::system((pki + " >/dev/null 2>&1").c_str()) != 0) return;
    // The user and password check of the via-file script.
    std::ofstream(s_->dir.File("check.sh")) << "#!/bin/sh\n[ \"$(sed -n 1p \"$1\")\" = alice ] && "
                                               "[ \"$(sed -n 2p \"$1\")\" = s3cret ]\n";
    if (std::system(("chmod 755 " + s_->dir.File("check.sh")).c_str()) != 0) return;
    // A page LZO shrinks: the server sends it compressed.
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i % 50) + " of the page\n";
    std::ofstream(s_->dir.File("text")) << text;
    s_->text = text;
    std::ofstream(s_->dir.File("index.html")) << listenertest::kBody;
    s_->big = BigPage();
    std::ofstream(s_->dir.File("big")) << s_->big;
    s_->rows = Rows();
    // A server that renegotiates every 2 MB, and one that pings every
    // second (the liveness case stops it).
    s_->rekey.name = "rekey";
    s_->rekey.flags = {"--reneg-bytes", "2000000"};
    s_->rekey.n = static_cast<int>(s_->rows.size());
    s_->live.name = "live";
    s_->live.flags = {"--ping", "1"};
    s_->live.n = s_->rekey.n + 1;
    std::string large(20 << 20, 0);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(s_->dir.File("large"), std::ios::binary) << large;
    s_->large = std::move(large);
    // Every server at once, then the wait for all.
    std::vector<VpnServer*> all;
    for (Row& r : s_->rows) all.push_back(&r.server);
    all.push_back(&s_->rekey);
    all.push_back(&s_->live);
    for (VpnServer* v : all)
      if (!v->Start(d)) return;
    const bool up = zarvo::testing::WaitUntil(
        [&] {
          for (const VpnServer* v : all)
            if (!v->Ready()) return false;
          return true;
        },
        std::chrono::seconds(60));
    if (!up) {
      for (const VpnServer* v : all)
        if (!v->Ready()) std::fprintf(stderr, "%s did not start:\n%s\n", v->name.c_str(), v->Tail().c_str());
      return;
    }
    auto n = zarvo::testing::StartNginxServers(
        d,
        [d](uint16_t port) {
          return "server { listen 0.0.0.0:" + std::to_string(port) + "; root " + d + "; }";
        },
        &s_->web);
    if (!n) return;
    s_->nginx.emplace(std::move(*n));
    auto dns = zarvo::testing::StartDnsmasq(
        {"--listen-address=10.8.0.1", "--log-queries", "--address=/web.zarvo.test/10.8.0.1",
         "--address=/zarvo.test/192.0.2.44"},
        &s_->dns, s_->dir.File("dnsmasq.log"));
    if (!dns) return;
    s_->dnsmasq.emplace(std::move(*dns));
    s_->ready = true;
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }
  void SetUp() override {
    if (!kInOwnNamespace) ZARVO_SKIP_OR_FAIL_IN_CI("network namespaces are refused here (unshare)");
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) ZARVO_SKIP_OR_FAIL_IN_CI("/dev/net/tun is not usable");
    for (const char* p : kPrograms) ZARVO_REQUIRE_PROGRAM(p);
    ASSERT_TRUE(s_ && s_->ready) << "the peers did not start";
  }

  static std::string Inline(const std::string& file) { return Quote(ReadFile(s_->dir.File(file))); }
  static std::string CertAuth() {
    return "ca: " + Inline("ca.crt") + ", cert: " + Inline("client.crt") + ", key: " + Inline("client.key");
  }

  static std::vector<Row> Rows() {
    const std::string d = s_->dir.path();
    std::vector<Row> rows;
    auto add = [&](std::string name, bool tcp, std::vector<std::string> flags, std::string entry) -> Row& {
      Row r;
      r.server.name = std::move(name);
      r.server.tcp = tcp;
      r.server.flags = std::move(flags);
      r.server.n = static_cast<int>(rows.size());
      r.entry = std::move(entry);
      rows.push_back(std::move(r));
      return rows.back();
    };
    // Row 0 also serves the tunnel DNS cases (dnsmasq on 10.8.0.1).
    add("udp_tls_crypt_gcm", false, {"--tls-crypt", d + "/ta.key", "--data-ciphers", "AES-256-GCM:AES-128-GCM"},
        CertAuth() + ", tls-crypt: " + Inline("ta.key") + ", data-ciphers: [AES-256-GCM, AES-128-GCM]");
    add("tcp_tls_auth_cbc", true,
        {"--tls-auth", d + "/ta.key", "0", "--data-ciphers", "AES-128-CBC", "--auth", "SHA256"},
        CertAuth() + ", proto: tcp, tls-auth: " + Inline("ta.key") +
            ", key-direction: \"1\", cipher: AES-128-CBC, data-ciphers: [AES-128-CBC], auth: SHA256");
    add("udp_tls_crypt_v2", false, {"--tls-crypt-v2", d + "/v2s.key"},
        CertAuth() + ", tls-crypt-v2: " + Inline("v2c.key"));
    add("chacha20_poly1305", false, {"--data-ciphers", "CHACHA20-POLY1305"},
        CertAuth() + ", data-ciphers: [CHACHA20-POLY1305]");
    const std::vector<std::string> password = {"--verify-client-cert", "none", "--script-security", "2",
                                               "--auth-user-pass-verify", d + "/check.sh", "via-file",
                                               "--auth-gen-token"};
    add("user_password", false, password, "ca: " + Inline("ca.crt") + ", username: alice, password: s3cret");
    Row& wrong = add("wrong_password", false, password,
                     "ca: " + Inline("ca.crt") + ", username: alice, password: wrong-one");
    wrong.ok = false;
    wrong.refusal = "make OpenVPN handshake: openvpn authentication failed";
    Row& lzo = add("comp_lzo", false, {"--comp-lzo", "yes", "--allow-compression", "yes"},
                   CertAuth() + ", comp-lzo: \"yes\"");
    lzo.path = "/text";
    Row& bad = add("server_without_server_auth", false, {"--cert", d + "/bad.crt", "--key", d + "/bad.key"},
                   CertAuth());
    bad.ok = false;
    bad.refusal = "make OpenVPN handshake: ";
    return rows;
  }

  static std::string Entry(const VpnServer& v, const std::string& name, const std::string& entry,
                           const std::string& more = "") {
    return "{name: " + name + ", type: openvpn, server: 127.0.0.1, port: " + std::to_string(v.port) + ", " +
           entry + (more.empty() ? "" : ", " + more) + "}";
  }
  static std::string Entry(const Row& r, const std::string& name, const std::string& more = "") {
    return Entry(r.server, name, r.entry, more);
  }
  // Lines of the server's log holding part.
  static size_t Count(const VpnServer& v, const std::string& part) {
    std::istringstream lines(ReadFile(v.log));
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(part) != std::string::npos;
    return n;
  }
  static std::string Url(const std::string& host, const std::string& path = "/") {
    return "http://" + host + ":" + std::to_string(s_->web) + path;
  }
  static std::string Curl(int64_t mixed, const std::string& url) {
    auto r = pipeline::Shell("curl -sS -m 30 -x socks5h://127.0.0.1:" + std::to_string(mixed) + " " + url +
                             " 2>&1");
    return r.out;
  }

  struct Shared {
    zarvo::testing::TempDir dir;
    std::vector<Row> rows;
    VpnServer rekey, live;
    std::optional<zarvo::testing::Peer> nginx, dnsmasq;
    uint16_t web = 0, dns = 0;
    std::string big, text, large;
    bool ready = false;
  };
  static inline Shared* s_ = nullptr;
};

// Every row through one core: each row's subnet is routed to its entry, and
// the rows' pages are fetched in parallel. A name only dnsmasq in the
// tunnel knows goes to an entry of row 0 that resolves through the tunnel.
TEST_F(OpenVPNCore, CurlThroughMixedPort) {
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  std::string proxies, rules;
  for (size_t i = 0; i < s_->rows.size(); ++i) {
    const std::string name = "R" + std::to_string(i);
    proxies += "  - " + Entry(s_->rows[i], name) + "\n";
    rules += "  - IP-CIDR,10.8." + std::to_string(i) + ".0/24," + name + ",no-resolve\n";
  }
  proxies += "  - " +
             Entry(s_->rows[0], "RD",
                   "remote-dns-resolve: true, dns: [\"udp://10.8.0.1:" + std::to_string(s_->dns) + "\"]") +
             "\n";
  const std::string profile = "proxies:\n" + proxies +
                              "rules:\n  - DOMAIN-SUFFIX,zarvo.test,RD\n" + rules + "  - MATCH,DIRECT\n";
  zarvo::testing::LogCapture log;
  CoreOk(engine, "settings.set", R"({"patch":{"logLevel":"debug"}})");
  ASSERT_TRUE(StartWithProfile(engine, mixed, profile));
  std::vector<std::string> got(s_->rows.size());
  std::string byName;
  {
    std::vector<std::thread> curls;
    for (size_t i = 0; i < s_->rows.size(); ++i)
      curls.emplace_back([&, i] { got[i] = Curl(mixed, Url(s_->rows[i].server.Address(), s_->rows[i].path)); });
    curls.emplace_back([&] { byName = Curl(mixed, Url("web.zarvo.test")); });
    for (auto& t : curls) t.join();
  }
  for (size_t i = 0; i < s_->rows.size(); ++i) {
    const Row& r = s_->rows[i];
    SCOPED_TRACE(r.server.name);
    if (r.ok) {
      const std::string& want = r.path == "/text" ? s_->text : std::string(listenertest::kBody);
      EXPECT_TRUE(got[i] == want) << got[i].substr(0, 300) << "\n" << r.server.Tail();
      // A second, larger page over the connection already up.
      if (r.path == "/") {
        const std::string big = Curl(mixed, Url(r.server.Address(), "/big"));
        EXPECT_TRUE(big == s_->big) << big.size() << " bytes: " << big.substr(0, 200);
      }
    } else {
      EXPECT_NE(got[i], listenertest::kBody);
      EXPECT_TRUE(log.WaitFor("dial R" + std::to_string(i) + " ")) << r.server.Tail();
      bool found = false;
      std::istringstream lines(log.All());
      for (std::string line; std::getline(lines, line);)
        found |= line.find("dial R" + std::to_string(i) + " ") != std::string::npos &&
                 line.find(r.refusal) != std::string::npos;
      EXPECT_TRUE(found) << "no dial error with \"" << r.refusal << "\"\n" << log.All().substr(0, 6000);
    }
  }
  EXPECT_EQ(byName, listenertest::kBody);
  const std::string queries = ReadFile(s_->dir.File("dnsmasq.log"));
  EXPECT_NE(queries.find("web.zarvo.test from 10.8.0."), std::string::npos) << queries;
  // Secrets never reach the log, at any level.
  const std::string all = log.All();
  EXPECT_NE(all.find("[OpenVPN](R0) handshake complete: prefixes=[10.8.0."), std::string::npos);
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
  EXPECT_EQ(all.find("wrong-one"), std::string::npos);
  EXPECT_EQ(all.find("auth-token"), std::string::npos);
  CoreOk(engine, "core.stop", "{}");
}

// dig through a UDP tunnel listener whose target is dnsmasq inside the
// tunnel.
TEST_F(OpenVPNCore, DigThroughATunnelListener) {
  const int tunnel = zarvo::testing::FreeTcpUdpPort();
  const std::string line = "{name: t, type: tunnel, listen: 127.0.0.1, port: " + std::to_string(tunnel) +
                           ", network: [udp], target: 10.8.0.1:" + std::to_string(s_->dns) + ", proxy: S}";
  ASSERT_TRUE(Apply("mode: rule\nproxies:\n  - " + Entry(s_->rows[0], "S") + "\nlisteners:\n  - " + line +
                    "\nrules:\n  - MATCH,DIRECT\n"));
  EXPECT_EQ(Dig(tunnel, "zarvo.test"), "192.0.2.44\n") << s_->rows[0].server.Tail();
  const std::string queries = ReadFile(s_->dir.File("dnsmasq.log"));
  EXPECT_NE(queries.find("zarvo.test from 10.8.0."), std::string::npos) << queries;
  Reset();
}

// The server renegotiates every 2 MB: a 20 MiB download crosses several
// data keys and arrives whole.
TEST_F(OpenVPNCore, RekeyingDuringADownload) {
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  ASSERT_TRUE(StartWithNode(engine, mixed, Entry(s_->rekey, "S", CertAuth())));
  const auto before = Count(s_->rekey, "TLS: soft reset");
  const std::string got = Curl(mixed, Url(s_->rekey.Address(), "/large"));
  EXPECT_EQ(got.size(), s_->large.size());
  EXPECT_TRUE(got == s_->large) << "the body differs";
  EXPECT_GE(Count(s_->rekey, "TLS: soft reset") - before, 3u) << s_->rekey.Tail();
  CoreOk(engine, "core.stop", "{}");
}

// Keep-alive pings on an idle link; a server that stops answering is
// dropped after ping-restart with the warning, and the next flow makes a
// new connection once it is back.
TEST_F(OpenVPNCore, PingRestartAndReconnect) {
  zarvo::testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path()));
  const int64_t mixed = zarvo::testing::FreeTcpUdpPort();
  zarvo::testing::LogCapture log;
  CoreOk(engine, "settings.set", R"({"patch":{"logLevel":"debug"}})");
  ASSERT_TRUE(StartWithNode(engine, mixed, Entry(s_->live, "S", CertAuth(), "ping: 2, ping-restart: 6")));
  EXPECT_EQ(Curl(mixed, Url(s_->live.Address())), listenertest::kBody);
  EXPECT_TRUE(log.WaitFor("[OpenVPN](S) sent ping packet after ", std::chrono::seconds(10)));
  ASSERT_EQ(::kill(s_->live.proc->pid(), SIGSTOP), 0);
  const bool dropped =
      log.WaitFor("[OpenVPN](S) ping-restart timeout: no packet received for ", std::chrono::seconds(20));
  ASSERT_EQ(::kill(s_->live.proc->pid(), SIGCONT), 0);
  EXPECT_TRUE(dropped);
  EXPECT_EQ(Curl(mixed, Url(s_->live.Address())), listenertest::kBody) << s_->live.Tail();
  EXPECT_EQ(log.Count("[OpenVPN](S) handshake complete: "), 2u);
  CoreOk(engine, "core.stop", "{}");
}

}  // namespace
}  // namespace zarvo::coreadapter
