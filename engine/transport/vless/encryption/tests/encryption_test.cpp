// The encryption layer: configuration texts and their refusals, padding
// settings and draws, record headers, and handshakes between our client
// and server over loopback TCP in every mode, 1-RTT and 0-RTT, with one
// and two relays, a ChaCha20 client against a server that tries AES first,
// replays, tickets swept by the server and records across the rekey.
#include "engine/transport/vless/encryption/encryption.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/common/net/wrappers.h"
#include "engine/common/text/encoding.h"
#include "engine/transport/vmess/tests/ws_support.h"
#include "lib/crypto/x25519.h"
#include "tests/support/coro.h"

namespace zarvo::encryption {
namespace {

using Vec = std::vector<uint8_t>;

std::string B64(ConstBytes b) { return text::RawURLEncoding.EncodeToString(b); }

// A relay key pair: the server's text part and the client's.
struct RelayKey {
  std::string server, client;
};

RelayKey X25519Relay(uint8_t fill) {
  std::array<uint8_t, 32> priv{};
  priv.fill(fill);
  return {B64(priv), B64(crypto::X25519PublicKey(priv))};
}

RelayKey MlKemRelay(uint8_t fill) {
  Vec seed(64, fill);
  auto dk = crypto::MlKem768DecapsulationKey::FromSeed(seed);
  return {B64(seed), B64(dk->EncapsulationKey().Bytes())};
}

TEST(EncryptionConfig, Texts) {
  const RelayKey x = X25519Relay(7);
  const struct {
    std::string text, want;
  } client[] = {
      {"", "none"},
      {"none", "none"},
      {"mlkem768x25519plus.native.0rtt", "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {"mlkem768x25519plus.native.2rtt." + x.client,
       "invaild vless encryption value: mlkem768x25519plus.native.2rtt." + x.client},
      {"mlkem768x25519plus.native.1rtt.100-35-35", "failed to use encryption: empty nfsPKeysBytes"},
      {"mlkem768x25519plus.xorpub.0rtt.100-35-35." + x.client, "ok"},
      // 19 characters: padding, though it would decode.
      {"mlkem768x25519plus.random.1rtt.AAAAAAAAAAAAAAAAAAA." + x.client,
       "failed to use encryption: invalid padding lenth/gap parameter: AAAAAAAAAAAAAAAAAAA"},
      {"mlkem768x25519plus.native.1rtt.AAAAAAAAAAAAAAAAAAAAAAAA",
       "invaild vless encryption value: "
       "mlkem768x25519plus.native.1rtt."
       "AAAAAAAAAAAAAAAAAAAAAAAA"},
  };
  for (const auto& c : client) {
    auto r = NewClient(c.text);
    EXPECT_EQ(!r ? r.error().Text() : *r ? "ok" : "none", c.want) << c.text;
  }
  const struct {
    std::string text, want;
    int64_t from = 0, to = 0;
  } server[] = {
      {"mlkem768x25519plus.native.600s." + x.server, "ok", 600, 0},
      {"mlkem768x25519plus.native.10-20." + x.server, "ok", 10, 20},
      {"mlkem768x25519plus.native.0s." + x.server, "ok", 0, 0},
      // The keys never show in the refusal.
      {"mlkem768x25519plus.native.1rtt." + x.server,
       "invaild vless decryption value: mlkem768x25519plus.native.1rtt.***"},
      {"mlkem768x25519plus.fast.600s.100-35-35." + x.server,
       "invaild vless decryption value: mlkem768x25519plus.fast.600s.100-35-35.***"},
      {"mlkem768x25519plus.native.600s.99-35-35." + x.server,
       "failed to use decryption: first padding length must not be smaller than 35"},
  };
  for (const auto& c : server) {
    auto r = NewServer(c.text);
    EXPECT_EQ(!r ? r.error().Text() : *r ? "ok" : "none", c.want) << c.text;
    if (r && *r) {
      EXPECT_EQ((*r)->SecondsFrom(), c.from);
      EXPECT_EQ((*r)->SecondsTo(), c.to);
    }
  }
}

TEST(EncryptionPadding, ParseLimitsAndDraws) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"100-111-1111.75-0-111.50-0-3333", "ok"},
      {"99-35-35", "first padding length must not be smaller than 35"},
      {"100-35-35.0-0-0.100-65518-65518", "ok"},
      {"100-35-35.0-0-0.100-65519-65519", "total padding length must not be larger than 65553"},
      {"100-40", "invalid padding lenth/gap parameter: 100-40"},
      {"100-40-50-x", "ok"},
      {"100-40-z", "strconv.ParseInt: parsing \"z\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::vector<PaddingEntry> lens, gaps;
    auto r = ParsePadding(c.text, lens, gaps);
    EXPECT_EQ(r ? std::string("ok") : r.error().Text(), c.want) << c.text;
  }
  EXPECT_EQ(randBetween(5, 5), 5);
  for (int i = 0; i < 200; ++i) {
    const int64_t v = randBetween(10, 0);
    EXPECT_TRUE(v >= 0 && v <= 9) << v;
  }
  for (int i = 0; i < 50; ++i) {
    Padding p = CreatPadding({}, {});
    ASSERT_EQ(p.lens.size(), 2u);
    EXPECT_GE(p.lens[0], 111u);
    EXPECT_LT(p.lens[0], 1111u);
    EXPECT_EQ(p.gaps.size(), 1u);
  }
}

