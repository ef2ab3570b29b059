/*
 * Exercises the TLS layer end to end: its own client and server over loopback TCP, the openssl
 * program and the engine's client as foreign peers, and, without a network, certificate
 * verification, key pair loading and PEM decoding. A connection test runs one coroutine on the
 * fixture's single loop thread through RunOn, starts the peer's half beside it with Go, and awaits
 * that half's result later. A handshake is either awaited explicitly or left to the first read or
 * write, and several tests depend on the second way. Inside coroutines CO_ASSERT takes the place
 * of gtest's ASSERT macros, whose plain return a coroutine may not contain.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/net/tcp.h"
#include "engine/common/net/wrappers.h"
#include "engine/component/ech/ech.h"
#include "lib/tls/hello/hello.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testasync.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "lib/tls/tlsengine/conn.h"
#include "lib/tls/tlsengine/ech.h"
#include "tests/support/alloc_watch.h"
#include "tests/support/fault_conn.h"
#include "tests/support/peers.h"

namespace zarvo::ssl {
namespace {

namespace asio = boost::asio;
using testcerts::TestCA;
using namespace testasync;


// Problems are recorded with EXPECT because gtest's ASSERT macros return no value and so cannot be
// used in a function that returns a Certificate.
Certificate MustPair(const testcerts::KeyPair& kp) {
  auto c = X509KeyPair(kp.cert_pem, kp.key_pem);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return *c;
}

// Each call parses the PEM into a new pool, so two configs built from the same CA text still hold
// different pool objects.
CertPoolPtr PoolOf(const std::string& pem) {
  auto p = std::make_shared<CertPool>();
  EXPECT_TRUE(p->AppendCertsFromPEM(pem));
  return p;
}

class SslTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body. The leaf carries one name of each
  // kind the tests match: an exact DNS name, a wildcard and an IP address. Changing this list also
  // changes the error text that StacksOverItselfAndChecksNames compares word for word.
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(ca_.ok());
    leaf_ = ca_.Issue("server", "DNS:example.test,DNS:*.wild.test,IP:127.0.0.1");
  }
  // With one loop thread, client and server coroutines interleave just where they suspend, which
  // is why the tests share plain locals between them without locks. Declared first, the runtime is
  // also destroyed last, after the CA and the leaf.
  async::Runtime rt_{1};
  TestCA ca_;
  testcerts::KeyPair leaf_;
};

// Own client against own server over loopback TCP: negotiated state,
// data both ways, half-close through close_notify.
TEST_F(SslTest, ClientServerRoundTrip) {
  auto scfg = std::make_shared<Config>();
  scfg->Certificates.push_back(MustPair(leaf_));
  scfg->NextProtos = {"h2", "http/1.1"};
  auto ccfg = std::make_shared<Config>();
  ccfg->ServerName = "example.test";
  ccfg->RootCAs = PoolOf(ca_.ca().cert_pem);
  // The two sides list the same protocols in opposite order, so the negotiated one tells whose
  // order decided. With equal lists the check for "h2" below would prove nothing.
  ccfg->NextProtos = {"http/1.1", "h2"};
  std::vector<std::string> keylog;
  // The writer holds a reference to keylog, which is declared outside the coroutine so that it can
  // still be checked after RunOn has returned.
  ccfg->KeyLogWriter = [&](std::string_view l) { keylog.emplace_back(l); };

  RunOn(rt_.ExecutorAt(0), [&]() -> Task<void> {
    auto p = co_await TcpPair();
    auto cli = *Client(p.a, ccfg);
    auto srv = *Server(p.b, scfg);
    // The peer's coroutine takes the connection as a parameter and captures nothing. Parameters
    // are moved into the coroutine frame, while captures stay in the lambda object, a temporary
    // that is gone at the end of this statement although the coroutine still runs.
    auto server = Go(
        co_await asio::this_coro::executor,
        [](TlsConnPtr s) -> Task<Result<std::string>> {
          // The server makes no explicit Handshake call, so this first read has to carry it out.
          // The read ends at the client's CloseWrite, after which the server can still send its
          // reply: closing one direction must leave the other usable.
          auto got = co_await ReadAll(s);  // until the client's close_notify
          if (!got) co_return got;
          const std::string reply = "reply:" + *got;
          auto w = co_await s->Write(B(reply));
          if (!w) co_return Fail(w.error());
          auto cw = co_await s->CloseWrite();
          if (!cw) co_return Fail(cw.error());
          co_return *got;
        }(srv));
    auto h = co_await cli->Handshake();
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
    auto st = cli->State();
    EXPECT_TRUE(st.HandshakeComplete);
    EXPECT_EQ(st.Version, VersionTLS13);
    EXPECT_NE(st.CipherSuite, 0);
    EXPECT_EQ(st.NegotiatedProtocol, "h2");  // the server's preference
    EXPECT_EQ(st.ServerName, "example.test");
    // The server sends its leaf alone, hence one peer certificate. The verified chain has two
    // entries because the verifier adds the CA from RootCAs behind the leaf.
    CO_ASSERT(st.PeerCertificates.size() == 1u);
    EXPECT_EQ(st.PeerCertificates[0]->DNSNames().front(), "example.test");
    CO_ASSERT(st.VerifiedChains.size() == 1u);
    EXPECT_EQ(st.VerifiedChains[0].size(), 2u);
    // The nullopt is the exporter's optional context, left out here. Success depends on the state
    // having been taken after the handshake; ExporterBeforeHandshake covers the opposite order.
    auto ekm = st.ExportKeyingMaterial("EXPERIMENTAL test", std::nullopt, 32);
    EXPECT_TRUE(ekm.has_value());
    EXPECT_EQ(cli->Upstream(), p.a.get());

    EXPECT_TRUE((co_await cli->Write(B("ping"))).has_value());
    EXPECT_TRUE((co_await cli->CloseWrite()).has_value());
    // This read ends when the server half-closes after its reply, so by the time the server's task
    // is awaited its work is done. Awaiting the task first would also work, as the short reply
    // fits in the socket buffers.
    auto reply = co_await ReadAll(cli);
    auto served = co_await server.Get();
    EXPECT_EQ(served.value_or("?"), "ping");
    EXPECT_EQ(reply.value_or("?"), "reply:ping");
    EXPECT_EQ(srv->State().ServerName, "example.test");
    cli->Close();
    srv->Close();
  }());
  EXPECT_FALSE(keylog.empty());
}

// TLS inside TLS: the TLS connection is itself a Conn that the next layer
// wraps. The inner server name is a wildcard match, and a wrong name fails
// with the verifier's text.
TEST_F(SslTest, StacksOverItselfAndChecksNames) {
  RunOn(rt_.ExecutorAt(0), [&]() -> Task<void> {
    auto p = co_await TcpPair();
    auto mk_server = [&](net::ConnPtr c) {
      auto cfg = std::make_shared<Config>();
      cfg->Certificates.push_back(MustPair(leaf_));
      return *Server(std::move(c), cfg);
    };
    // Unlike mk_server, this returns the result of Client unopened, and the callers dereference
    // it.
    auto mk_client = [&](net::ConnPtr c, std::string name) {
      auto cfg = std::make_shared<Config>();
      cfg->ServerName = std::move(name);
      cfg->RootCAs = PoolOf(ca_.ca().cert_pem);
      return Client(std::move(c), cfg);
    };
    auto outer_s = mk_server(p.b);
    // The inner server is built on the outer server connection itself, so each inner read is
    // served by decrypted bytes of the outer layer. It has to run beside the client, since both
    // handshakes need answers from this side.
    auto inner_s_task = Go(
        co_await asio::this_coro::executor,
        [](TlsConnPtr inner) -> Task<Result<std::string>> { co_return co_await ReadAll(inner); }(mk_server(outer_s)));
    auto outer_c = *mk_client(p.a, "127.0.0.1");  // IP SAN
    auto inner_c = *mk_client(outer_c, "a.wild.test");
    // No one calls Handshake on this stack. The inner write starts the inner handshake, whose
    // first bytes are written to the outer client and so start the outer handshake before anything
    // of the inner one can travel.
    EXPECT_TRUE((co_await inner_c->Write(B("deep"))).has_value());
    // Closing the inner write side is what ends ReadAll on the inner server. The outer layer stays
    // open and merely carries the inner close_notify as data.
    EXPECT_TRUE((co_await inner_c->CloseWrite()).has_value());
    auto got = co_await inner_s_task.Get();
    EXPECT_EQ(got.value_or("?"), "deep");
    EXPECT_EQ(inner_c->Upstream(), outer_c.get());

    auto q = co_await TcpPair();
    auto s2 = mk_server(q.b);
    // The server's handshake must already be running when the client's is awaited. Awaited in
    // sequence on this one coroutine, each side would wait for the other.
    auto srv_hs = Go(co_await asio::this_coro::executor, s2->Handshake());
    auto bad = *mk_client(q.a, "other.test");
    auto h = co_await bad->Handshake();
    CO_ASSERT(!h.has_value());
    // The text is compared in full: the prefix is added by the handshake, the rest comes from the
    // verifier and lists the leaf's names in the order in which SetUp asked for them.
    EXPECT_EQ(h.error().Text(),
              "tls: failed to verify certificate: x509: certificate is valid for example.test, *.wild.test, "
              "127.0.0.1, not other.test");
    // The handshake's error still tells a certificate failure by type.
    const CertificateError* kind = As<CertificateError>(h.error());
    CO_ASSERT(kind != nullptr);
    EXPECT_EQ(kind->kind, CertificateError::Kind::Hostname);
    EXPECT_FALSE((co_await srv_hs.Get()).has_value());  // the client's alert
    EXPECT_FALSE((co_await bad->Write(B("x"))).has_value());  // the handshake's outcome stays
  }());
}

// A peer that never answers: the context bounds the handshake, and the
// connection is closed.
TEST_F(SslTest, HandshakeContextDeadline) {
  RunOn(rt_.ExecutorAt(0), [&]() -> Task<void> {
    auto p = co_await TcpPair();  // p.b never reads or writes
    auto cfg = std::make_shared<Config>();
    cfg->InsecureSkipVerify = true;
    auto cli = *Client(p.a, cfg);
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::milliseconds(100));
    auto h = co_await cli->HandshakeContext(ctx);
    CO_ASSERT(!h.has_value());
    // The error has to be recognisable as the context's deadline. A plain read error caused by
    // closing the connection would leave a caller unable to tell a timeout from a broken peer.
    EXPECT_TRUE(Is(h.error(), errs::ContextDeadline())) << h.error().Text();
    // A write normally starts a handshake that has not run yet. After one that timed out it must
    // fail at once, without trying again on the closed connection.
    EXPECT_FALSE((co_await cli->Write(B("x"))).has_value());
    cancel();
    p.b->Close();
  }());
}

// A client that has connected and sent nothing costs the server no record
// buffer (its own or the library's): they are taken with the client's
// first bytes, and the handshake then goes on as ever.
TEST_F(SslTest, SilentClientHoldsNoRecordBuffer) {
  if (!zarvo::testing::AllocWatch::Available()) GTEST_SKIP() << "allocations are counted in sanitizer builds";
  // 16 KiB is the largest plaintext a TLS record may carry, so a buffer meant for a whole record
  // is at least this big.
  constexpr size_t kRecord = 16 * 1024;
  RunOn(rt_.ExecutorAt(0), [&]() -> Task<void> {
    auto p = co_await TcpPair();
    auto scfg = std::make_shared<Config>();
    scfg->Certificates.push_back(MustPair(leaf_));
    // The count is taken after the settings and the certificate have been built and before the
    // server connection exists. Whatever Server and the waiting handshake allocate therefore falls
    // inside the measured span, and the setup does not.
    const size_t before = zarvo::testing::AllocWatch::Taken(kRecord);
    auto srv = *Server(p.b, scfg);
    auto ex = co_await asio::this_coro::executor;
    auto sh = Go(ex, srv->Handshake());
    // One loop thread: the server's handshake runs until it waits.
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(zarvo::testing::AllocWatch::Taken(kRecord), before);
    // The client is made after the check above because its own record buffers would raise the same
    // count. The growth expected at the end covers both sides together.
    auto ccfg = std::make_shared<Config>();
    ccfg->InsecureSkipVerify = true;
    auto cli = *Client(p.a, ccfg);
    EXPECT_TRUE((co_await cli->Handshake()).has_value());
    EXPECT_TRUE((co_await sh.Get()).has_value());
    EXPECT_GT(zarvo::testing::AllocWatch::Taken(kRecord), before);
    cli->Close();
    srv->Close();
  }());
}

// Plaintext decrypted but unread, and records received but not decrypted,
// can be taken out by a later layer.
TEST_F(SslTest, BufferedBytesCanBeTaken) {
  RunOn(rt_.ExecutorAt(0), [&]() -> Task<void> {
    auto p = co_await TcpPair();
    auto scfg = std::make_shared<Config>();
    scfg->Certificates.push_back(MustPair(leaf_));
    auto srv = *Server(p.b, scfg);
    auto ccfg = std::make_shared<Config>();
    ccfg->InsecureSkipVerify = true;
    auto cli = *Client(p.a, ccfg);
    auto sh = Go(co_await asio::this_coro::executor, srv->Handshake());
    EXPECT_TRUE((co_await cli->Handshake()).has_value());
    EXPECT_TRUE((co_await sh.Get()).has_value());
    // Two records in one go, then raw bytes that are not TLS at all.
    EXPECT_TRUE((co_await srv->Write(B("hello"))).has_value());
    EXPECT_TRUE((co_await srv->Write(B("world"))).has_value());
    // Two bytes are deliberately fewer than the first record holds: reading "he" leaves "llo"
    // decrypted inside the connection, which is the state TakeBufferedPlaintext is for.
    std::vector<uint8_t> buf(2);
    size_t got = 0;
    // Session tickets may come first; read until the first plaintext.
    while (got == 0) {
      auto n = co_await cli->Read(buf);
      CO_ASSERT(n.has_value());
      got = *n;
    }
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "he");
    // Taking the plaintext must return the rest of the first record and nothing of "world", which
    // at this point is still sealed or not yet received.
    auto plain = cli->TakeBufferedPlaintext();
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "llo");
    // Whether the second record was pulled in together with the first depends on timing, so both
    // outcomes are accepted. Either way the bytes must come out still encrypted, beginning with a
    // record header.
    if (cli->BufferedRawSize() == 0) {
      // The second record has not arrived yet: wait for it below the TLS layer.
      std::vector<uint8_t> raw(64);
      // This reads from the TCP connection under the TLS client, so the bytes bypass its
      // decryption. That is valid here because the client's raw buffer is empty, and no part of a
      // record can be split between the two.
      auto n = co_await p.a->Read(raw);
      CO_ASSERT(n.has_value());
      EXPECT_EQ(raw[0], 0x17);  // application data record
    } else {
      auto raw = cli->TakeBufferedRaw();
      // Ten bytes is a lower bound: a 5-byte record header plus the five bytes of "world", to
      // which encryption adds more.
      CO_ASSERT(raw.size() >= 10u);
      EXPECT_EQ(raw[0], 0x17);
    }
    cli->Close();
    srv->Close();
  }());
}

// A peer sealing 2 KiB records: one read returns every whole record
// already received (one record per read when asked, as Vision does), and
// the close_notify met behind them ends the next read.
TEST_F(SslTest, ReadJoinsWholeRecordsReceived) {
  // The three cases send identical data. They differ in how the client reads it, so a difference
  // in the sizes collected below comes from the read mode alone.
  struct Case {
    const char* name;
    bool oneRecord;
    bool readyFirst;  // waits without a buffer before each read, as the relay does
  };
  for (const Case& c : {Case{"whole records joined", false, false}, Case{"one record per read", true, false},
                        Case{"ready first", false, true}}) {
    SCOPED_TRACE(c.name);
    const bool oneRecord = c.oneRecord, readyFirst = c.readyFirst;
    RunOn(rt_.ExecutorAt(0), [&]() -> Task<void> {
      auto p = co_await TcpPair();
      auto scfg = std::make_shared<Config>();
      scfg->Certificates.push_back(MustPair(leaf_));
      auto srv = *Server(p.b, scfg);
      auto ccfg = std::make_shared<Config>();
      ccfg->InsecureSkipVerify = true;
      auto cli = *Client(p.a, ccfg);
      cli->SetReadOneRecord(oneRecord);
      auto sh = Go(co_await asio::this_coro::executor, srv->Handshake());
      EXPECT_TRUE((co_await cli->Handshake()).has_value());
      EXPECT_TRUE((co_await sh.Get()).has_value());
      // Loopback hands each record to the client's socket before the write
      // returns; six fit in one receive of the layer.
      const std::string record(2048, 'r');
      // In TLS 1.3 with a 16-byte tag, each record takes 5 + 2048 + 1 + 16 = 2070 bytes on the
      // wire, so six make 12420, below the 16 KiB of one full record's plaintext. More or larger
      // records could need a second receive and break the single joined read expected below.
      for (int i = 0; i < 6; ++i) EXPECT_TRUE((co_await srv->Write(B(record))).has_value());
      // The server closes before the client reads anything, so the close_notify already lies
      // behind the six records. The joined read must still deliver all the data first and leave
      // the end for the next call.
      srv->Close();
      // 32 KiB is more than the 12288 bytes sent, so the size of the buffer is not what splits the
      // reads.
      std::vector<uint8_t> buf(32 * 1024);
      std::vector<size_t> reads;
      size_t total = 0;
      for (;;) {
        // In this mode the end of the stream may show up in the wait or in the read, so both
        // places accept EOF and leave the loop.
        if (readyFirst) {
          auto r = co_await cli->WaitReadReady();
          if (!r) {
            EXPECT_TRUE(Is(r.error(), errs::EOF_())) << r.error().Text();
            break;
          }
        }
        auto n = co_await cli->Read(buf);
        if (!n) {
          EXPECT_TRUE(Is(n.error(), errs::EOF_())) << n.error().Text();
          break;
        }
        // A read can succeed with zero bytes when it has met a record without application data,
        // such as a session ticket. Such reads are left out so that they do not disturb the list
        // of sizes.
        if (*n) reads.push_back(*n);
        total += *n;
      }
      EXPECT_EQ(total, 6u * 2048);
      // The two brackets mean different things: the round ones build six elements of 2048, the
      // braces a single element of 12288.
      EXPECT_EQ(reads, oneRecord ? std::vector<size_t>(6, 2048) : std::vector<size_t>{6 * 2048});
      cli->Close();
    }());
  }
}

// A large write leaves as full records in one write to the connection
// below (a server then sees large segments, not one per record), and
// arrives whole.
TEST_F(SslTest, LargeWriteLeavesInOneWrite) {
  RunOn(rt_.ExecutorAt(0), [&]() -> Task<void> {
    auto p = co_await TcpPair();
    // The counter wraps the client's end alone, and the server reads its own end directly, so
    // Writes counts what the client's TLS layer hands down and nothing else.
    auto counted = std::make_shared<zarvo::testing::FaultConn>(p.a);
    auto scfg = std::make_shared<Config>();
    scfg->Certificates.push_back(MustPair(leaf_));
    auto srv = *Server(p.b, scfg);
    auto ccfg = std::make_shared<Config>();
    ccfg->InsecureSkipVerify = true;
    auto cli = *Client(counted, ccfg);
    auto sh = Go(co_await asio::this_coro::executor, srv->Handshake());
    EXPECT_TRUE((co_await cli->Handshake()).has_value());
    EXPECT_TRUE((co_await sh.Get()).has_value());
    // 64 KiB is exactly four full records of 16 KiB. A layer that passed each record down
    // separately would add four to the write count, not one.
    std::vector<uint8_t> out(64 * 1024);
    // The stored byte is the product modulo 256, so index 37 gives 259 and is stored as 3. As 7 is
    // odd, the pattern repeats after 256 bytes and takes every value once in between, which makes
    // a lost or shifted byte visible.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
    // Read after both handshakes have finished, so that the flights of the handshake are not
    // counted as part of the large write.
    const size_t before = counted->Writes();
    // The server reads nothing until this write has returned, so the whole payload has to fit in
    // the socket buffers between the two ends. A much larger size would need a reader running
    // beside it.
    auto w = co_await cli->Write(out);
    CO_ASSERT(w.has_value());
    EXPECT_EQ(*w, out.size());
    EXPECT_EQ(counted->Writes(), before + 1);
    auto c = co_await cli->CloseWrite();
    EXPECT_TRUE(c.has_value());
    std::vector<uint8_t> got, buf(32 * 1024);
    for (;;) {
      auto n = co_await srv->Read(buf);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), errs::EOF_())) << n.error().Text();
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_TRUE(got == out);
    cli->Close();
    srv->Close();
  }());
}

// Interop: our client against openssl s_server (-rev echoes each line
// reversed) with ALPN, and a client certificate it requires.
TEST_F(SslTest, AgainstOpensslServer) {
  auto client_leaf = ca_.Issue("client", "DNS:client.test");
  uint16_t port = testing::FreeTcpPort();
  // The capital -Verify makes the client certificate mandatory, where the small one would merely
  // ask for it. The -CAfile both checks that certificate and supplies the CA names sent in the
  // request, which the callback below expects to find.
  auto peer = testing::Peer::Start({"openssl", "s_server", "-accept", std::to_string(port), "-cert", leaf_.cert_path,
                                    "-key", leaf_.key_path, "-alpn", "zarvo/1", "-rev", "-Verify", "1", "-CAfile",
                                    ca_.ca().cert_path});
  ASSERT_TRUE(peer);
  // The program needs a moment to start listening, and dialling earlier could be refused. The wait
  // stays outside the coroutine so that a failure ends the test before any connection is made.
  ASSERT_TRUE(testing::WaitForTcpPort(port));
  RunOn(rt_.ExecutorAt(0), [&]() -> Task<void> {
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    EXPECT_TRUE(tcp.has_value());
    if (!tcp) co_return;
    auto cfg = std::make_shared<Config>();
    cfg->ServerName = "example.test";
    cfg->RootCAs = PoolOf(ca_.ca().cert_pem);
    cfg->NextProtos = {"zarvo/1"};
    auto kp = MustPair(client_leaf);
    bool asked = false;
    // The callback refers to kp and asked in this coroutine's frame, so it may run no later than
    // the coroutine does. It returns its own shared copy of the pair.
    cfg->GetClientCertificate = [&](const CertificateRequestInfo& info) -> Result<CertificatePtr> {
      asked = true;
      EXPECT_FALSE(info.AcceptableCAs.empty());
      return std::make_shared<const Certificate>(kp);
    };
    auto c = *Client(*tcp, cfg);
    auto h = co_await c->Handshake();
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
    EXPECT_TRUE(asked);
    EXPECT_EQ(c->State().NegotiatedProtocol, "zarvo/1");
    // The line break is required: the peer reverses whole lines and would hold back "abc" until
    // one arrives. The reply to wait for is "cba".
    EXPECT_TRUE((co_await c->Write(B("abc\n"))).has_value());
    std::string got;
    std::vector<uint8_t> buf(256);
    // The reply may be spread over several reads, and a read may bring nothing but a ticket. On a
    // read error the loop stops and the check after it reports whatever did arrive.
    while (got.find("cba") == std::string::npos) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_NE(got.find("cba"), std::string::npos) << got;
    c->Close();
  }());
}

// A shared client session cache resumes the second connection.
TEST_F(SslTest, ResumesWithSessionCache) {
  uint16_t port = testing::FreeTcpPort();
  auto peer = testing::Peer::Start({"openssl", "s_server", "-accept", std::to_string(port), "-cert", leaf_.cert_path,
                                    "-key", leaf_.key_path, "-rev"});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::WaitForTcpPort(port));
  // The cache lives outside the connections and is put into a fresh Config each time. The session
  // can thus reach the second connection through the cache alone.
  auto cache = NewLRUClientSessionCache(4);
  auto once = [&]() -> Task<Result<bool>> {
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    if (!tcp) co_return Fail(tcp.error());
    auto cfg = std::make_shared<Config>();
    cfg->ServerName = "example.test";
    cfg->RootCAs = PoolOf(ca_.ca().cert_pem);
    cfg->ClientSessionCache = cache;
    auto c = *Client(*tcp, cfg);
    auto w = co_await c->Write(B("abc\n"));  // the reply comes after the tickets
    if (!w) co_return Fail(w.error());
    std::vector<uint8_t> buf(64);
    // In TLS 1.3 the tickets are sent after the handshake, so a client that closed without reading
    // would store none. Without this read the second connection would have nothing to resume from.
    auto n = co_await c->Read(buf);
    if (!n) co_return Fail(n.error());
    bool resumed = c->State().DidResume;
    c->Close();
    co_return resumed;
  };
  auto first = RunOn(rt_.ExecutorAt(0), once());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_FALSE(*first);
  auto second = RunOn(rt_.ExecutorAt(0), once());
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_TRUE(*second);
}

// Tickets issued by one server connection resume on another one made with
// the same settings record, or another record holding the same ticket key;
// never across keys, with tickets off, or where the client certificate
// policy differs.
TEST_F(SslTest, ServerResumesAcrossConnections) {
  // One client config serves both connections of a case, while each case gets a new cache. A
  // ticket from an earlier case therefore cannot make a later one resume.
  auto ccfg_for = [&](std::shared_ptr<SessionCache> cache) {
    auto c = std::make_shared<Config>();
    c->ServerName = "example.test";
    c->RootCAs = PoolOf(ca_.ca().cert_pem);
    c->ClientSessionCache = std::move(cache);
    return c;
  };
  // One connection; whether the client and the server saw a resumption.
  auto connect = [](ConfigPtr ccfg, ConfigPtr scfg) -> Task<Result<std::pair<bool, bool>>> {
    auto p = co_await TcpPair();
    auto cli = *Client(p.a, ccfg);
    auto srv = *Server(p.b, scfg);
    auto served = Go(co_await asio::this_coro::executor, [](TlsConnPtr s) -> Task<Result<bool>> {
      auto h = co_await s->Handshake();
      if (!h) co_return Fail(h.error());
      auto w = co_await s->Write(B("x"));  // behind the tickets
      if (!w) co_return Fail(w.error());
      co_return s->State().DidResume;
    }(srv));
    auto h = co_await cli->Handshake();
    if (!h) co_return Fail(h.error());
    std::vector<uint8_t> buf(8);
    // Reading the server's byte makes the client work through the tickets sent before it. This
    // matters for the first connection of a case, which has to fill the cache.
    auto n = co_await cli->Read(buf);
    if (!n) co_return Fail(n.error());
    auto sr = co_await served.Get();
    if (!sr) co_return Fail(sr.error());
    std::pair<bool, bool> out{cli->State().DidResume, *sr};
    cli->Close();
    srv->Close();
    co_return out;
  };
  // A key byte other than 0 is repeated over the whole ticket key, so two records built with 7 can
  // open each other's tickets. With 0 the field is left alone.
  auto server_cfg = [&](uint16_t max_version, uint8_t key) {
    auto c = std::make_shared<Config>();
    c->Certificates.push_back(MustPair(leaf_));
    c->MaxVersion = max_version;
    if (key) c->SessionTicketKey.fill(key);
    return c;
  };
  // The function second receives the settings used by the first server. Returning them unchanged
  // stands for the same record, a Clone for another record with equal fields, and an edited Clone
  // for the one difference under test.
  struct Case {
    std::string name;
    uint16_t version;
    uint8_t key;  // 0: none set
    // The second server's settings, given the first's.
    std::function<ConfigPtr(const ConfigPtr&)> second;
    bool resumed;
    bool tickets_off = false;  // for the first server already
  };
  std::vector<Case> cases = {
      {"same record TLS 1.3", VersionTLS13, 0, [](const ConfigPtr& c) { return c; }, true},
      {"same record TLS 1.2", VersionTLS12, 0, [](const ConfigPtr& c) { return c; }, true},
      {"other record without key", VersionTLS13, 0, [](const ConfigPtr& c) { return c->Clone(); }, false},
      {"other record same key TLS 1.3", VersionTLS13, 7, [](const ConfigPtr& c) { return c->Clone(); }, true},
      {"other record same key TLS 1.2", VersionTLS12, 7, [](const ConfigPtr& c) { return c->Clone(); }, true},
      {"other key", VersionTLS13, 7,
       [](const ConfigPtr& c) {
         auto n = c->Clone();
         // Byte 31 changes from 7 to 6. A single differing bit must be enough for the old ticket
         // to be refused, and the connection then falls back to a full handshake.
         n->SessionTicketKey[31] ^= 1;
         return n;
       },
       false},
      {"same record tickets off TLS 1.2", VersionTLS12, 0, [](const ConfigPtr& c) { return c; }, false, true},
      {"same record tickets off TLS 1.3", VersionTLS13, 0, [](const ConfigPtr& c) { return c; }, false, true},
      {"tickets disabled TLS 1.2", VersionTLS12, 7,
       [](const ConfigPtr& c) {
         auto n = c->Clone();
         // The client still offers a valid ticket from the first server under the same key, so
         // this shows that the switch also stops tickets from being accepted, not just from being
         // issued.
         n->SessionTicketsDisabled = true;
         return n;
       },
       false},
      {"client certificates now verified", VersionTLS13, 7,
       [&](const ConfigPtr& c) {
         auto n = c->Clone();
         // The key is unchanged, so the policy is the sole reason to refuse the ticket. Resuming
         // would skip the certificate request of a full handshake. The client has no certificate
         // to give, and with the "if given" policy that full handshake still succeeds.
         n->ClientAuth = ClientAuthType::VerifyClientCertIfGiven;
         n->ClientCAs = PoolOf(ca_.ca().cert_pem);
         return n;
       },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ccfg = ccfg_for(NewLRUClientSessionCache(4));
    auto first_cfg = server_cfg(c.version, c.key);
    first_cfg->SessionTicketsDisabled = c.tickets_off;
    auto first = RunOn(rt_.ExecutorAt(0), connect(ccfg, first_cfg));
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    // With an empty cache the first connection must be a full handshake on both sides; otherwise
    // the result of the second would say nothing.
    EXPECT_EQ(*first, std::make_pair(false, false));
    // The second settings are derived after the first connection has used first_cfg. The clone in
    // "other record without key" must not resume, so a Clone taken after use does not bring along
    // the original's ability to open its tickets.
    auto second = RunOn(rt_.ExecutorAt(0), connect(ccfg, c.second(first_cfg)));
    ASSERT_TRUE(second.has_value()) << second.error().Text();
    EXPECT_EQ(*second, std::make_pair(c.resumed, c.resumed));
  }
}

// Connections made from one settings record run on one OpenSSL context per
// side; another record gets its own, and a record changed after use gets a
// fresh one whose settings take effect.
TEST_F(SslTest, ContextSharedPerRecord) {
  struct Ends {
    TlsConnPtr cli, srv;
  };
  // Both ends are returned open. The handshakes are awaited before either result is looked at, so
  // the server's task has finished even when the client's side failed.
  auto connect = [](ConfigPtr ccfg, ConfigPtr scfg) -> Task<Result<Ends>> {
    auto p = co_await TcpPair();
    auto cli = *Client(p.a, ccfg);
    auto srv = *Server(p.b, scfg);
    auto served = Go(co_await asio::this_coro::executor, [](TlsConnPtr s) -> Task<Result<void>> {
      co_return co_await s->Handshake();
    }(srv));
    auto h = co_await cli->Handshake();
    auto sh = co_await served.Get();
    if (!h) co_return Fail(h.error());
    if (!sh) co_return Fail(sh.error());
    co_return Ends{cli, srv};
  };
  auto scfg = std::make_shared<Config>();
  scfg->Certificates.push_back(MustPair(leaf_));
  auto ccfg = std::make_shared<Config>();
  ccfg->ServerName = "example.test";
  ccfg->RootCAs = PoolOf(ca_.ca().cert_pem);

  RunOn(rt_.ExecutorAt(0), [&]() -> Task<void> {
    using detail::ContextOf;
    // All connections stay open, so no context address can be reused.
    std::vector<Ends> open;
    // The returned pointer points into open, and nullptr stands for a failed connection, which the
    // callers check with CO_ASSERT before using it.
    auto one = [&](ConfigPtr c, ConfigPtr s) -> Task<Ends*> {
      auto e = co_await connect(std::move(c), std::move(s));
      EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Text());
      if (!e) co_return nullptr;
      open.push_back(*e);
      co_return &open.back();
    };
    // Room for eight is reserved because push_back would otherwise move the elements and leave a,
    // b and the later pointers dangling. Five connections are made; a test extended beyond eight
    // needs a larger number here.
    open.reserve(8);
    Ends* a = co_await one(ccfg, scfg);
    Ends* b = co_await one(ccfg, scfg);
    auto ccfg2 = ccfg->Clone();
    auto scfg2 = scfg->Clone();
    Ends* other = co_await one(ccfg2, scfg2);
    CO_ASSERT(a && b && other);
    EXPECT_EQ(ContextOf(*a->srv), ContextOf(*b->srv));
    EXPECT_EQ(ContextOf(*a->cli), ContextOf(*b->cli));
    EXPECT_NE(ContextOf(*a->srv), ContextOf(*other->srv));
    EXPECT_NE(ContextOf(*a->cli), ContextOf(*other->cli));
    EXPECT_NE(ContextOf(*a->cli), ContextOf(*a->srv));
    EXPECT_EQ(a->srv->State().Version, VersionTLS13);

    // The record is changed in place after connections were made from it. The next server
    // connection must notice this and build a new context, as a cached one would still negotiate
    // TLS 1.3.
    scfg->MaxVersion = VersionTLS12;
    Ends* changed = co_await one(ccfg, scfg);
    Ends* again = co_await one(ccfg, scfg);
    CO_ASSERT(changed && again);
    EXPECT_EQ(changed->srv->State().Version, VersionTLS12);
    EXPECT_NE(ContextOf(*changed->srv), ContextOf(*a->srv));
    // The context is rebuilt once per change, not per connection: the second connection after the
    // change shares the new one. The client's record was not touched, so its context stays the
    // first one even now.
    EXPECT_EQ(ContextOf(*changed->srv), ContextOf(*again->srv));
    EXPECT_EQ(ContextOf(*changed->cli), ContextOf(*a->cli));
    for (auto& e : open) {
      e.cli->Close();
      e.srv->Close();
    }
  }());
}

// The exporter of a state taken before the handshake refuses with its own
// text instead of blaming the negotiated version.
TEST_F(SslTest, ExporterBeforeHandshake) {
  RunOn(rt_.ExecutorAt(0), [&]() -> Task<void> {
    auto p = co_await TcpPair();
    auto cfg = std::make_shared<Config>();
    cfg->InsecureSkipVerify = true;
    auto cli = *Client(p.a, cfg);
    auto st = cli->State();
    EXPECT_FALSE(st.HandshakeComplete);
    // The state must carry a callable exporter even this early, since calling an empty function
    // object would throw instead of returning the error checked below.
    CO_ASSERT(static_cast<bool>(st.ExportKeyingMaterial));
    auto e = st.ExportKeyingMaterial("EXPERIMENTAL test", std::nullopt, 16);
    CO_ASSERT(!e.has_value());
    EXPECT_EQ(e.error().Text(), "tls: ExportKeyingMaterial called before the handshake completed");
    cli->Close();
    p.b->Close();
  }());
}

// The verifier on DER chains: names, validity at a given time, unknown
// issuers and intermediates.
TEST_F(SslTest, VerifyTable) {
  // This leaf is valid in January 2020 only and the next one in January 2099 only, so both are
  // outside their period today. The rows either judge them now or pass a time of their own.
  auto expired = ca_.Issue("old", "DNS:example.test", "20200101000000Z", "20200201000000Z");
  auto future = ca_.Issue("new", "DNS:example.test", "20990101000000Z", "20990201000000Z");
  // The second CA has its own key, and its leaf carries the same DNS name as the good one. The
  // name matches, so the missing issuer is the one thing left to fail on.
  TestCA other("Other CA");
  auto stranger = other.Issue("stranger", "DNS:example.test");
  auto roots = PoolOf(ca_.ca().cert_pem);
  auto der = [](const std::string& pem) { return ParseCertificatesPEM(pem).at(0)->Raw(); };
  auto now = std::chrono::system_clock::now();
  using Kind = CertificateError::Kind;
  // Without a value in at, the chain is judged at the current time. The row for a clock past the
  // end uses 24 * 60 hours, that is 60 days, so it holds as long as certificates issued without
  // dates expire sooner than that.
  struct Case {
    std::string name;
    Bytes leaf;
    std::string dns;
    std::optional<SystemTime> at;
    std::string want;           // empty = accepted; else a prefix of the error
    Kind kind = Kind::Invalid;  // what the error carries by type
  } cases[] = {
      {"valid", der(leaf_.cert_pem), "example.test", std::nullopt, ""},
      {"wildcard", der(leaf_.cert_pem), "x.wild.test", std::nullopt, ""},
      {"wildcard is one label", der(leaf_.cert_pem), "a.b.wild.test", std::nullopt,
       "x509: certificate is valid for", Kind::Hostname},
      {"ip", der(leaf_.cert_pem), "127.0.0.1", std::nullopt, ""},
      {"wrong ip", der(leaf_.cert_pem), "127.0.0.2", std::nullopt, "x509: certificate is valid for",
       Kind::Hostname},
      {"no name check", der(leaf_.cert_pem), "", std::nullopt, ""},
      {"expired", der(expired.cert_pem), "example.test", std::nullopt,
       "x509: certificate has expired or is not yet valid: current time"},
      // Inside the leaf's period, but the CA was made today: the whole chain
      // is judged at the given time.
      {"chain checked at its time", der(expired.cert_pem), "example.test",
       std::chrono::sys_days(std::chrono::year(2020) / 1 / 15),
       "x509: certificate has expired or is not yet valid: current time 2020-01-15T00:00:00Z is before"},
      {"not yet valid", der(future.cert_pem), "example.test", std::nullopt,
       "x509: certificate has expired or is not yet valid"},
      {"clock moved past the end", der(leaf_.cert_pem), "example.test", now + std::chrono::hours(24 * 60),
       "x509: certificate has expired"},
      {"unknown authority", der(stranger.cert_pem), "example.test", std::nullopt,
       "x509: certificate signed by unknown authority", Kind::UnknownAuthority},
  };
  for (auto& c : cases) {
    std::vector<Bytes> chain{c.leaf};
    auto r = VerifyDER(chain, roots.get(), c.dns, c.at);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().Text());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // rfind with position 0 can match at the very start only, so this is a prefix test. The
      // texts are cut short in the table because their tails contain names or the current time.
      EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Text();
      const CertificateError* found = As<CertificateError>(r.error());
      // This one is fatal because the next line dereferences the pointer. The kind is checked
      // beside the text, since callers can tell failures apart by type without parsing messages.
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->kind, c.kind) << c.name;
    }
  }
  // No roots at all: nothing is trusted.
  std::vector<Bytes> chain{der(leaf_.cert_pem)};
  EXPECT_FALSE(VerifyDER(chain, nullptr, "example.test", std::nullopt).has_value());
}

// Each input is spoiled on its own while the other is good, so the messages must name the right
// side. Two valid halves that do not belong together give a third error.
TEST_F(SslTest, KeyPairErrors) {
  auto other = ca_.Issue("other", "DNS:o.test");
  EXPECT_EQ(X509KeyPair("", leaf_.key_pem).error().Text(), "tls: failed to find any PEM data in certificate input");
  EXPECT_EQ(X509KeyPair(leaf_.cert_pem, "").error().Text(), "tls: failed to find any PEM data in key input");
  EXPECT_EQ(X509KeyPair(leaf_.cert_pem, other.key_pem).error().Text(), "tls: private key does not match public key");
  // Further certificates may follow the leaf in the same text. The key has to match the first one,
  // so the CA's certificate behind it is no mismatch.
  EXPECT_TRUE(X509KeyPair(leaf_.cert_pem + ca_.ca().cert_pem, leaf_.key_pem).has_value());
}

}  // namespace
}  // namespace zarvo::ssl

namespace zarvo::ssl {
namespace {

// Flips the last byte of the ECH payload in the first ClientHello written
// (the AEAD tag: the offer no longer opens).
class SpoilEchPayload final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  // Passes everything through except the first write of at least 5 bytes, the length of a record
  // header. That write must hold the whole ClientHello in a single record, because parsing starts
  // right behind the header. The changed bytes are kept in a member, since the task returned here
  // may run after this function has ended.
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (done_ || buf.size() < 5) return conn_->Write(buf);
    done_ = true;
    copy_.assign(buf.begin(), buf.end());
    auto ch = tlsengine::hello::ParseClientHello(net::ConstBytes(copy_).subspan(5));
    if (const auto* e = ch ? ch->Find(tlsengine::hello::kExtEncryptedClientHello) : nullptr) {
      // The parsed extension need not point into copy_, so its place is found by searching for its
      // bytes. The payload is the last field of the offer, so the extension's last byte is also
      // the payload's last byte.
      auto at = std::search(copy_.begin(), copy_.end(), e->data.begin(), e->data.end());
      if (at != copy_.end()) at[static_cast<std::ptrdiff_t>(e->data.size()) - 1] ^= 1;
    }
    return conn_->Write(copy_);
  }

 private:
  bool done_ = false;
  std::vector<uint8_t> copy_;
};

// Encrypted ClientHello in front of the standard server. No packaged TLS
// peer speaks ECH, so the client is the engine's own. A hello without an
// offer stays OpenSSL's (TLS 1.2 works as before).
TEST_F(SslTest, EncryptedClientHello) {
  // The leaf covers the secret and the public name, so the client can verify it whether the server
  // answers the inner or the outer hello. The name asked for is then what tells the two apart.
  auto leaf = ca_.Issue("ech", "DNS:secret.test,DNS:public.test");
  auto keysOf = [](const ech::GeneratedECHKey& g, bool retry) {
    auto keys = ech::ReadECHKeys(g.KeysPEM);
    EXPECT_TRUE(keys);
    for (auto& k : *keys) k.SendAsRetry = retry;
    return *keys;
  };
  auto key = ech::GenerateECHKey(5, "public.test");
  // It has the same id 5 and public name as the first key but different key material. The server
  // finds a key for the offered id and fails at opening the payload, a different path from the
  // unknown id below.
  auto other = ech::GenerateECHKey(5, "public.test");
  auto renumbered = key.ConfigList;
  // The id sits at offset 6: two bytes of list length, two of version and two of length come
  // first. Changing it from 5 to 6 leaves the server without a key for that id.
  renumbered[2 + 4] = 6;  // list length, version, length, then the id
  enum class Wire { Plain, Pieces, Spoiled, Tls12 };
  // For rejected offers retry is the exact list the client must receive: an empty list means the
  // server sent no configs, while nullopt marks rows in which it is not looked at. The field
  // certFor shows which hello the server acted on, inner or outer.
  struct Case {
    std::string name;
    std::vector<uint8_t> list;  // offered
    std::vector<EncryptedClientHelloKey> keys;
    std::vector<uint16_t> curves;  // the server's; P-256 alone makes a retry
    Wire wire;
    bool accepted;
    std::optional<std::vector<uint8_t>> retry;  // a rejection's retry configs
    std::string certFor;                        // the name the server's certificate was asked for
  };
  const std::vector<Case> cases = {
      {"accepted", key.ConfigList, keysOf(key, true), {}, Wire::Plain, true, {}, "secret.test"},
      {"accepted, hello in pieces", key.ConfigList, keysOf(key, true), {}, Wire::Pieces, true, {}, "secret.test"},
      {"accepted after a retry", key.ConfigList, keysOf(key, true), {23}, Wire::Plain, true, {}, "secret.test"},
      {"other key: retry configs", key.ConfigList, keysOf(other, true), {}, Wire::Plain, false, other.ConfigList,
       "public.test"},
      {"other key after a retry", key.ConfigList, keysOf(other, true), {23}, Wire::Plain, false, other.ConfigList,
       "public.test"},
      {"unknown config id, no retry keys", renumbered, keysOf(key, false), {}, Wire::Plain, false,
       std::vector<uint8_t>{}, "public.test"},
      {"garbage payload", key.ConfigList, keysOf(key, true), {}, Wire::Spoiled, false, {}, "public.test"},
      {"TLS 1.2 client, no offer", {}, keysOf(key, true), {}, Wire::Tls12, false, {}, "secret.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scfg = std::make_shared<Config>();
    auto pair = std::make_shared<const Certificate>(MustPair(leaf));
    auto asked = std::make_shared<std::vector<std::string>>();
    scfg->GetCertificate = [pair, asked](const ClientHelloInfo& info) -> Result<CertificatePtr> {
      asked->push_back(info.ServerName);
      return pair;
    };
    scfg->EncryptedClientHelloKeys = c.keys;
    scfg->CurvePreferences = c.curves;
    scfg->NextProtos = {"h2"};
    RunOn(rt_.ExecutorAt(0), [&]() -> Task<void> {
      auto p = co_await TcpPair();
      auto srv = *Server(p.b, scfg);
      auto served = Go(
          co_await asio::this_coro::executor, [](TlsConnPtr s) -> Task<Result<std::string>> {
            auto got = co_await ReadAll(s);
            s->Close();
            co_return got;
          }(srv));
      net::ConnPtr below = p.a;
      if (c.wire == Wire::Pieces) {
        auto f = std::make_shared<testing::FaultConn>(p.a);
        // A limit of 7 leaves just two bytes after the record header in the first piece, so the
        // server has to collect the hello before it can look for an offer in it.
        f->LimitWrites(7);
        below = f;
      }
      if (c.wire == Wire::Spoiled) below = std::make_shared<SpoilEchPayload>(p.a);
      // This client is the standard one and sends no offer although the server holds ECH keys. The
      // name it asks for travels in the open, so the certificate is requested for secret.test
      // without any decryption.
      if (c.wire == Wire::Tls12) {
        auto ccfg = std::make_shared<Config>();
        ccfg->ServerName = "secret.test";
        ccfg->RootCAs = PoolOf(ca_.ca().cert_pem);
        ccfg->MaxVersion = VersionTLS12;
        auto cli = *Client(below, ccfg);
        CO_ASSERT((co_await cli->Write(B("hi"))).has_value());
        EXPECT_TRUE((co_await cli->CloseWrite()).has_value());
        EXPECT_EQ((co_await served.Get()).value_or("?"), "hi");
        EXPECT_EQ(srv->State().Version, VersionTLS12);
        EXPECT_EQ(*asked, std::vector<std::string>{c.certFor});
        co_return;
      }
      tlsengine::Config ccfg;
      ccfg.server_name = "secret.test";
      ccfg.hello_id = {"Chrome", "120"};
      ccfg.ech_config_list = c.list;
      ccfg.alpn = std::vector<std::string>{"h2"};
      auto roots = PoolOf(ca_.ca().cert_pem);
      // The name to check is the one the engine passes in, not server_name: after a rejection the
      // server has to prove the public name. The chains are returned empty because no check here
      // reads them.
      ccfg.verify_peer = [roots](const std::vector<tlsengine::Der>& chain,
                                 const std::string& name) -> Result<tlsengine::VerifiedChains> {
        auto v = VerifyDER(chain, roots.get(), name, std::nullopt);
        if (!v) return Fail(v.error());
        return tlsengine::VerifiedChains{};
      };
      auto cli = tlsengine::TlsConn::Client(below, ccfg);
      auto h = co_await cli->Handshake();
      // The comparison also fixes the number of calls: the server asks for a certificate once per
      // connection, even when a retry made the client send a second hello.
      EXPECT_EQ(*asked, std::vector<std::string>{c.certFor});
      // The client offers no P-256 key share at first, so a server restricted to that group must
      // ask for a second hello. The rows with a curve list are thus exactly those that expect a
      // retry.
      EXPECT_EQ(cli->GetConnectionState().hello_retry, !c.curves.empty());
      if (!c.accepted) {
        CO_ASSERT(!h.has_value());
        if (c.wire == Wire::Spoiled) {
          // The server answered the outer hello (the certificate asked for
          // shows it) instead of failing; the client's transcript holds the
          // hello it made, so the keys differ from there on.
          EXPECT_EQ(h.error().Text(), "local error: tls: bad record MAC");
          co_return;
        }
        EXPECT_EQ(h.error().Text(), "tls: server rejected ECH");
        const auto* rej = As<tlsengine::ech::RejectionError>(h.error());
        CO_ASSERT(rej != nullptr);
        // The configs must come back byte for byte, since a client would use them to build its
        // next offer.
        EXPECT_EQ(rej->retry_config_list, *c.retry);
        // The server completes its side with the public name and learns of the refusal from the
        // client's alert, so its read ends with a remote error and not with a clean end of stream.
        auto got = co_await served.Get();
        CO_ASSERT(!got.has_value());
        EXPECT_EQ(got.error().Text(), "remote error: tls: encrypted client hello required");
        co_return;
      }
      CO_ASSERT(h.has_value());
      EXPECT_TRUE(cli->GetConnectionState().ech_accepted);
      CO_ASSERT((co_await cli->Write(B("secret"))).has_value());
      EXPECT_TRUE((co_await cli->CloseWrite()).has_value());
      EXPECT_EQ((co_await served.Get()).value_or("?"), "secret");
      // The server's state is the inner hello's; the exporter agrees.
      auto st = srv->State();
      EXPECT_TRUE(st.ECHAccepted);
      EXPECT_EQ(st.ServerName, "secret.test");
      EXPECT_EQ(st.NegotiatedProtocol, "h2");
      EXPECT_EQ(st.Version, VersionTLS13);
      // One side passes no context and the other an empty one. In TLS 1.3 both stand for a
      // zero-length context, so the exported keys must be equal.
      auto ours = st.ExportKeyingMaterial("label", std::nullopt, 16);
      auto theirs = cli->ExportKeyingMaterial("label", {}, 16);
      CO_ASSERT(ours && theirs);
      EXPECT_EQ(*ours, *theirs);
    }());
  }
}

TEST(PemTest, Decoding) {
  // An empty list of blocks means that the text must yield nothing at all. "Loose final bits" is
  // accepted: in "aGl=" the last character leaves the bits 01 over after "hi", and they are
  // dropped. "Bad base64" lacks its padding and is refused. The empty block has its END line
  // directly after BEGIN, where no line break is left in front of it to search for.
  struct Case {
    std::string name, text;
    std::vector<std::pair<std::string, std::string>> blocks;  // type, payload
  } cases[] = {
      {"plain", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", {{"X", "hello"}}},
      {"junk around", "junk\n-----BEGIN X-----\naGVs\nbG8=\n-----END X-----\nmore", {{"X", "hello"}}},
      {"empty block", "-----BEGIN ECH KEYS-----\n-----END ECH KEYS-----\n", {{"ECH KEYS", ""}}},
      {"headers", "-----BEGIN X-----\nProc-Type: 4\n\naGk=\n-----END X-----\n", {{"X", "hi"}}},
      {"crlf and blanks", "-----BEGIN X-----\r\naG k=\t\r\n-----END X-----  \r\n", {{"X", "hi"}}},
      {"end type differs", "-----BEGIN X-----\naGk=\n-----END Y-----\n", {}},
      {"bad base64", "-----BEGIN X-----\naGk\n-----END X-----\n", {}},
      {"loose final bits", "-----BEGIN X-----\naGl=\n-----END X-----\n", {{"X", "hi"}}},
      {"padding inside", "-----BEGIN X-----\naGk=aGk=\n-----END X-----\n", {}},
      {"no end", "-----BEGIN X-----\naGk=\n", {}},
      {"text after end marker", "-----BEGIN X-----\naGk=\n-----END X----- tail\n", {}},
      {"two", "-----BEGIN A-----\naGk=\n-----END A-----\n-----BEGIN B-----\n-----END B-----", {{"A", "hi"}, {"B", ""}}},
  };
  for (auto& c : cases) {
    // A malformed block does not end the decoding: the search goes on behind its BEGIN line, and
    // the rows with a wrong END type, text after the marker or bad base64 come out empty because
    // no other BEGIN follows.
    auto got = DecodePEMBlocks(c.text);
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(got.size(), c.blocks.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, c.blocks[i].first) << c.name;
      EXPECT_EQ(std::string(got[i].bytes.begin(), got[i].bytes.end()), c.blocks[i].second) << c.name;
    }
  }
  // The end offset lies just past the END line and its line break.
  std::string one = "-----BEGIN X-----\naGk=\n-----END X-----\n";
  // The block is 18 + 5 + 16 = 39 bytes long. With the four bytes of "rest" the text has 43, and
  // the offset is 43 minus the 4 left over.
  EXPECT_EQ(DecodePEMBlocks(one + "rest").at(0).end_offset, one.size());
  // Our encoder's output reads back.
  std::vector<uint8_t> data(100, 7);
  // 100 bytes need 136 base64 characters, and as 100 leaves a remainder of 1 when divided by 3,
  // the text ends in two padding signs. Both must survive the round trip.
  auto back = DecodePEMBlocks(EncodePEM("DATA", data));
  EXPECT_EQ(back.at(0).bytes, data);
}

}  // namespace
}  // namespace zarvo::ssl
