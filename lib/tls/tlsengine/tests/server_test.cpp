// The engine's TLS 1.3 server: against the engine's own client in process,
// against `openssl s_client` and `curl`, and as a bare state machine fed
// with edited messages.
#include <cstdlib>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "lib/tls/tlsengine/conn.h"
#include "lib/tls/tlsengine/listener.h"
#include "lib/tls/tlsengine/record.h"
#include "lib/tls/tlsengine/server.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "tests/support/peers.h"

namespace zarvo::tlsengine {
namespace {

namespace asio = boost::asio;
using zarvo::testing::TempDir;
using Bytes = std::vector<uint8_t>;

using fixtures::PemToDer;
using fixtures::ReadFile;
using fixtures::RunOn;
using fixtures::VerifyWithCA;

// Tests the TLS server at two depths. ServerTest and ServerToolsTest mostly use StartServer, whose
// accept loop runs Serve for each connection on a loopback port; Serve records outcomes in a
// mutex-guarded ServerLog, and ServerResult polls it from the test's thread. Exchange drives the
// engine's own client against that server, while Run and SClient put command-line programs in its
// place. Play uses no sockets: it passes messages between a client and a server machine, so that a
// test can edit them on the way. StartServer makes a new log each time, so results must be read
// before the next start.
net::ConstBytes View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// --- what the in-process server does with a connection ----------------------

enum class Mode {
  Echo,      // echo until EOF; a line "server-update" makes it update its keys first
  EchoOnce,  // echo one read, then close_notify
  Http,      // one HTTP/1.1 reply
};

// Shared by connection coroutines and the test's thread; hold mu for each access. Every handshake
// adds to results, but only successful ones add to exports and ends, so equal indexes can mean
// different connections once a handshake has failed.
struct ServerLog {
  std::mutex mu;
  std::vector<Result<ConnectionState>> results;
  std::vector<Result<void>> ends;  // how each served connection ended after its handshake
  std::vector<Bytes> exports;
  std::vector<Bytes> written_records;

  // Returns a copy, so the caller can use it after the lock is gone.
  std::optional<Result<ConnectionState>> Last() {
    std::lock_guard l(mu);
    if (results.empty()) return std::nullopt;
    return results.back();
  }
};

// Runs one connection from handshake to close. The shared pointers keep the connection and the log
// alive for as long as the coroutine runs, even if the test has moved on to another server.
net::Task<void> Serve(std::shared_ptr<TlsConn> c, Mode mode, std::shared_ptr<ServerLog> log) {
  auto h = co_await c->Handshake();
  {
    // The block ends the lock before the next co_await, so the mutex isn't held across a
    // suspension. State and exporter value go in under one lock: whoever sees the result also
    // finds the export.
    std::lock_guard l(log->mu);
    if (!h)
      log->results.push_back(Fail(h.error()));
    else
      log->results.push_back(c->GetConnectionState());
    if (h) {
      auto e = c->ExportKeyingMaterial("EXPORTER-test", {}, 32);
      // A failed export leaves an empty entry, which keeps one entry per successful handshake.
      log->exports.push_back(e ? *e : Bytes{});
    }
  }
  if (!h) {
    c->Close();
    co_return;
  }
  // Starts out as success and stays so when the peer ends the stream cleanly.
  Result<void> end;
  std::vector<uint8_t> buf(65536);
  std::string request;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      // EOF is the normal end of a connection; any other read error is kept as the reason it
      // ended.
      if (!Is(n.error(), errs::EOF_())) end = Fail(n.error());
      break;
    }
    std::string_view got(reinterpret_cast<const char*>(buf.data()), *n);
    if (mode == Mode::Http) {
      // A request may arrive over several reads, so it is collected until the blank line that ends
      // the header. A body is not expected.
      request.append(got);
      if (request.find("\r\n\r\n") == std::string::npos) continue;
      // Content-Length counts the newline: the five letters of zarvo and \n make 6.
      std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nzarvo\n";
      if (auto w = co_await c->Write(View(reply)); !w) end = Fail(w.error());
      break;
    }
    // Matches only when one read returns exactly this line. That works because Exchange waits for
    // each echo before it sends the next line.
    if (got == "server-update\n") {
      // The update comes before the echo, so the echoed line is already protected with the new
      // key.
      if (auto u = co_await c->UpdateKey(true); !u) {
        end = u;
        break;
      }
    }
    if (auto w = co_await c->Write({buf.data(), *n}); !w) {
      end = Fail(w.error());
      break;
    }
    if (mode == Mode::EchoOnce) break;
  }
  // Only a connection without an error so far is half-closed, and a failure to do so becomes its
  // recorded end.
  if (end) end = co_await c->CloseWrite();
  {
    std::lock_guard l(log->mu);
    log->ends.push_back(end);
  }
  c->Close();
}

// Runs until Accept fails, which is what closing the listener brings about.
net::Task<void> AcceptLoop(std::shared_ptr<net::TcpListener> l, ServerConfig cfg, Mode mode,
                           std::shared_ptr<ServerLog> log) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    // Spawned and not awaited, so one connection can't hold up the next. The config is not moved,
    // because later connections need it too.
    async::Spawn((*c)->GetExecutor(), Serve(TlsConn::Server(*c, cfg), mode, log));
  }
}

