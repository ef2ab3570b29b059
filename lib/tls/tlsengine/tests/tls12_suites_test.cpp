// TLS 1.2 as the presets offer it. A server that picks any suite a preset
// lists must get a working connection, or the client both fails real
// servers and shows that it is not the browser it claims to be. Every TLS
// 1.2 suite of every preset runs against a server that takes exactly that
// suite, with 1 MiB echoed both ways: `openssl s_server` for all suites but
// 3DES (Debian's OpenSSL 3 has no 3DES suites at all), `gnutls-serv` for
// the three 3DES ones. gnutls-serv with its own choice of suite and
// encrypt-then-MAC against both servers follow.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "engine/common/async/runtime.h"
#include "lib/tls/hello/presets.h"
#include "lib/tls/tlsengine/conn.h"
#include "lib/tls/tlsengine/record.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "tests/support/peers.h"

namespace zarvo::tlsengine {
namespace {

using zarvo::testing::Peer;
using zarvo::testing::TempDir;

constexpr size_t kTransfer = 1 << 20;

struct Suite {
  uint16_t id;
  const char* name;  // OpenSSL's name, or GnuTLS's priority for gnutls-serv
  bool gnutls;
  bool ecdsa;  // the server's key: ECDSA, else RSA
};

// Every TLS 1.2 suite a preset offers.
const Suite kSuites[] = {
    {0xc02b, "ECDHE-ECDSA-AES128-GCM-SHA256", false, true},
    {0xc02c, "ECDHE-ECDSA-AES256-GCM-SHA384", false, true},
    {0xcca9, "ECDHE-ECDSA-CHACHA20-POLY1305", false, true},
    {0xc009, "ECDHE-ECDSA-AES128-SHA", false, true},
    {0xc00a, "ECDHE-ECDSA-AES256-SHA", false, true},
    {0xc023, "ECDHE-ECDSA-AES128-SHA256", false, true},
    {0xc024, "ECDHE-ECDSA-AES256-SHA384", false, true},
    {0xc02f, "ECDHE-RSA-AES128-GCM-SHA256", false, false},
    {0xc030, "ECDHE-RSA-AES256-GCM-SHA384", false, false},
    {0xcca8, "ECDHE-RSA-CHACHA20-POLY1305", false, false},
    {0xc013, "ECDHE-RSA-AES128-SHA", false, false},
    {0xc014, "ECDHE-RSA-AES256-SHA", false, false},
    {0xc027, "ECDHE-RSA-AES128-SHA256", false, false},
    {0xc028, "ECDHE-RSA-AES256-SHA384", false, false},
    {0x009c, "AES128-GCM-SHA256", false, false},
    {0x009d, "AES256-GCM-SHA384", false, false},
    {0x002f, "AES128-SHA", false, false},
    {0x0035, "AES256-SHA", false, false},
    {0x003c, "AES128-SHA256", false, false},
    {0x003d, "AES256-SHA256", false, false},
    {0xc008, "NONE:+VERS-TLS1.2:+3DES-CBC:+SHA1:+ECDHE-ECDSA:+COMP-NULL:+SIGN-ALL:+GROUP-ALL", true, true},
    {0xc012, "NONE:+VERS-TLS1.2:+3DES-CBC:+SHA1:+ECDHE-RSA:+COMP-NULL:+SIGN-ALL:+GROUP-ALL", true, false},
    {0x000a, "NONE:+VERS-TLS1.2:+3DES-CBC:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:+GROUP-ALL", true, false},
};

class Tls12SuitesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("openssl")) return;
    dir_ = new TempDir();
    ASSERT_TRUE(fixtures::MakeTestPki(
        dir_->path(), "Suites-Test-CA",
        {{"ec", fixtures::kKeyP256, "server.test"}, {"rsa", fixtures::kKeyRsa, "server.test"}}));
    ca_der_ = new std::vector<uint8_t>(fixtures::ReadPemAsDer(dir_->File("ca.pem")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    delete ca_der_;
    ca_der_ = nullptr;
  }

  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("openssl");
    ZARVO_REQUIRE_PROGRAM("gnutls-serv");
  }

  // Every preset, the engine's own hello, and the randomized generator as
  // the engine configures it under a few fixed seeds.
  static std::vector<hello::HelloID> Hellos() {
    std::vector<hello::HelloID> ids;
    for (const auto& [client, version] : hello::PresetIDs()) ids.push_back({client, version});
    ids.push_back({});
    auto weights = std::make_shared<hello::Weights>(hello::DefaultWeights());
    weights->TLSVersMax_Set_VersionTLS13 = 1.0;
    weights->FirstKeyShare_Set_CurveP256 = 0.0;
    for (uint8_t s : {1, 2, 3, 4}) {
      auto seed = std::make_shared<hello::Seed>();
      seed->fill(static_cast<uint8_t>(s * 53));
      ids.push_back({hello::kRandomizedClient, "0", seed, weights});
    }
    return ids;
  }

  static std::vector<uint16_t> Offered(const hello::HelloID& id) {
    auto b = hello::BuildClientHello(id, {});
    return b ? b->hello.cipher_suites : std::vector<uint16_t>{};
  }

  static std::string Label(const hello::HelloID& id) {
    if (id.client.empty()) return "default hello";
    std::string l = id.client + " " + id.version;
    if (id.seed) l += fmt::format(" seed {}", (*id.seed)[0]);
    return l;
  }

  Config ClientConfig(hello::HelloID id) {
    Config c;
    c.server_name = "server.test";
    c.hello_id = std::move(id);
    c.verify_peer = fixtures::VerifierFor(*ca_der_);
    return c;
  }