TEST(EncryptionRecords, HeadersAndNonces) {
  const struct {
    Vec h;
    bool ok;
    std::string err;
  } cases[] = {
      {{0x17, 3, 3, 0, 0x11}, true, ""},
      {{0x17, 3, 3, 0, 0x10}, false, "invalid header: [23 3 3 0 16]"},
      {{0x17, 3, 3, 0x42, 0x69}, false, "invalid header: [23 3 3 66 105]"},
      {{0x16, 3, 3, 0, 0x20}, false, "invalid header: [22 3 3 0 32]"},
  };
  for (const auto& c : cases) {
    auto l = DecodeHeader(c.h);
    EXPECT_EQ(l.has_value(), c.ok);
    if (!l) {
      EXPECT_EQ(l.error().Text(), c.err);
      EXPECT_TRUE(Is(l.error(), ErrInvalidHeader()));
    }
  }
  auto a = AEAD::New(Vec{1}, Vec(96, 2), true);
  ASSERT_TRUE(a);
  Vec out(16);
  (*a)->Seal(out, {});
  EXPECT_EQ((*a)->Nonce()[11], 1);
  std::array<uint8_t, 12> almost = kMaxNonce;
  almost[11] = 0xfe;
  (*a)->SetNonceForTesting(almost);
  (*a)->Seal(out, {});
  EXPECT_TRUE((*a)->AtMaxNonce());
  (*a)->Seal(out, {});
  EXPECT_EQ((*a)->Nonce(), (std::array<uint8_t, 12>{}));
}

struct Pair {
  Result<std::shared_ptr<CommonConn>> client = Fail(Error("not run"));
  Result<std::shared_ptr<CommonConn>> server = Fail(Error("not run"));
  std::string serverGot, clientGot;
};

Task<Result<std::shared_ptr<CommonConn>>> ServerSide(std::shared_ptr<ServerInstance> s, net::ConnPtr c) {
  auto hs = s->Handshake(async::Context::Background(), c);
  auto r = co_await std::move(hs);
  co_return r;
}