// The certificates are made once per suite, while each test has its own runtime and at most one
// current listener and log.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without openssl dir_ and ca_ stay null; SetUp checks for the program again ahead of each
    // test body that would use them.
    if (!zarvo::testing::FindProgram("openssl")) return;
    dir_ = new TempDir();
    // All four server keys are issued for the same name, so a test can switch the key type without
    // touching the client's name check. The client certificate comes from the same CA.
    ASSERT_TRUE(fixtures::MakeTestPki(dir_->path(), "Test-CA",
                                      {{"ec256", fixtures::kKeyP256, "server.test"},
                                       {"ec384", fixtures::kKeyP384, "server.test"},
                                       {"rsa", fixtures::kKeyRsa, "server.test"},
                                       {"ed25519", fixtures::kKeyEd25519, "server.test"},
                                       {"client", fixtures::kKeyP256, "client.test"}}));
    ca_ = new Der(PemToDer(ReadFile(dir_->File("ca.pem"))));
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Set back to null because ServerToolsTest inherits these statics, and with them the suite's
    // set-up and tear-down, which then run once more.
    dir_ = nullptr;
    delete ca_;
    ca_ = nullptr;
  }

  void SetUp() override { ZARVO_REQUIRE_PROGRAM("openssl"); }
  void TearDown() override {
    if (listener_) listener_->Close();
  }

  static ServerCertificatePtr Cert(const std::string& kind) {
    auto c =
        ServerCertificate::FromPEM(ReadFile(dir_->File(kind + ".pem")), ReadFile(dir_->File(kind + ".key")));
    // A fatal assertion can't be used in a function that returns a value, so a failure is reported
    // here and a null certificate returned.
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }

  static ServerConfig BaseServer(const std::string& kind = "ec256") {
    ServerConfig s;
    s.certificates = {Cert(kind)};
    // The order matters: the server's first protocol that the client also offers is chosen.
    s.alpn = {"h2", "http/1.1"};
    return s;
  }

  static Config BaseClient(hello::HelloID id = {"Chrome", "133"}) {
    Config c;
    c.server_name = "server.test";
    c.hello_id = std::move(id);
    // Copied into the verifier, which thus doesn't depend on ca_ still being there when it is
    // called.
    Der ca = *ca_;
    c.verify_peer = [ca](const std::vector<Der>& chain, const std::string& name) {
      return VerifyWithCA(ca, chain, name);
    };
    return c;
  }

  // Starts the in-process server on a fresh loopback port.
  uint16_t StartServer(ServerConfig cfg, Mode mode = Mode::Echo) {
    // Replaces the previous server. Its connections hold their own pointer to the old log, so a
    // late entry from them can't show up among the new server's results.
    if (listener_) listener_->Close();
    log_ = std::make_shared<ServerLog>();
    auto ex = rt_.NextExecutor();
    // Port 0 lets the system pick a free one. The socket is listening before this function
    // returns, so a client can connect right away.
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    async::Spawn(ex, AcceptLoop(listener_, std::move(cfg), mode, log_));
    return listener_->Addr().port();
  }

  // result is the first failure at any step, not only in the handshake; echoed and state then hold
  // what had been reached by that point, as far as the failing step passes it on.
  struct Outcome {
    Result<void> result;
    std::string echoed;
    ConnectionState state;
    Bytes exported;
    bool clean_eof = false;  // the server's close_notify ended the stream
  };

  // Handshakes, sends the lines one by one (reading each echo), then
  // half-closes and reads to the end. `middle` runs after the handshake.
  Outcome Exchange(uint16_t port, Config cfg, std::vector<std::string> lines = {"hello server\n"},
                   std::function<net::Task<Result<void>>(std::shared_ptr<TlsConn>)> middle = {},
                   std::function<void(hello::ClientHello&)> edit = {}) {
    // Everything goes in as a by-value parameter, which the coroutine's frame owns, so the body
    // doesn't depend on the lifetime of the lambda object.
    return RunOn(rt_.NextExecutor(),
                 [](uint16_t port, Config cfg, std::vector<std::string> lines,
                    std::function<net::Task<Result<void>>(std::shared_ptr<TlsConn>)> middle,
                    std::function<void(hello::ClientHello&)> edit) -> net::Task<Outcome> {
                   Outcome o{Result<void>{}, {}, {}, {}, false};
                   auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
                   if (!tcp) co_return Outcome{Fail(tcp.error()), {}, {}, {}, false};
                   auto conn = TlsConn::Client(*tcp, std::move(cfg));
                   if (edit) {
                     // The hello has to be built before it can be edited; Handshake then sends the
                     // edited one.
                     if (auto b = conn->BuildHandshakeState(); !b) co_return Outcome{b, {}, {}, {}, false};
                     edit(conn->HandshakeHello().hello);
                   }
                   o.result = co_await conn->Handshake();
                   // Read before the result is checked, so a failed handshake reports its state as
                   // well.
                   o.state = conn->GetConnectionState();
                   if (!o.result) co_return o;
                   auto e = conn->ExportKeyingMaterial("EXPORTER-test", {}, 32);
                   if (e) o.exported = *e;
                   if (middle) {
                     if (auto m = co_await middle(conn); !m) co_return Outcome{m, {}, o.state, {}, false};
                   }
                   std::vector<uint8_t> buf(4096);
                   for (const auto& line : lines) {
                     if (auto w = co_await conn->Write(View(line)); !w)
                       co_return Outcome{Fail(w.error()), o.echoed, o.state, {}, false};
                     // An echo may come back in pieces, so the target is a total length. With
                     // "one\n" already echoed, the line "two\n" sets it to 4 + 4 = 8.
                     size_t want = o.echoed.size() + line.size();
                     while (o.echoed.size() < want) {
                       auto n = co_await conn->Read(buf);
                       if (!n) co_return Outcome{Fail(n.error()), o.echoed, o.state, {}, false};
                       o.echoed.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
                     }
                   }
                   // Ends only our direction: the server reads EOF, leaves its loop and sends its
                   // own close_notify.
                   if (auto c = co_await conn->CloseWrite(); !c)
                     co_return Outcome{c, o.echoed, o.state, {}, false};
                   auto n = co_await conn->Read(buf);
                   // Data at this point, or an end without close_notify, leaves this false.
                   o.clean_eof = !n && Is(n.error(), errs::EOF_());
                   conn->Close();
                   co_return o;
                 }(port, std::move(cfg), std::move(lines), std::move(middle), std::move(edit)));
  }

  // Waits for the server side of the latest connection.
  Result<ConnectionState> ServerResult(size_t n = 1) {
    // The client may be done before Serve has written its entry, so this polls for up to 500 times
    // 10 ms, about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(log_->mu);
        // n counts from 1, in the order in which handshakes ended since the last StartServer.
        if (log_->results.size() >= n) return log_->results[n - 1];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Fail(Error("server saw no connection"));
  }

  static inline TempDir* dir_ = nullptr;
  static inline Der* ca_ = nullptr;
  // Declared before listener_ and log_, so it is destroyed after them.
  async::Runtime rt_{1};
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<ServerLog> log_;
};