  fixtures::EchoOutcome Transfer(uint16_t port, Config cfg, const std::string& data, size_t want,
                                 std::function<void(TlsConn&)> edit = {}) {
    return fixtures::RunOn(rt_.NextExecutor(),
                           fixtures::Echo(port, std::move(cfg), data, want, std::move(edit)));
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::vector<uint8_t>* ca_der_ = nullptr;
  async::Runtime rt_{1};
};

// One test per suite (each with its own server), so that the suites spread
// over the test shards.
class Tls12SuiteOffered : public Tls12SuitesTest, public ::testing::WithParamInterface<Suite> {};

TEST_P(Tls12SuiteOffered, EveryPresetOfferingItNegotiatesIt) {
  const Suite& suite = GetParam();
  const std::string data = fixtures::EchoLines(kTransfer);
  const std::string reversed = fixtures::ReversedLines(data);
  auto hellos = Hellos();
  int runs = 0;
  SCOPED_TRACE(fmt::format("suite {:04x}", suite.id));
  uint16_t port = 0;
  const std::string key = suite.ecdsa ? "ec" : "rsa";
  auto server = suite.gnutls
                    ? fixtures::StartGnutlsServer(*dir_, key, {"-a", "--priority", suite.name}, port)
                    : fixtures::StartOpensslServer(*dir_, key, {"-tls1_2", "-cipher", suite.name}, port);
  ASSERT_TRUE(server) << "the server did not start; see the logs in " << dir_->path();
  for (const auto& id : hellos) {
    auto offered = Offered(id);
    if (std::find(offered.begin(), offered.end(), suite.id) == offered.end()) continue;
    SCOPED_TRACE(Label(id));
    auto o = Transfer(port, ClientConfig(id), data, data.size());
    ASSERT_TRUE(o.result) << o.result.error().Text();
    EXPECT_EQ(o.state.version, hello::kVersionTLS12);
    EXPECT_EQ(o.state.cipher_suite, suite.id);
    ASSERT_EQ(o.received.size(), data.size());
    EXPECT_TRUE(o.received == (suite.gnutls ? data : reversed)) << "the echo differs";
    ++runs;
  }
  // Some hello offered the suite (the table holds no stale row).
  EXPECT_GT(runs, 0) << fmt::format("{:04x}", suite.id);
}

INSTANTIATE_TEST_SUITE_P(EverySuite, Tls12SuiteOffered, ::testing::ValuesIn(kSuites),
                         [](const ::testing::TestParamInfo<Suite>& info) {
                           return fmt::format("s{:04x}", info.param.id);
                         });

// gnutls-serv with its own (TLS 1.2-only) priorities chooses the suite,
// with an RSA and an ECDSA certificate; it asks for a client certificate
// too, which the client declines.
TEST_F(Tls12SuitesTest, EveryPresetAgainstGnutls) {
  const std::string data = fixtures::EchoLines(kTransfer);
  for (const char* key : {"rsa", "ec"}) {
    SCOPED_TRACE(key);
    uint16_t port = 0;
    auto server =
        fixtures::StartGnutlsServer(*dir_, key, {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}, port);
    ASSERT_TRUE(server) << "gnutls-serv did not start; see the logs in " << dir_->path();
    for (const auto& id : Hellos()) {
      SCOPED_TRACE(Label(id));
      auto o = Transfer(port, ClientConfig(id), data, data.size());
      ASSERT_TRUE(o.result) << o.result.error().Text();
      EXPECT_EQ(o.state.version, hello::kVersionTLS12);
      EXPECT_NE(FindTLS12Suite(o.state.cipher_suite), nullptr);
      EXPECT_TRUE(o.received == data) << "the echo differs";
    }
  }
}

// No preset offers encrypt-then-MAC, but a hello edited to offer it gets
// it from both servers under CBC suites, and the records then carry their
// MAC over the ciphertext.
TEST_F(Tls12SuitesTest, EncryptThenMacWhenOffered) {
  const std::string data = fixtures::EchoLines(64 * 1024);
  struct Case {
    const char* server;
    std::string key;
    std::vector<std::string> flags;
    uint16_t suite;
    bool reversed;
  };
  const Case cases[] = {
      {"openssl", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, 0xc013, true},
      {"openssl", "ec", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA384"}, 0xc024, true},
      {"openssl", "rsa", {"-tls1_2", "-cipher", "AES256-SHA256"}, 0x003d, true},
      {"gnutls", "rsa", {"-a", "--priority", kSuites[22].name}, 0x000a, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {:04x}", c.server, c.suite));
    uint16_t port = 0;
    auto server = std::string(c.server) == "gnutls"
                      ? fixtures::StartGnutlsServer(*dir_, c.key, c.flags, port)
                      : fixtures::StartOpensslServer(*dir_, c.key, c.flags, port);
    ASSERT_TRUE(server);
    for (bool offer : {false, true}) {
      SCOPED_TRACE(offer ? "offered" : "not offered");
      auto o = Transfer(port, ClientConfig({"iOS", "14"}), data, data.size(), [offer](TlsConn& conn) {
        if (offer) conn.HandshakeHello().hello.extensions.push_back({hello::kExtEncryptThenMac, {}});
      });
      ASSERT_TRUE(o.result) << o.result.error().Text();
      EXPECT_EQ(o.state.cipher_suite, c.suite);
      EXPECT_TRUE(o.received == (c.reversed ? fixtures::ReversedLines(data) : data)) << "the echo differs";
      auto sh = hello::ParseServerHello(o.server_hello);
      ASSERT_TRUE(sh) << sh.error().Text();
      EXPECT_EQ(sh->Find(hello::kExtEncryptThenMac) != nullptr, offer);
    }
  }
}

}  // namespace
}  // namespace zarvo::tlsengine