Task<std::string> Echo(Result<std::shared_ptr<CommonConn>> server) {
  if (!server) co_return "server: " + server.error().Text();
  std::array<uint8_t, 64> buf{};
  auto n = co_await (*server)->Read(buf);
  if (!n) co_return "server read: " + n.error().Text();
  std::string got(buf.begin(), buf.begin() + static_cast<long>(*n));
  const std::string reply = "pong:" + got;
  auto w =
      co_await (*server)->Write(ConstBytes(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  if (!w) co_return "server write: " + w.error().Text();
  co_return got;
}

// The server's end of a connection, keeping every byte read through it.
class Tap final : public net::Conn {
 public:
  explicit Tap(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(Bytes b) override {
    auto n = co_await c_->Read(b);
    if (n) seen.insert(seen.end(), b.begin(), b.begin() + static_cast<long>(*n));
    co_return n;
  }
  Task<Result<size_t>> Write(ConstBytes b) override { return c_->Write(b); }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }

  Vec seen;

 private:
  net::ConnPtr c_;
};

// Serves recorded bytes to its reader (then the end of the stream) and
// counts what is written to it.
class Replay final : public net::Conn {
 public:
  Replay(net::Executor ex, Vec bytes) : ex_(std::move(ex)), bytes_(std::move(bytes)) {}
  Task<Result<size_t>> Read(Bytes b) override {
    if (at_ == bytes_.size()) co_return Fail(errs::EOF_());
    const size_t n = std::min(b.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<long>(at_), n, b.begin());
    at_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(ConstBytes b) override {
    written += b.size();
    co_return b.size();
  }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  size_t written = 0;

 private:
  net::Executor ex_;
  Vec bytes_;
  size_t at_ = 0;
};

// One connection: the client handshake and a "ping" against the server's
// handshake and echo; with tap, the server reads through a Tap kept there.
Task<Pair> RunPair(std::shared_ptr<ClientInstance> cl, std::shared_ptr<ServerInstance> sv,
                   std::shared_ptr<Tap>* tap = nullptr) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto tcp = co_await vmess::testutil::MakeTcpPair();
  if (tap) {
    *tap = std::make_shared<Tap>(tcp.b);
    tcp.b = *tap;
  }
  Pair out;
  auto serve = [](std::shared_ptr<ServerInstance> s, net::ConnPtr c, Pair* p) -> Task<void> {
    p->server = co_await ServerSide(s, c);
    p->serverGot = co_await Echo(p->server);
    // A refused client hears nothing more.
    c->Close();
  }(sv, tcp.b, &out);
  auto client = [](std::shared_ptr<ClientInstance> s, net::ConnPtr c, Pair* p) -> Task<void> {
    auto hs = s->Handshake(async::Context::Background(), c);
    p->client = co_await std::move(hs);
    if (!p->client) {
      c->Close();
      co_return;
    }
    const uint8_t ping[] = {'p', 'i', 'n', 'g'};
    if (auto w = co_await (*p->client)->Write(ping); !w) {
      p->clientGot = "client write: " + w.error().Text();
      co_return;
    }
    std::array<uint8_t, 64> buf{};
    auto n = co_await (*p->client)->Read(buf);
    p->clientGot = n ? std::string(buf.begin(), buf.begin() + static_cast<long>(*n)) : n.error().Text();
    (*p->client)->Close();
  }(cl, tcp.a, &out);
  co_await (std::move(serve) && std::move(client));
  co_return out;
}

TEST(EncryptionHandshake, ModesFormsAndRelays) {
  const RelayKey x = X25519Relay(9), m = MlKemRelay(5);
  const struct {
    const char* name;
    std::string mode, relaysServer, relaysClient;
  } cases[] = {
      {"native, x25519", "native", x.server, x.client},
      {"xorpub, x25519 then mlkem", "xorpub", x.server + "." + m.server, x.client + "." + m.client},
      {"random, mlkem", "random", m.server, m.client},
      {"random, x25519 then mlkem", "random", x.server + "." + m.server, x.client + "." + m.client},
  };
  for (const auto& c : cases) {
    for (bool aesClient : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (aesClient ? "" : ", chacha20 client"));
      auto sv = NewServer("mlkem768x25519plus." + c.mode + ".600s." + c.relaysServer);
      auto cl = NewClient("mlkem768x25519plus." + c.mode + ".0rtt." + c.relaysClient);
      ASSERT_TRUE(sv && *sv && cl && *cl);
      (*cl)->useAES = aesClient;
      for (const char* form : {"1-RTT", "0-RTT"}) {
        SCOPED_TRACE(form);
        EXPECT_EQ((*cl)->HasTicket(), std::string(form) == "0-RTT");
        auto p = zarvo::testing::Await(RunPair(*cl, *sv));
        ASSERT_TRUE(p.client) << p.client.error().Text();
        ASSERT_TRUE(p.server) << p.server.error().Text();
        EXPECT_EQ(p.serverGot, "ping");
        EXPECT_EQ(p.clientGot, "pong:ping");
        EXPECT_EQ((*p.server)->UseAES(), aesClient);
      }
    }
  }
}

// The server's end of a connection that hands out at most cap bytes per
// read: 7 splits every record header and body over several receives.
class Trickle final : public net::ConnWrapper {
 public:
  Trickle(net::ConnPtr c, size_t cap) : net::ConnWrapper(std::move(c)), cap_(cap) {}
  Task<Result<size_t>> Read(Bytes b) override { return conn_->Read(b.first(std::min(b.size(), cap_))); }

 private:
  size_t cap_;
};

// A bulk upload: the client writes 64 KiB + 1 (nine records) in one write,
// then "end"; the server reads it all in 1000-byte reads and closes, then
// the client (which reads until then, so its close resets nothing).
Task<std::string> Upload(std::shared_ptr<ClientInstance> cl, std::shared_ptr<ServerInstance> sv, size_t cap,
                         Vec bulk) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto tcp = co_await vmess::testutil::MakeTcpPair();
  std::string out;
  auto serve = [](std::shared_ptr<ServerInstance> s, net::ConnPtr c, std::string* got,
                  size_t want) -> Task<void> {
    auto server = co_await ServerSide(s, c);
    if (!server) {
      *got = "server: " + server.error().Text();
      co_return;
    }
    std::array<uint8_t, 1000> buf{};
    while (got->size() < want) {
      auto n = co_await (*server)->Read(buf);
      if (!n) {
        *got += " / " + n.error().Text();
        break;
      }
      got->append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    c->Close();
  }(sv, std::make_shared<Trickle>(tcp.b, cap), &out, bulk.size() + 3);
  auto client = [](std::shared_ptr<ClientInstance> s, net::ConnPtr c, Vec b) -> Task<void> {
    auto hs = s->Handshake(async::Context::Background(), c);
    auto cc = co_await std::move(hs);
    if (cc) {
      (void)co_await (*cc)->Write(b);
      const uint8_t end[] = {'e', 'n', 'd'};
      (void)co_await (*cc)->Write(end);
      std::array<uint8_t, 64> buf{};
      while (co_await (*cc)->Read(buf)) {
      }
    }
    c->Close();
  }(cl, tcp.a, std::move(bulk));
  co_await (std::move(serve) && std::move(client));
  co_return out;
}

// The reader's read-ahead: records split over many receives and several
// records in one receive read back the same, with the header mask of mode
// "random" below it.
TEST(EncryptionRecords, ReadAheadAcrossReceives) {
  const RelayKey x = X25519Relay(7);
  Vec bulk(64 * 1024 + 1);
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  const std::string want = std::string(bulk.begin(), bulk.end()) + "end";
  for (const char* mode : {"native", "random"}) {
    for (size_t cap : {size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(mode) + ", reads of at most " + std::to_string(cap));
      auto sv = NewServer(std::string("mlkem768x25519plus.") + mode + ".600s." + x.server);
      auto cl = NewClient(std::string("mlkem768x25519plus.") + mode + ".1rtt." + x.client);
      ASSERT_TRUE(sv && *sv && cl && *cl);
      const std::string got = zarvo::testing::Await(Upload(*cl, *sv, cap, bulk));
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << got.substr(0, 200);
    }
  }
}

TEST(EncryptionHandshake, Refusals) {
  const RelayKey x = X25519Relay(9), other = X25519Relay(3), m = MlKemRelay(5), m2 = MlKemRelay(6);
  const struct {
    const char* name;
    std::string server, client, want;
  } cases[] = {
      {"second relay differs", "native.600s." + x.server + "." + m.server,
       "native.1rtt." + x.client + "." + m2.client, "unexpected hash32: "},
      {"client xorpub, server native", "native.600s." + x.server, "xorpub.1rtt." + x.client, ""},
      {"another relay key", "native.600s." + x.server, "native.1rtt." + other.client,
       "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sv = NewServer("mlkem768x25519plus." + c.server);
    auto cl = NewClient("mlkem768x25519plus." + c.client);
    ASSERT_TRUE(sv && *sv && cl && *cl);
    auto p = zarvo::testing::Await(RunPair(*cl, *sv));
    ASSERT_FALSE(p.server);
    EXPECT_NE(p.server.error().Text().find(c.want), std::string::npos) << p.server.error().Text();
  }
}

TEST(EncryptionTickets, ZeroRttOffSweptAndRenewed) {
  const RelayKey x = X25519Relay(4);
  {
    // Lifetime 0: tickets are never stored, 0-RTT never tried.
    auto sv = NewServer("mlkem768x25519plus.native.0s." + x.server);
    auto cl = NewClient("mlkem768x25519plus.native.0rtt." + x.client);
    auto p = zarvo::testing::Await(RunPair(*cl, *sv));
    ASSERT_TRUE(p.server);
    EXPECT_FALSE((*cl)->HasTicket());
  }
  auto sv = NewServer("mlkem768x25519plus.native.600s." + x.server);
  auto cl = NewClient("mlkem768x25519plus.native.0rtt." + x.client);
  ASSERT_TRUE(sv && cl);
  auto first = zarvo::testing::Await(RunPair(*cl, *sv));
  ASSERT_TRUE(first.server);
  EXPECT_TRUE((*cl)->HasTicket());
  EXPECT_EQ((*sv)->TicketCount(), 1u);
  // Swept in the bucket of its minute: the next 0-RTT hello gets noise, the
  // client asks for a new handshake and the one after is 1-RTT again.
  const auto t = (*sv)->now();
  for (int minute = 0; minute <= 15; ++minute) (*sv)->Sweep(t + std::chrono::minutes(minute));
  EXPECT_EQ((*sv)->TicketCount(), 0u);
  auto expired = zarvo::testing::Await(RunPair(*cl, *sv));
  ASSERT_FALSE(expired.server);
  EXPECT_EQ(expired.server.error().Text(), "expired ticket");
  EXPECT_EQ(expired.clientGot, "new handshake needed");
  EXPECT_FALSE((*cl)->HasTicket());
  auto renewed = zarvo::testing::Await(RunPair(*cl, *sv));
  ASSERT_TRUE(renewed.server) << renewed.server.error().Text();
  EXPECT_EQ(renewed.clientGot, "pong:ping");
  // Close ends the sweeps.
  (*sv)->Close();
  EXPECT_FALSE((*sv)->Sweep(t));
}

// A 0-RTT hello sent again, byte for byte, on a new connection: its relay
// secret was used once with that ticket, so the server refuses it (and the
// first connection was served).
TEST(EncryptionTickets, ReplayedZeroRttHelloIsRefused) {
  const RelayKey x = X25519Relay(8);
  auto sv = NewServer("mlkem768x25519plus.native.600s." + x.server);
  auto cl = NewClient("mlkem768x25519plus.native.0rtt." + x.client);
  ASSERT_TRUE(sv && *sv && cl && *cl);
  ASSERT_TRUE(zarvo::testing::Await(RunPair(*cl, *sv)).server);  // 1-RTT: the ticket
  std::shared_ptr<Tap> tap;
  auto zeroRtt = zarvo::testing::Await(RunPair(*cl, *sv, &tap));
  ASSERT_TRUE(zeroRtt.server) << zeroRtt.server.error().Text();
  EXPECT_EQ(zeroRtt.clientGot, "pong:ping");
  auto replay = std::make_shared<Replay>(zarvo::testing::TestRuntime().ExecutorAt(0), tap->seen);
  auto again = zarvo::testing::Await(ServerSide(*sv, replay));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "replay detected");
  EXPECT_EQ(replay->written, 0u);
}

// One server's ticket store used at once by handshakes on both loops of
// the test runtime (one 0-RTT client shared by them) while another thread
// sweeps it and counts its tickets: every handshake either succeeds or
// meets a swept ticket and asks for a new handshake, and Close ends the
// sweeps.
TEST(EncryptionTickets, HandshakesWhileAnotherThreadSweeps) {
  const RelayKey x = X25519Relay(6);
  auto sv = NewServer("mlkem768x25519plus.native.600s." + x.server);
  auto cl = NewClient("mlkem768x25519plus.native.0rtt." + x.client);
  ASSERT_TRUE(sv && *sv && cl && *cl);
  const auto t = (*sv)->now();
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    for (int minute = 0; !done.load(); minute = (minute + 1) % 16) {
      (*sv)->Sweep(t + std::chrono::minutes(minute));
      (void)(*sv)->TicketCount();
      std::this_thread::yield();
    }
  });
  const auto outcome = [](const Pair& p) -> std::string {
    if (p.server) return p.serverGot == "ping" && p.clientGot == "pong:ping" ? "ok" : p.clientGot;
    if (p.server.error().Text() == "expired ticket" && p.clientGot == "new handshake needed") return "ok";
    return p.server.error().Text() + " / " + p.clientGot;
  };
  constexpr int kRounds = 8;
  std::vector<std::string> other(kRounds), here(kRounds);
  std::thread second([&] {
    for (int i = 0; i < kRounds; ++i)
      other[i] =
          outcome(zarvo::testing::RunOn(zarvo::testing::TestRuntime().ExecutorAt(1), RunPair(*cl, *sv)));
  });
  for (int i = 0; i < kRounds; ++i) here[i] = outcome(zarvo::testing::Await(RunPair(*cl, *sv)));
  second.join();
  done = true;
  sweeper.join();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(here[i], "ok") << "round " << i;
    EXPECT_EQ(other[i], "ok") << "round " << i;
  }
  (*sv)->Close();
  EXPECT_FALSE((*sv)->Sweep(t));
}

}  // namespace
}  // namespace zarvo::encryption