TEST_F(ServerTest, NegotiatesSuitesGroupsKeysAndProtocols) {
  // server changes the base config and edit the built hello; either may be empty. The remaining
  // fields are what both ends must report.
  struct Case {
    std::string name;
    std::function<void(ServerConfig&)> server;
    hello::HelloID client;
    uint16_t suite, group;
    bool retry;
    std::string alpn;
    std::function<void(hello::ClientHello&)> edit;
  };
  // These helpers return config edits. The value is captured by copy, because the edit runs long
  // after the helper has returned.
  auto suites = [](std::vector<uint16_t> v) { return [v](ServerConfig& s) { s.cipher_suites = v; }; };
  auto groups = [](std::vector<uint16_t> v) { return [v](ServerConfig& s) { s.groups = v; }; };
  auto cert = [](std::string kind) { return [kind](ServerConfig& s) { s.certificates = {Cert(kind)}; }; };
  std::vector<Case> cases = {
      {"defaults: hybrid group", {}, {"Chrome", "133"}, 0x1301, hello::kX25519MLKEM768, false, "h2"},
      {"aes256", suites({0x1302}), {"Chrome", "133"}, 0x1302, hello::kX25519MLKEM768, false, "h2"},
      {"chacha", suites({0x1303, 0x1301}), {"Firefox", "120"}, 0x1303, hello::kX25519, false, "h2"},
      {"x25519", groups({hello::kX25519}), {"Chrome", "133"}, 0x1301, hello::kX25519, false, "h2"},
      {"kyber draft", groups({hello::kX25519Kyber768Draft00, hello::kX25519}), {"Chrome", "115_PQ"}, 0x1301,
       hello::kX25519Kyber768Draft00, false, "h2"},
      {"kyber draft after a retry",
       groups({hello::kX25519Kyber768Draft00}),
       {"Chrome", "115_PQ"},
       0x1301,
       hello::kX25519Kyber768Draft00,
       true,
       "h2",
       [](hello::ClientHello& h) {
         auto ks = *h.KeyShares();
         // Only the share goes; the group stays among those the client supports. The server can
         // therefore still choose it, but must ask for a share with a HelloRetryRequest.
         std::erase_if(ks, [](auto& k) { return k.group == hello::kX25519Kyber768Draft00; });
         h.SetKeyShares(ks);
       }},
      {"p256 after a retry",
       groups({hello::kSecp256r1}),
       {"Chrome", "120"},
       0x1301,
       hello::kSecp256r1,
       true,
       "h2"},
      {"p384 after a retry",
       groups({hello::kSecp384r1}),
       {"Chrome", "120"},
       0x1301,
       hello::kSecp384r1,
       true,
       "h2"},
      {"hybrid after a retry",
       groups({hello::kX25519MLKEM768}),
       {"Chrome", "133"},
       0x1301,
       hello::kX25519MLKEM768,
       true,
       "h2",
       [](hello::ClientHello& h) {
         auto ks = *h.KeyShares();
         // As the first case shows, this preset shares the hybrid group at once, so the share has
         // to be taken out to force a retry.
         std::erase_if(ks, [](auto& k) { return k.group == hello::kX25519MLKEM768; });
         h.SetKeyShares(ks);
       }},
      {"rsa-pss", cert("rsa"), {"Chrome", "133"}, 0x1301, hello::kX25519MLKEM768, false, "h2"},
      {"ecdsa p384", cert("ec384"), {"Safari", "16.0"}, 0x1301, hello::kX25519, false, "h2"},
      {"ed25519", cert("ed25519"), {}, 0x1301, hello::kX25519, false, ""},
      {"server's alpn order",
       [](ServerConfig& s) {
         // The client offers h2 first, and http/1.1 is still expected: the server's preference
         // decides.
         s.alpn = {"http/1.1", "h2"};
       },
       {"Chrome", "133"},
       0x1301,
       hello::kX25519MLKEM768,
       false,
       "http/1.1"},
      {"no alpn on the server",
       [](ServerConfig& s) { s.alpn.clear(); },
       {"Chrome", "133"},
       0x1301,
       hello::kX25519MLKEM768,
       false,
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = BaseServer();
    if (c.server) c.server(cfg);
    auto port = StartServer(cfg);
    auto o = Exchange(port, BaseClient(c.client), {"first line\n", "second line\n"}, {}, c.edit);
    ASSERT_TRUE(o.result) << o.result.error().Text();
    EXPECT_EQ(o.echoed, "first line\nsecond line\n");
    EXPECT_TRUE(o.clean_eof);
    auto s = ServerResult();
    ASSERT_TRUE(s) << s.error().Text();
    // The same values are checked on the client's and the server's state, so the two must also
    // agree with each other.
    for (const auto* st : {&o.state, &*s}) {
      EXPECT_EQ(st->version, hello::kVersionTLS13);
      EXPECT_EQ(st->cipher_suite, c.suite);
      EXPECT_EQ(st->key_share_group, c.group);
      EXPECT_EQ(st->hello_retry, c.retry);
      EXPECT_EQ(st->negotiated_protocol, c.alpn);
      EXPECT_FALSE(st->did_resume);
    }
    EXPECT_EQ(s->server_name, "server.test");
    // The server asked for no client certificate, so it knows none, while the client holds the
    // server's single certificate.
    EXPECT_TRUE(s->peer_certificates.empty());
    EXPECT_EQ(o.state.peer_certificates.size(), 1u);
    std::lock_guard l(log_->mu);
    // Both ends export with the same label and length, so equal bytes show that they share the
    // exporter secret. The entry exists by now, since Serve adds it under the same lock as the
    // result.
    EXPECT_EQ(log_->exports.at(0), o.exported);
  }
}

TEST_F(ServerTest, RefusalsReachTheClientAsAlerts) {
  struct Case {
    std::string name;
    std::function<void(ServerConfig&)> server;
    std::function<void(hello::ClientHello&)> edit;
    // The two texts differ on purpose: the alert tells the client only the kind of failure, while
    // the server's error keeps the detail, such as the offered version 0x0303 printed as 303.
    std::string client_error, server_error;
  };
  std::vector<Case> cases = {
      {"no common protocol",
       [](ServerConfig& s) { s.alpn = {"x-other"}; },
       {},
       "remote error: tls: no application protocol",
       "tls: client requested unsupported application protocols (h2, http/1.1)"},
      {"no common suite", [](ServerConfig& s) { s.cipher_suites = {0x1303}; },
       [](hello::ClientHello& h) { h.cipher_suites = {0x1301}; }, "remote error: tls: handshake failure",
       "tls: no cipher suite supported by both client and server"},
      {"no common group", [](ServerConfig& s) { s.groups = {hello::kSecp384r1}; },
       [](hello::ClientHello& h) { h.RemoveGroup(hello::kSecp384r1); },
       "remote error: tls: handshake failure", "tls: no ECDHE curve supported by both client and server"},
      {"tls 1.2 only",
       {},
       [](hello::ClientHello& h) { h.Set(hello::kExtSupportedVersions, hello::EncodeU16List(1, {0x0303})); },
       "remote error: tls: protocol version not supported",
       "tls: client offered only unsupported versions: [303]"},
      {"no certificate the client can check",
       [](ServerConfig& s) { s.certificates = {Cert("ed25519")}; },
       {},
       "remote error: tls: handshake failure",
       "tls: peer doesn't support any of the certificate's signature algorithms"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = BaseServer();
    if (c.server) c.server(cfg);
    auto port = StartServer(cfg);
    auto ccfg = BaseClient({"Chrome", "133"});
    // Only the handshake counts here, so unlike Exchange this sends no data and returns the
    // handshake's result as it is.
    auto o = RunOn(rt_.NextExecutor(),
                   [](uint16_t port, Config cfg,
                      std::function<void(hello::ClientHello&)> edit) -> net::Task<Result<void>> {
                     auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
                     if (!tcp) co_return Fail(tcp.error());
                     auto conn = TlsConn::Client(*tcp, std::move(cfg));
                     // Built even when there is no edit; building first doesn't change what
                     // Handshake does next.
                     if (auto b = conn->BuildHandshakeState(); !b) co_return b;
                     if (edit) edit(conn->HandshakeHello().hello);
                     auto r = co_await conn->Handshake();
                     conn->Close();
                     co_return r;
                   }(port, ccfg, c.edit));
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Text(), c.client_error);
    auto s = ServerResult();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.server_error);
  }
}

