// The SSH outbound: its client version and host-key lines, and flows
// through a real sshd on loopback (keys from memory and from a file under
// the home folder, encrypted keys, a password, host-key pins right and
// wrong, a pin kept across a new host key, a refused forwarding, flows
// sharing one connection and a reconnection after the server ended it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "engine/adapter/outbound/socks5.h"
#include "engine/adapter/outbound/ssh.h"
#include "engine/component/proxydialer/proxydialer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/adapter/outbound/tests/stream_client_support.h"
#include "engine/constant/path/path.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/system_user.h"

namespace zarvo::outbound {
namespace {

using testutil::FlowTo;
using zarvo::testing::Await;

TEST(SshOutbound, ClientVersion) {
  const std::regex form("SSH-2\\.0-OpenSSH_(7\\.[0-9]|8\\.[0-8])");
  std::mt19937_64 rng(1);
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string v = SshClientVersion(rng());
    EXPECT_TRUE(std::regex_match(v, form)) << v;
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 19u);  // every one of 7.0-7.9 and 8.0-8.8
  EXPECT_EQ(SshClientVersion(~uint64_t(0) - 1),
            "SSH-2.0-OpenSSH_8." + std::to_string(((~uint64_t(0) - 1) >> 1) % 9));
}

TEST(SshOutbound, HostKeyLines) {
  // The wire form of "ssh-ed25519" with a 32-byte key of zeros.
  std::string wire("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  wire += std::string(32, '\0');
  const std::string b64 = "AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto ok = ParseSshHostKey("ssh-ed25519 " + b64 + " comment here");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, wire);
  for (const std::string& bad :
       std::vector<std::string>{"ssh-ed25519", "ssh-rsa " + b64, "ssh-ed25519 !!!", ""}) {
    auto r = ParseSshHostKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "parse host key :" + bad);
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Keygen(const std::string& args) {
  return std::system(("ssh-keygen -q " + args + " </dev/null >/dev/null 2>&1").c_str()) == 0;
}

// Encrypted OpenSSH-form keys, one per cipher ssh-keygen offers: the pass
// phrase is tried when the outbound is made.
TEST(SshOutbound, EncryptedKeyPassPhrase) {
  ZARVO_REQUIRE_PROGRAM("ssh-keygen");
  zarvo::testing::TempDir dir;
  for (const char* cipher : {"aes128-ctr", "aes256-ctr", "aes192-cbc", "aes256-cbc", "aes128-gcm@openssh.com",
                             "aes256-gcm@openssh.com", "3des-cbc", "chacha20-poly1305@openssh.com"}) {
    SCOPED_TRACE(cipher);
    const std::string file = dir.File(std::string("key-") + cipher);
    ASSERT_TRUE(Keygen("-t ed25519 -a 2 -Z " + std::string(cipher) + " -N 'pass phrase' -f '" + file + "'"));
    SshOption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = 22;
    o.PrivateKey = ReadAll(file);
    for (const auto& [phrase, want] : std::vector<std::pair<std::string, std::string>>{
             {"pass phrase", ""},
             {"pass phrasE", "ssh: cannot read private key: incorrect pass phrase"},
             {"", "ssh: this private key is passphrase protected"}}) {
      o.PrivateKeyPassphrase = phrase;
      auto ssh = NewSsh(o);
      EXPECT_EQ(ssh ? "" : ssh.error().Text(), want) << phrase;
    }
  }
}

// sshd with a throwaway user (password and keys made for this run), an
// echo target, and the keys: ed25519 (OpenSSH form), RSA (PEM), an
// encrypted RSA key and two encrypted OpenSSH-form ed25519 keys.
class SshPeer : public ::testing::Test {
 protected:
  static constexpr const char* kUserStem = "zarvosshout";

  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("sshd");
    ZARVO_REQUIRE_PROGRAM("ssh-keygen");
    if (geteuid() != 0) GTEST_SKIP() << "sshd's password login needs a system user; not root";
    user_.emplace(kUserStem);
    if (!user_->ok()) GTEST_SKIP() << "cannot create the test user";
    pass_ = user_->password();
    const std::string d = dir_.path();
    ASSERT_TRUE(Keygen("-t ed25519 -N '' -f " + d + "/host_key"));
    ASSERT_TRUE(Keygen("-t ed25519 -N '' -f " + d + "/id_ed25519"));
    ASSERT_TRUE(Keygen("-t rsa -b 2048 -m PEM -N '' -f " + d + "/id_rsa"));
    ASSERT_TRUE(Keygen("-t rsa -b 2048 -m PEM -N 'pass phrase' -f " + d + "/id_rsa_enc"));
    ASSERT_TRUE(Keygen("-t ed25519 -N 'pass phrase' -f " + d + "/id_ed25519_enc"));
    // A cipher libssh2 cannot open itself.
    ASSERT_TRUE(Keygen("-t ed25519 -Z chacha20-poly1305@openssh.com -N 'pass phrase' -f " + d + "/id_chacha_enc"));
    std::ofstream(d + "/authorized_keys") << ReadAll(d + "/id_ed25519.pub") << ReadAll(d + "/id_rsa.pub")
                                          << ReadAll(d + "/id_rsa_enc.pub") << ReadAll(d + "/id_ed25519_enc.pub")
                                          << ReadAll(d + "/id_chacha_enc.pub");
    // sshd reads authorized_keys as the user.
    (void)std::system(("chmod 755 '" + d + "' && chmod 644 '" + d + "/authorized_keys'").c_str());
    hostKeyLine_ = ReadAll(d + "/host_key.pub");
    while (!hostKeyLine_.empty() && hostKeyLine_.back() == '\n') hostKeyLine_.pop_back();
    ASSERT_TRUE(StartServer());
  }
  void TearDown() override {
    sshd_.reset();
    user_.reset();
  }

  // libssh2 signs RSA logins with SHA-1 only: the server accepts them.
  bool StartServer(const std::string& extra = "") {
    sshd_.reset();
    auto p = zarvo::testing::StartSshd(dir_.path(), &port_, "PubkeyAcceptedAlgorithms +ssh-rsa\n" + extra);
    if (!p) return false;
    sshd_.emplace(std::move(*p));
    return true;
  }

  SshOption Option() const {
    SshOption o;
    o.Name = "ssh";
    o.Server = "127.0.0.1";
    o.Port = port_;
    o.UserName = user_->name();
    return o;
  }
  SshOption PasswordOption() const {
    SshOption o = Option();
    o.Password = pass_;
    return o;
  }
  std::string Log() const { return ReadAll(dir_.File("sshd.log")); }
  size_t Accepted() const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("Accepted password", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // One echo round trip through a new flow of ssh to an echo target.
  static Task<Result<std::string>> Through(std::shared_ptr<Ssh> ssh, uint16_t target) {
    auto bg = async::Context::Background();
    auto flow = FlowTo("", netip::Addr::V4Loopback(), target);
    auto c = co_await ssh->DialContext(bg, flow);
    if (!c) co_return Fail(c.error());
    std::string msg = "through ssh";
    auto r = co_await testutil::RoundTrip(*c, msg);
    (*c)->Close();
    co_return r;
  }

  static Task<Result<std::string>> WithEcho(std::shared_ptr<Ssh> ssh) {
    auto target = co_await testutil::ListenLoopback();
    if (!target) co_return Fail(target.error());
    auto ex = co_await boost::asio::this_coro::executor;
    async::Spawn(ex, testutil::EchoServer(*target));
    auto r = co_await Through(ssh, (*target)->Addr().port());
    (*target)->Close();
    co_return r;
  }

  std::string Run(const SshOption& o) {
    auto ssh = NewSsh(o);
    if (!ssh) return "construction: " + ssh.error().Text();
    auto r = Await(WithEcho(*ssh));
    (void)(*ssh)->Close();
    return r ? *r : r.error().Text();
  }

  zarvo::testing::TempDir dir_;
  std::optional<zarvo::testing::Peer> sshd_;
  uint16_t port_ = 0;
  std::string pass_, hostKeyLine_;
  std::optional<zarvo::testing::ThrowawayUser> user_;
};

TEST_F(SshPeer, Logins) {
  const std::string d = dir_.path();
  // A file name under the home folder.
  const std::string oldHome = path::Path().HomeDir();
  path::Path().SetHomeDir(d);
  struct Restore {
    std::string home;
    ~Restore() { path::Path().SetHomeDir(home); }
  } restore{oldHome};

  struct Case {
    std::string what;
    SshOption o;
    std::string want;
  };
  std::vector<Case> cases;
  auto add = [&](std::string what, auto edit, std::string want) {
    SshOption o = Option();
    edit(o);
    cases.push_back({std::move(what), std::move(o), std::move(want)});
  };
  add(
      "ed25519 key text", [&](SshOption& o) { o.PrivateKey = ReadAll(d + "/id_ed25519"); }, "through ssh");
  add(
      "rsa key file under home", [&](SshOption& o) { o.PrivateKey = "id_rsa"; }, "through ssh");
  add(
      "encrypted key",
      [&](SshOption& o) {
        o.PrivateKey = ReadAll(d + "/id_rsa_enc");
        o.PrivateKeyPassphrase = "pass phrase";
      },
      "through ssh");
  add(
      "encrypted key, OpenSSH form",
      [&](SshOption& o) {
        o.PrivateKey = ReadAll(d + "/id_ed25519_enc");
        o.PrivateKeyPassphrase = "pass phrase";
      },
      "through ssh");
  add(
      "encrypted key, OpenSSH form, chacha20-poly1305",
      [&](SshOption& o) {
        o.PrivateKey = ReadAll(d + "/id_chacha_enc");
        o.PrivateKeyPassphrase = "pass phrase";
      },
      "through ssh");
  add(
      "password", [&](SshOption& o) { o.Password = pass_; }, "through ssh");
  add(
      "key refused, then the password",
      [&](SshOption& o) {
        std::string other = d + "/other";
        Keygen("-t ed25519 -N '' -f " + other);
        o.PrivateKey = ReadAll(other);
        o.Password = pass_;
      },
      "through ssh");
  add(
      "host key pinned",
      [&](SshOption& o) {
        o.Password = pass_;
        o.HostKey = {hostKeyLine_};
      },
      "through ssh");
  add(
      "key outside the allowed folders",
      [&](SshOption& o) { o.PrivateKey = "/etc/ssh/ssh_host_ed25519_key"; }, "construction: ");
  add(
      "encrypted key without its phrase", [&](SshOption& o) { o.PrivateKey = ReadAll(d + "/id_rsa_enc"); },
      "construction: ");
  add(
      "encrypted key, OpenSSH form, wrong phrase",
      [&](SshOption& o) {
        o.PrivateKey = ReadAll(d + "/id_ed25519_enc");
        o.PrivateKeyPassphrase = "wrong";
        o.Password = pass_;  // the outbound is never made, so never used
      },
      "construction: ssh: cannot read private key: incorrect pass phrase");
  add(
      "wrong password", [&](SshOption& o) { o.Password = "nope"; }, "ssh: unable to authenticate");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = Run(c.o);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  EXPECT_NE(Log().find("Accepted publickey for zarvosshout"), std::string::npos) << Log();
}

TEST_F(SshPeer, HostKeyMismatch) {
  const std::string d = dir_.path();
  ASSERT_TRUE(Keygen("-t ed25519 -N '' -f " + d + "/other_host"));
  std::string other = ReadAll(d + "/other_host.pub");
  other.pop_back();
  SshOption o = Option();
  o.Password = pass_;
  o.HostKey = {other};
  const std::string server = hostKeyLine_.substr(0, hostKeyLine_.find(' ', 12));
  const std::string want =
      "host key mismatch, server send :ssh-ed25519 " + server.substr(server.find(' ') + 1);
  const std::string got = Run(o);
  EXPECT_NE(got.find(want), std::string::npos) << got;
  EXPECT_EQ(Log().find("Accepted"), std::string::npos);  // no credential went out
}

// Without host-key entries the first key is kept: after the server comes
// back with a new host key, the next connection is refused.
TEST_F(SshPeer, FirstKeyPinnedAcrossReconnection) {
  auto ssh = NewSsh(PasswordOption());
  ASSERT_TRUE(ssh);
  auto first = Await(WithEcho(*ssh));
  ASSERT_TRUE(first) << first.error().Text();
  const std::string d = dir_.path();
  std::remove((d + "/host_key").c_str());
  std::remove((d + "/host_key.pub").c_str());
  ASSERT_TRUE(Keygen("-t ed25519 -N '' -f " + d + "/host_key"));
  ASSERT_TRUE(StartServer());
  // The old connection ended with the old server: the next flow reconnects.
  (void)(*ssh)->Close();
  auto second = Await(WithEcho(*ssh));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("host key mismatch, server send :ssh-ed25519 "), std::string::npos)
      << second.error().Text();
}

// Flows started together share one connection; a forwarding the server
// refuses fails that flow only; after the server drops the connection the
// next flow makes a new one.
TEST_F(SshPeer, SharedConnection) {
  ASSERT_TRUE(StartServer("PermitOpen 127.0.0.1:1\n"));
  auto ssh = NewSsh(PasswordOption());
  ASSERT_TRUE(ssh);
  auto r = Await([](std::shared_ptr<Ssh> ssh) -> Task<Result<std::string>> {
    auto target = co_await testutil::ListenLoopback();
    if (!target) co_return Fail(target.error());
    auto bg = async::Context::Background();
    auto flow = FlowTo("", netip::Addr::V4Loopback(), (*target)->Addr().port());
    auto refused = co_await ssh->DialContext(bg, flow);
    (*target)->Close();
    if (refused) co_return Fail(Error("a forwarding outside PermitOpen was opened"));
    co_return refused.error().Text();
  }(*ssh));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->starts_with("ssh: open channel")) << *r;

  ASSERT_TRUE(StartServer());
  (void)(*ssh)->Close();
  const size_t before = Accepted();
  auto both = Await([](std::shared_ptr<Ssh> ssh) -> Task<Result<std::string>> {
    auto target = co_await testutil::ListenLoopback();
    if (!target) co_return Fail(target.error());
    auto ex = co_await boost::asio::this_coro::executor;
    async::Spawn(ex, testutil::EchoServer(*target));
    const uint16_t port = (*target)->Addr().port();
    auto a = boost::asio::co_spawn(ex, Through(ssh, port), boost::asio::use_awaitable);
    auto b = boost::asio::co_spawn(ex, Through(ssh, port), boost::asio::use_awaitable);
    using namespace boost::asio::experimental::awaitable_operators;
    auto [ra, rb] = co_await (std::move(a) && std::move(b));
    (*target)->Close();
    if (!ra) co_return Fail(ra.error());
    if (!rb) co_return Fail(rb.error());
    co_return *ra + "|" + *rb;
  }(*ssh));
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(*both, "through ssh|through ssh");
  EXPECT_EQ(Accepted() - before, 1u) << Log();
  (void)(*ssh)->Close();
}

// The SSH connection rides on another outbound's stream: the dialer of a
// "socks5" outbound through dante carries it.
TEST_F(SshPeer, OverASocksHop) {
  ZARVO_REQUIRE_PROGRAM("danted");
  zarvo::testing::TempDir danteDir;
  uint16_t dante = 0;
  auto d = zarvo::testing::StartDante(danteDir.path(), &dante, "none",
                                      "socks pass { from: 127.0.0.0/8 to: 127.0.0.1/32 port = " +
                                          std::to_string(port_) + " log: connect }\n");
  ASSERT_TRUE(d);
  Socks5Option so;
  so.Name = "hop";
  so.Server = "127.0.0.1";
  so.Port = dante;
  auto hop = NewSocks5(so);
  ASSERT_TRUE(hop);
  SshOption o = Option();
  o.Password = pass_;
  o.Basic.DialerForAPI = proxydialer::New(*hop, false);
  EXPECT_EQ(Run(o), "through ssh");
  const std::string log = ReadAll(danteDir.File("d.log"));
  EXPECT_NE(log.find("127.0.0.1." + std::to_string(port_)), std::string::npos) << log;
}

// A channel closed while a read waits on it: the read fails as closed (the
// handle is gone, never used after it was freed), and the connection
// carries the next flow.
TEST_F(SshPeer, CloseEndsAPendingRead) {
  auto ssh = NewSsh(PasswordOption());
  ASSERT_TRUE(ssh);
  auto r = Await([](std::shared_ptr<Ssh> ssh) -> Task<Result<std::string>> {
    auto target = co_await testutil::ListenLoopback();
    if (!target) co_return Fail(target.error());
    auto ex = co_await boost::asio::this_coro::executor;
    async::Spawn(ex, testutil::EchoServer(*target));
    auto bg = async::Context::Background();
    auto flow = FlowTo("", netip::Addr::V4Loopback(), (*target)->Addr().port());
    auto c = co_await ssh->DialContext(bg, flow);
    if (!c) co_return Fail(c.error());
    auto conn = *c;
    std::array<uint8_t, 16> buf{};
    auto pending = boost::asio::co_spawn(ex, conn->Read(buf), boost::asio::use_awaitable);
    async::Spawn(ex, [](constant::ConnPtr conn) -> Task<void> {
      conn->Close();
      co_return;
    }(conn));
    auto read = co_await std::move(pending);
    std::string first = read ? "read data" : read.error().Text();
    auto again = co_await Through(ssh, (*target)->Addr().port());
    (*target)->Close();
    if (!again) co_return Fail(again.error());
    co_return first + "|" + *again;
  }(*ssh));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "use of closed network connection|through ssh");
  (void)(*ssh)->Close();
}

TEST(SshOutbound, NoUDP) {
  SshOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = 22;
  auto ssh = NewSsh(o);
  ASSERT_TRUE(ssh);
  EXPECT_FALSE((*ssh)->SupportUDP());
  auto r = Await([](std::shared_ptr<Ssh> ssh) -> Task<Result<constant::PacketConnPtr>> {
    auto bg = async::Context::Background();
    auto flow = FlowTo("", netip::Addr::V4Loopback(), 53, constant::NetWork::UDP);
    co_return co_await ssh->ListenPacketContext(bg, flow);
  }(*ssh));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no support");
}

}  // namespace
}  // namespace zarvo::outbound