// A hook that refuses the ClientHello leaves the client without a single
// byte from the server, so the caller can hand the connection elsewhere;
// the raw records read stay reachable for that.
TEST_F(ServerTest, RefusedHelloWritesNothing) {
  auto cfg = BaseServer();
  // Filled while the server handles the connection and read here only after ServerResult has seen
  // its entry.
  std::vector<std::pair<RecordDirection, Bytes>> seen;
  std::string name;
  cfg.on_client_hello = [&name](const ClientHelloInfo& info) -> Result<void> {
    name = info.server_name;
    return Fail(Error("not for us"));
  };
  cfg.record_observer = [&seen](RecordDirection d, std::span<const uint8_t> rec) {
    // The observer gets a view of the record, so the bytes are copied to be examined later.
    seen.emplace_back(d, Bytes(rec.begin(), rec.end()));
  };
  auto port = StartServer(cfg);
  auto o = Exchange(port, BaseClient());
  ASSERT_FALSE(o.result);
  // The client sees the connection end without an alert; either form of end of stream is accepted.
  EXPECT_TRUE(Is(o.result.error(), errs::EOF_()) || Is(o.result.error(), errs::UnexpectedEOF()))
      << o.result.error().Text();
  auto s = ServerResult();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "not for us");
  EXPECT_EQ(name, "server.test");
  // One entry means that the ClientHello was read and nothing was written: an alert would have
  // added a Write record.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, RecordDirection::Read);
  EXPECT_EQ(seen[0].second[0], kHandshake);
  // A record starts with a 5-byte header (type, version, length), so offset 5 is the first byte of
  // the handshake message, its type.
  EXPECT_EQ(seen[0].second[5], hello::kClientHello);
}

TEST_F(ServerTest, TicketsResumeSessions) {
  std::array<uint8_t, 32> key{}, other{};
  // The two keys differ in one byte, which is enough for a ticket sealed under one to be useless
  // under the other.
  key[0] = 1;
  other[0] = 2;
  struct Case {
    std::string name;
    hello::HelloID client;
    std::vector<uint16_t> groups;
    // No value means that the second server handles no tickets at all.
    std::optional<std::array<uint8_t, 32>> second_key;  // the key of the server resumed against
    bool resumes;
  };
  std::vector<Case> cases = {
      {"resumes", {"Chrome", "100_PSK"}, {hello::kX25519}, key, true},
      {"resumes after a retry", {"Chrome", "114_PSK"}, {hello::kSecp256r1}, key, true},
      {"another server key: full handshake", {"Chrome", "100_PSK"}, {hello::kX25519}, other, false},
      {"tickets off: full handshake", {"Chrome", "100_PSK"}, {hello::kX25519}, std::nullopt, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scfg = BaseServer();
    scfg.groups = c.groups;
    scfg.ticket_key = key;
    // New for each case, so the second connection can only offer the ticket from this case's first
    // one.
    auto cache = NewSessionCache(4);
    auto ccfg = BaseClient(c.client);
    ccfg.session_cache = cache;
    auto port = StartServer(scfg);
    // Tickets follow the handshake; the client picks them up while it reads the echo, so one must
    // be in the cache when this returns.
    auto first = Exchange(port, ccfg);
    ASSERT_TRUE(first.result) << first.result.error().Text();
    ASSERT_TRUE(cache->Get("server.test")) << "no ticket arrived";

    scfg.ticket_key = c.second_key;
    // The second server listens on a new port, yet the client finds its session because the cache
    // goes by server name.
    port = StartServer(scfg);
    auto second = Exchange(port, ccfg);
    ASSERT_TRUE(second.result) << second.result.error().Text();
    EXPECT_EQ(second.echoed, "hello server\n");
    // The log was replaced with the server, so the first entry belongs to the second connection.
    auto s = ServerResult();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(second.state.did_resume, c.resumes);
    EXPECT_EQ(s->did_resume, c.resumes);
    EXPECT_EQ(s->negotiated_protocol, "h2");
    // A resumed client still knows the server's chain from the ticket.
    EXPECT_EQ(second.state.peer_certificates.size(), 1u);
  }
}

TEST_F(ServerTest, KeyUpdatesBothWaysAndCloseNotify) {
  auto port = StartServer(BaseServer());
  // The client updates its key right after the handshake, the server before each of the two marked
  // echoes. Its second update thus starts from a key that was already updated, and plain lines in
  // between check that both directions still decrypt.
  auto o = Exchange(
      port, BaseClient(), {"one\n", "server-update\n", "two\n", "server-update\n", "three\n"},
      [](std::shared_ptr<TlsConn> c) -> net::Task<Result<void>> { co_return co_await c->UpdateKey(true); });
  ASSERT_TRUE(o.result) << o.result.error().Text();
  EXPECT_EQ(o.echoed, "one\nserver-update\ntwo\nserver-update\nthree\n");
  EXPECT_TRUE(o.clean_eof);
  // The server read our close_notify as a clean end and sent its own.
  for (int i = 0; i < 500; ++i) {
    std::lock_guard l(log_->mu);
    if (!log_->ends.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard l(log_->mu);
  // ends is written only after the connection is over, later than the handshake result
  // ServerResult waits for, hence the separate wait above.
  ASSERT_EQ(log_->ends.size(), 1u);
  EXPECT_TRUE(log_->ends[0]) << log_->ends[0].error().Text();
}

// Reads of every size against records of every size: small buffers take
// from what is held back, large ones get records opened straight into
// them (a full record needs its content plus the type byte). A KeyUpdate
// between records lands in the reader's buffer too and must not count as
// data.
TEST_F(ServerTest, ReadsWithAnyBufferSize) {
  // Chosen around the 16384 bytes a record can carry: 16384 fills one exactly, while 16385 and
  // 21000 each need at least two. The total is 53774 bytes.
  const std::vector<size_t> writes = {1, 16384, 16385, 3, 21000, 1};
  // Used in a cycle. 16385 has room for a full record's content and its type byte, 16384 is one
  // byte short of that, and 1 or 5 leaves most of a record for later reads.
  const std::vector<size_t> reads = {1, 70000, 100, 16384, 16385, 16383, 5, 65536};
  size_t total = 0;
  for (size_t w : writes) total += w;
  Bytes pattern(total);
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is 33536 + 1, or 1 after the cast. Lost, doubled or swapped blocks therefore show.
  for (size_t i = 0; i < total; ++i) pattern[i] = static_cast<uint8_t>(i * 131 + i / 251);
  auto ex = rt_.NextExecutor();
  auto got = RunOn(ex,
                   [](net::Executor ex, ServerConfig scfg, Config ccfg, Bytes pattern,
                      std::vector<size_t> writes, std::vector<size_t> reads) -> net::Task<Result<Bytes>> {
                     auto listen = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
                     if (!listen) co_return Fail(listen.error());
                     std::shared_ptr<net::TcpListener> l = std::move(*listen);
                     // The listener is already open at this point, so the dial below works even if
                     // the server coroutine has not run yet.
                     async::Spawn(ex,
                                  [](std::shared_ptr<net::TcpListener> l, ServerConfig cfg, Bytes pattern,
                                     std::vector<size_t> writes) -> net::Task<void> {
                                    auto c = co_await l->Accept();
                                    if (!c) co_return;
                                    auto s = TlsConn::Server(*c, std::move(cfg));
                                    size_t at = 0;
                                    for (size_t i = 0; i < writes.size(); ++i) {
                                      auto w =
                                          co_await s->Write(net::ConstBytes(pattern.data() + at, writes[i]));
                                      if (!w) break;
                                      at += writes[i];
                                      // Puts a KeyUpdate between the second and third writes, so
                                      // the reader meets it in the middle of the data.
                                      if (i == 1) {
                                        auto u = co_await s->UpdateKey(false);
                                        if (!u) break;
                                      }
                                    }
                                    auto cw = co_await s->CloseWrite();
                                    std::vector<uint8_t> buf(64);
                                    // The server stays until the client closes, so that its own
                                    // close can't cut off data still under way.
                                    while (cw) {
                                      auto n = co_await s->Read(buf);  // until the client goes
                                      if (!n) break;
                                    }
                                    s->Close();
                                  }(l, std::move(scfg), std::move(pattern), std::move(writes)));
                     auto tcp = co_await net::DialTcp(l->Addr());
                     if (!tcp) co_return Fail(tcp.error());
                     auto c = TlsConn::Client(*tcp, std::move(ccfg));
                     Bytes out, buf;
                     for (size_t i = 0;; ++i) {
                       // Filled anew before each read, so bytes left from the previous one can't
                       // pass for new data. Only the first n bytes are kept.
                       buf.assign(reads[i % reads.size()], 0xee);
                       auto n = co_await c->Read(buf);
                       if (!n) {
                         c->Close();
                         l->Close();
                         // A clean end of stream is the only way to succeed; any other error is
                         // returned and the collected bytes are dropped.
                         if (Is(n.error(), errs::EOF_())) co_return out;
                         co_return Fail(n.error());
                       }
                       out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
                     }
                   }(ex, BaseServer(), BaseClient(), pattern, writes, reads));
  ASSERT_TRUE(got) << got.error().Text();
  // Compared first, so that lost or extra bytes are told apart from wrong ones.
  ASSERT_EQ(got->size(), pattern.size());
  EXPECT_TRUE(*got == pattern);
}

TEST_F(ServerTest, ListenerHandsOutOnlyFinishedHandshakes) {
  auto ex = rt_.NextExecutor();
  auto tcp = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(tcp);
  std::shared_ptr<net::Listener> inner = std::move(*tcp);
  uint16_t port = inner->Addr().port();
  // The last argument limits a handshake to 300 ms, which is what ends the silent connection
  // below.
  std::shared_ptr<net::Listener> l =
      NewListener(async::Context::Background(), inner, BaseServer(), std::chrono::milliseconds(300));
  auto got = RunOn(
      ex, [](std::shared_ptr<net::Listener> l, uint16_t port, Config cfg) -> net::Task<Result<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        // A peer that connects and says nothing is dropped after the limit.
        auto idle = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
        if (!idle) co_return Fail(idle.error());
        // Spawned, because this coroutine has to go on to Accept while the client does its
        // handshake. The first Write brings the handshake about; there is no separate call for it.
        async::Spawn(ex, [](uint16_t port, Config cfg) -> net::Task<void> {
          auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
          if (!tcp) co_return;
          auto conn = TlsConn::Client(*tcp, std::move(cfg));
          (void)co_await conn->Write(View("ping"));
          std::vector<uint8_t> buf(16);
          (void)co_await conn->Read(buf);
          conn->Close();
        }(port, std::move(cfg)));
        // The silent peer connected first, so a listener that waited for it or handed it out would
        // not deliver the ping here.
        auto a = co_await l->Accept();
        if (!a) co_return Fail(a.error());
        std::vector<uint8_t> buf(16);
        auto n = co_await (*a)->Read(buf);
        if (!n) co_return Fail(n.error());
        std::string out(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        // Waits until the listener drops the silent connection. Each possible ending adds its own
        // text, so the one comparison below tells them apart.
        auto idle_read = co_await (*idle)->Read(buf);
        out += idle_read ? " idle got data"
                         : (Is(idle_read.error(), errs::EOF_()) ? " idle closed" : " idle error");
        (*a)->Close();
        (*idle)->Close();
        co_return out;
      }(l, port, BaseClient()));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "ping idle closed");
  l->Close();
}

// --- real clients ---------------------------------------------------------------

class ServerToolsTest : public ServerTest {
 protected:
  // Runs a command with a time limit; returns its exit code (stdout in *out).
  int Run(const std::string& cmd, std::string* out = nullptr) {
    // A new file for each run keeps earlier output from mixing with this one.
    std::string file = dir_->File("out-" + std::to_string(++runs_) + ".txt");
    // The time limit matters because a client that waits for the server would otherwise block the
    // test for good. Both output streams go to the file, so error messages can be shown too.
    int rc = std::system(("timeout 20 " + cmd + " >" + file + " 2>&1").c_str());
    if (out) *out = ReadFile(file);
    // -1 stands for a command that did not exit normally, such as one killed by a signal; it can't
    // be confused with an exit code.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string SClient(uint16_t port, const std::string& extra) {
    // The pipeline is wrapped in sh -c so that the time limit covers all of it, which means extra
    // must not contain a single quote. With -ign_eof the client stays after its input ends and
    // waits for the echo, so the server has to be the one to close.
    return "sh -c 'echo from-openssl | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
           " -servername server.test -tls1_3 -ign_eof -CAfile " + dir_->File("ca.pem") +
           " -verify_return_error " + extra + "'";
  }
  int runs_ = 0;
};

TEST_F(ServerToolsTest, OpensslClientEachSuiteAndGroup) {
  struct Case {
    std::string suites, groups;
    uint16_t suite, group;
    bool retry;
    // By default the server takes all three groups, so the client's choice decides; the last case
    // narrows the list to force a retry.
    std::vector<uint16_t> server_groups = {hello::kX25519, hello::kSecp256r1, hello::kSecp384r1};
  };
  std::vector<Case> cases = {
      {"TLS_AES_128_GCM_SHA256", "X25519", 0x1301, hello::kX25519, false},
      {"TLS_AES_256_GCM_SHA384", "P-256", 0x1302, hello::kSecp256r1, false},
      {"TLS_CHACHA20_POLY1305_SHA256", "P-384", 0x1303, hello::kSecp384r1, false},
      // s_client shares only its first group: another choice needs a retry.
      {"TLS_AES_128_GCM_SHA256", "P-256:X25519", 0x1301, hello::kX25519, true, {hello::kX25519}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.suites + " " + c.groups);
    auto cfg = BaseServer();
    cfg.groups = c.server_groups;
    // One echo and then close: in Echo mode both sides would wait for each other until the time
    // limit.
    auto port = StartServer(cfg, Mode::EchoOnce);
    std::string out;
    EXPECT_EQ(0, Run(SClient(port, "-ciphersuites " + c.suites + " -groups " + c.groups), &out)) << out;
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    // The line breaks on both sides require the echo to stand on a line of its own.
    EXPECT_NE(out.find("\nfrom-openssl\n"), std::string::npos) << out;
    auto s = ServerResult();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->cipher_suite, c.suite);
    EXPECT_EQ(s->key_share_group, c.group);
    EXPECT_EQ(s->hello_retry, c.retry);
  }
}

TEST_F(ServerToolsTest, ClientCertificates) {
  struct Case {
    std::string name;
    ClientAuth auth;
    bool send_cert;
    bool refuse;
    std::string server_error;  // empty: the handshake succeeds
  };
  std::vector<Case> cases = {
      {"required and sent", ClientAuth::Require, true, false, ""},
      {"requested, none sent", ClientAuth::Request, false, false, ""},
      {"required, none sent", ClientAuth::Require, false, false, "tls: client didn't provide a certificate"},
      {"verifier refuses", ClientAuth::Require, true, true, "x509: refused by test"},
  };
  Der client_leaf = PemToDer(ReadFile(dir_->File("client.pem")));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = BaseServer();
    cfg.client_auth = c.auth;
    // Shared with the verifier, which is copied along with the config and may outlive this round
    // of the loop.
    auto seen = std::make_shared<std::vector<Der>>();
    Der ca = *ca_;
    bool refuse = c.refuse;
    cfg.verify_client = [seen, ca, refuse](const std::vector<Der>& chain) -> Result<void> {
      *seen = chain;
      // The chain has been stored by now, so the refused case can still check which certificate
      // arrived.
      if (refuse) return Fail(Error("x509: refused by test"));
      if (auto v = VerifyWithCA(ca, chain, ""); !v) return Fail(v.error());
      return {};
    };
    auto port = StartServer(cfg, Mode::EchoOnce);
    std::string extra =
        c.send_cert ? "-cert " + dir_->File("client.pem") + " -key " + dir_->File("client.key") : "";
    std::string out;
    // The exit code is not checked: in TLS 1.3 the client is done with its handshake before the
    // server has judged its certificate. The server's log decides.
    Run(SClient(port, extra), &out);
    auto s = ServerResult();
    if (c.server_error.empty()) {
      ASSERT_TRUE(s) << s.error().Text() << "\n" << out;
      EXPECT_EQ(s->peer_certificates.empty(), !c.send_cert);
      EXPECT_NE(out.find("\nfrom-openssl\n"), std::string::npos) << out;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.server_error);
    }
    // s_client sends its chain up to the CA; the leaf comes first.
    EXPECT_EQ(!seen->empty(), c.send_cert);
    if (c.send_cert && !seen->empty()) {
      EXPECT_EQ(seen->front(), client_leaf);
    }
  }
  // Asking for certificates without a way to check them is refused.
  auto cfg = BaseServer();
  // verify_client is left unset here, and that alone makes the server fail the handshake.
  cfg.client_auth = ClientAuth::Request;
  auto port = StartServer(cfg, Mode::EchoOnce);
  Run(SClient(port, ""));
  auto s = ServerResult();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "tls: client certificates requested without a verifier");
}

TEST_F(ServerToolsTest, CurlFetchesAPage) {
  ZARVO_REQUIRE_PROGRAM("curl");
  auto cfg = BaseServer("rsa");
  auto port = StartServer(cfg, Mode::Http);
  // The name and not the address, so that the server name and the certificate check work;
  // --resolve maps it to loopback without DNS.
  std::string url = "https://server.test:" + std::to_string(port) + "/";
  std::string out;
  EXPECT_EQ(0, Run("curl -sS --http1.1 --tlsv1.3 --cacert " + dir_->File("ca.pem") +
                       " --resolve server.test:" + std::to_string(port) + ":127.0.0.1 " + url,
                   &out))
      << out;
  // Since error output lands in the same text, an exact match also means that curl printed no
  // complaint.
  EXPECT_EQ(out, "zarvo\n");
  auto s = ServerResult();
  ASSERT_TRUE(s) << s.error().Text();
  // The base server prefers h2, but curl was told to use HTTP/1.1 and doesn't offer it.
  EXPECT_EQ(s->negotiated_protocol, "http/1.1");
}

// --- the machine alone ------------------------------------------------------------

struct Wire {
  // The encryption level the message is delivered at. Some cases change it and leave the message
  // alone.
  Level level;
  Bytes msg;
};

// The handshake messages of a machine's Send events, one by one.
std::vector<Wire> Messages(std::vector<HandshakeEvent> events) {
  std::vector<Wire> out;
  for (auto& e : events) {
    // Secrets and other events are dropped: the machines get plain messages, with no record
    // protection between them.
    if (e.kind != HandshakeEvent::Send) continue;
    size_t pos = 0;
    while (pos + 4 <= e.data.size()) {
      // The length follows the type byte in big-endian order. The header 0b 00 00 04 gives 4, so 8
      // bytes are taken and pos moves on by 8.
      size_t len = size_t{e.data[pos + 1]} << 16 | size_t{e.data[pos + 2]} << 8 | e.data[pos + 3];
      // Each message gets its own copy, so a test can resize, replace or insert one without
      // touching its neighbours.
      out.push_back({e.level, Bytes(e.data.begin() + static_cast<std::ptrdiff_t>(pos),
                                    e.data.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len))});
      pos += 4 + len;
    }
  }
  return out;
}

// At most one error is set, since Play returns at the first. complete refers to the server only.
struct Run {
  std::optional<Error> server_error, client_error;
  std::vector<Wire> from_server;
  bool complete = false;
  std::vector<hello::Extension> client_saw_ee;  // the client's EncryptedExtensions()
};

// Plays both machines against each other in memory; `tamper` edits the
// client's n-th flight before the server reads it.
Run Play(ServerConfig scfg, hello::HelloID id, std::function<void(int, std::vector<Wire>&)> tamper = {},
         std::function<void(hello::ClientHello&)> edit = {}) {
  Config ccfg;
  ccfg.server_name = "machine.test";
  ccfg.hello_id = std::move(id);
  ccfg.insecure_skip_verify = true;
  ccfg.extra_signature_schemes = {0x0807};
  ClientHandshake client(ccfg);
  ServerHandshake server(std::move(scfg));
  Run run;
  if (edit) {
    // The hello must exist before it can be edited; Start then sends the edited one.
    EXPECT_TRUE(client.BuildHello());
    edit(client.Hello().hello);
  }
  if (auto s = client.Start(); !s) {
    run.client_error = s.error();
    return run;
  }
  // Four rounds cover a handshake with a retry. The loop also ends once the server is complete,
  // after that round's messages have reached the client.
  for (int flight = 0; flight < 4 && !run.complete; ++flight) {
    auto cm = Messages(client.TakeEvents());
    // Flight 0 is the ClientHello. Flight 1 holds the second ClientHello after a retry, and
    // otherwise the client's last messages, with Finished at the end.
    if (tamper) tamper(flight, cm);
    for (auto& m : cm) {
      if (auto r = server.HandleMessage(m.level, m.msg); !r) {
        run.server_error = r.error();
        return run;
      }
    }
    run.complete = server.Complete();
    auto sm = Messages(server.TakeEvents());
    for (auto& m : sm) {
      // Stored before the client reads it, so a message that the client refuses is among the
      // results as well.
      run.from_server.push_back(m);
      if (auto r = client.HandleMessage(m.level, m.msg); !r) {
        run.client_error = r.error();
        return run;
      }
    }
  }
  // Reached only when neither side failed; after an early return this list stays empty.
  run.client_saw_ee = client.EncryptedExtensions();
  return run;
}

// Sets no ALPN protocols, so nothing of that kind shows up in the server's EncryptedExtensions.
// The certificate is made once and shared.
ServerConfig MachineServer() {
  ServerConfig s;
  static auto cert = fixtures::MakeSelfSigned("ED25519").ServerCert();
  s.certificates = {cert};
  s.extra_signature_schemes = {0x0807};
  return s;
}

// Asked too early, the exporter says so on both sides: before anything was
// sent, and on the server while it waits for the client's Finished (its
// exporter secret already exists then). Once both are done they agree.
TEST(ServerMachine, ExporterWaitsForTheHandshake) {
  Config ccfg;
  ccfg.server_name = "machine.test";
  ccfg.hello_id = {"Chrome", "120"};
  ccfg.insecure_skip_verify = true;
  ccfg.extra_signature_schemes = {0x0807};
  // Driven by hand and not through Play, because the exporter has to be asked between the flights.
  ClientHandshake client(ccfg);
  ServerHandshake server(MachineServer());
  // The exact text is checked, so a failure for some other reason doesn't pass.
  auto early = [](const Result<std::vector<uint8_t>>& r) {
    return !r && r.error().Text() == "tls: ExportKeyingMaterial called before the handshake completed";
  };
  // Generic, because the client and server machines are different types that offer the same call.
  auto ekm = [](const auto& side) { return side.ExportKeyingMaterial("EXPORTER-test", {}, 32); };
  EXPECT_TRUE(early(ekm(client)));
  EXPECT_TRUE(early(ekm(server)));
  ASSERT_TRUE(client.Start());
  for (auto& m : Messages(client.TakeEvents())) ASSERT_TRUE(server.HandleMessage(m.level, m.msg));
  EXPECT_TRUE(early(ekm(client)));
  // The server has answered the ClientHello but its messages have not been taken yet, so neither
  // side can be finished.
  EXPECT_TRUE(early(ekm(server)));
  for (auto& m : Messages(server.TakeEvents())) ASSERT_TRUE(client.HandleMessage(m.level, m.msg));
  ASSERT_TRUE(client.Complete());
  // The client is complete here while its Finished is still waiting to be taken; the server must
  // go on refusing until it has read it.
  EXPECT_TRUE(early(ekm(server)));
  for (auto& m : Messages(client.TakeEvents())) ASSERT_TRUE(server.HandleMessage(m.level, m.msg));
  ASSERT_TRUE(server.Complete());
  auto c = ekm(client), s = ekm(server);
  ASSERT_TRUE(c && s);
  EXPECT_EQ(*c, *s);
}

TEST(ServerMachine, StateMachineErrors) {
  // Turns a change to the parsed hello into a change to the message. Marshalling again puts the
  // lengths right, so the server objects to the changed content and not to broken framing.
  auto edit_hello = [](std::function<void(hello::ClientHello&)> f) {
    return [f](Wire& w) {
      auto ch = hello::ParseClientHello(w.msg);
      ASSERT_TRUE(ch);
      f(*ch);
      w.msg = ch->Marshal();
    };
  };
  struct Case {
    std::string name;
    std::function<void(ServerConfig&)> server;
    // -1 matches no flight: the config alone brings about the error.
    int flight;  // the client flight to edit
    std::function<void(std::vector<Wire>&)> tamper;
    uint8_t alert;
    std::string error;
  };
  // The preset has no share for this group, so the server asks for a second hello and flight 1 is
  // where that hello can be edited.
  auto retry = [](ServerConfig& s) { s.groups = {hello::kSecp256r1}; };
  std::vector<Case> cases = {
      {"finished first",
       {},
       0,
       [](std::vector<Wire>& m) {
         // The header is well formed, with one byte of body as announced, so what gets refused is
         // the message's type at this point.
         m[0].msg = {hello::kFinished, 0, 0, 1, 0};
       },
       10,
       "tls: unexpected handshake message of type 20"},
      {"hello at the handshake level",
       {},
       0,
       [](std::vector<Wire>& m) { m[0].level = Level::Handshake; },
       10,
       "tls: unexpected handshake message of type 1"},
      {"truncated hello",
       {},
       0,
       [](std::vector<Wire>& m) { m[0].msg.resize(40); },
       50,
       "tls: malformed handshake message"},
      {"bad length inside",
       {},
       0,
       [](std::vector<Wire>& m) { m[0].msg[71] ^= 0x40; },
       50,
       "tls: malformed ClientHello"},
      {"compression",
       {},
       0,
       [=](std::vector<Wire>& m) { edit_hello([](auto& h) {
                                     // TLS 1.3 allows only a list holding the null method alone,
                                     // so having 0 in it next to another method is not enough.
                                     h.compression_methods = {1, 0};
                                   })(m[0]); },
       47,
       "tls: TLS 1.3 client supports illegal compression methods"},
      {"two shares of one group",
       {},
       0,
       [=](std::vector<Wire>& m) {
         edit_hello([](auto& h) {
           auto ks = *h.KeyShares();
           // Repeats the last share unchanged: both entries are valid keys, and only the doubled
           // group is wrong.
           ks.push_back(ks.back());
           h.SetKeyShares(ks);
         })(m[0]);
       },
       47,
       "tls: client sent two key shares for one group"},
      {"no signature algorithms",
       {},
       0,
       [=](std::vector<Wire>& m) {
         edit_hello([](auto& h) { h.Remove(hello::kExtSignatureAlgorithms); })(m[0]);
       },
       109,
       "tls: client sent no signature_algorithms"},
      {"second hello with a new random", retry, 1,
       [=](std::vector<Wire>& m) { edit_hello([](auto& h) { h.random[0] ^= 1; })(m.back()); }, 47,
       "tls: client illegally modified second ClientHello"},
      {"second hello with another alpn", retry, 1,
       [=](std::vector<Wire>& m) { edit_hello([](auto& h) { h.SetALPN({"h2"}); })(m.back()); }, 47,
       "tls: client illegally modified second ClientHello"},
      {"second hello without the asked share", retry, 1,
       [=](std::vector<Wire>& m) {
         edit_hello([](auto& h) {
           // A properly generated key for a group that the server did not ask for, so the refusal
           // is about the group and not the key.
           auto k = hello::GenerateKeyShare(hello::kX25519);
           h.SetKeyShares({{hello::kX25519, k->public_key}});
         })(m.back());
       },
       47, "tls: client sent invalid key share in second ClientHello"},
      {"bad client finished",
       {},
       1,
       [](std::vector<Wire>& m) { m.back().msg.back() ^= 1; },
       51,
       "tls: invalid client finished hash"},
      {"certificate nobody asked for",
       {},
       1,
       [](std::vector<Wire>& m) {
         // A well-formed Certificate message with an empty chain, put ahead of Finished. The
         // server sent no CertificateRequest, so it must refuse the type without looking inside.
         m.insert(m.begin(), Wire{Level::Handshake, {hello::kCertificate, 0, 0, 4, 0, 0, 0, 0}});
       },
       10,
       "tls: unexpected handshake message of type 11"},
      {"finished at the wrong level",
       {},
       1,
       [](std::vector<Wire>& m) { m.back().level = Level::Application; },
       10,
       "tls: unexpected handshake message of type 20"},
      {"required certificate missing",
       [](ServerConfig& s) {
         s.client_auth = ClientAuth::Require;
         // Accepts everything, so it can't be the cause of the refusal. It has to be set, because
         // asking for certificates without a verifier fails with another error.
         s.verify_client = [](const std::vector<Der>&) -> Result<void> { return {}; };
       },
       -1,
       {},
       116,
       "tls: client didn't provide a certificate"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scfg = MachineServer();
    if (c.server) c.server(scfg);
    auto run = Play(scfg, {"Chrome", "120"}, [&](int flight, std::vector<Wire>& m) {
      // Runs the edit in one flight only; the others pass unchanged.
      if (flight == c.flight && c.tamper) c.tamper(m);
    });
    // The client must have no complaint, which shows that the server was the one to stop the
    // handshake.
    ASSERT_FALSE(run.client_error) << run.client_error->Text();
    ASSERT_TRUE(run.server_error);
    EXPECT_EQ(run.server_error->Text(), c.error);
    EXPECT_EQ(ServerAlertFor(*run.server_error), c.alert);
  }
}

TEST(ServerMachine, HooksAndExtensions) {
  auto scfg = MachineServer();
  std::vector<uint8_t> client_params;
  scfg.on_client_hello = [&](const ClientHelloInfo& i) -> Result<void> {
    // Find gives a null pointer when the client didn't send the extension, and client_params then
    // stays empty.
    if (const auto* e = i.hello->Find(0x39)) client_params = e->data;
    return {};
  };
  scfg.encrypted_extensions = [](const ClientHelloInfo&) -> Result<std::vector<hello::Extension>> {
    return std::vector<hello::Extension>{{0x39, {1, 2, 3}}};
  };
  scfg.server_random = [](const ClientHelloInfo&, std::span<uint8_t, 32> r) {
    // The hook writes into the 32 bytes it is given. A fixed fill makes the random in the
    // ServerHello predictable for the check below.
    std::fill(r.begin(), r.end(), 0x5a);
  };
  auto run = Play(scfg, {"Chrome", "120"}, {}, [](hello::ClientHello& h) {
    // Added to the finished hello, in front of the preset's own extensions.
    h.extensions.insert(h.extensions.begin(), {0x39, {9, 9}});
  });
  ASSERT_FALSE(run.server_error) << run.server_error->Text();
  ASSERT_FALSE(run.client_error) << run.client_error->Text();
  EXPECT_TRUE(run.complete);
  EXPECT_EQ(client_params, (Bytes{9, 9}));
  // The next checks index the first two messages, which are the ServerHello and
  // EncryptedExtensions when there is no retry.
  ASSERT_GE(run.from_server.size(), 2u);
  auto sh = hello::ParseServerHello(run.from_server[0].msg);
  ASSERT_TRUE(sh);
  std::array<uint8_t, 32> want;
  want.fill(0x5a);
  EXPECT_EQ(sh->random, want);
  const auto& ee = run.from_server[1].msg;
  EXPECT_EQ(ee[0], hello::kEncryptedExtensions);
  // Skips the 4-byte message header and the 2-byte length of the list. The 7 bytes left are one
  // entry: type 00 39, length 00 03 and the data 1, 2, 3. Comparing to the end shows that the
  // server added no other extension.
  EXPECT_EQ(Bytes(ee.begin() + 6, ee.end()), (Bytes{0x00, 0x39, 0x00, 0x03, 1, 2, 3}));
  // The client hands the server's entries on as they came (a QUIC layer
  // reads its transport parameters there).
  ASSERT_EQ(run.client_saw_ee.size(), 1u);
  EXPECT_EQ(run.client_saw_ee[0].type, 0x39);
  EXPECT_EQ(run.client_saw_ee[0].data, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace zarvo::tlsengine
