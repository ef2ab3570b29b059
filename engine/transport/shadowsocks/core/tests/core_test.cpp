/*
 * Checks the method lookup, the key derivation and the wrapped connections. The lookup tests look
 * at the picked object's family, sizes, key and errors. The stream tests write through one wrapped
 * connection and feed the recorded wire bytes to a second one, so the reader depends on the wire
 * and the shared password alone. The last test uses real loopback TCP and injects read deadlines
 * below the cipher framing.
 */
#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "lib/crypto/kdf.h"
#include "tests/support/coro.h"
#include "tests/support/fault_conn.h"
#include "tests/support/mem_conn.h"

namespace zarvo::shadowsocks::core {
namespace {

namespace asio = boost::asio;
using Vec = std::vector<uint8_t>;

std::string Hex(const Vec& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // Appends two characters a byte, high half first: 0x3c gives "3c".
  for (auto b : v) s += {d[b >> 4], d[b & 15]};
  return s;
}

TEST(Kdf, IsTheMd5Chain) {
  // OpenSSL's EVP_BytesToKey (MD5, one round, no salt) for "foobar".
  EXPECT_EQ(Hex(Kdf("foobar", 32)), "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
  // A shorter key is a prefix of a longer one, because Kdf cuts its output only at the end.
  EXPECT_EQ(Hex(Kdf("foobar", 24)), "3858f62230ac3c915f300c664312c63f568378529614d22d");
  const Vec md5_empty = crypto::Hash(crypto::Digest::MD5, {});
  const Vec empty = Kdf("", 32);
  EXPECT_EQ(Vec(empty.begin(), empty.begin() + 16), md5_empty);
  // With an empty password the second round hashes the first digest and nothing else, so bytes 16
  // to 31 are the MD5 of bytes 0 to 15.
  EXPECT_EQ(Vec(empty.begin() + 16, empty.end()), crypto::Hash(crypto::Digest::MD5, md5_empty));
}

// What each name picks: its family and its salt or IV size; the same
// cipher for every spelling.
TEST(PickCipher, NamesAndAliases) {
  // Exactly one of salt and iv is nonzero in a row, and a nonzero salt selects the AEAD checks
  // below.
  struct Case {
    const char* name;
    size_t salt;  // 0: a stream cipher
    size_t iv;
  } cases[] = {
      {"aes-128-gcm", 16, 0},
      {"AES-192-GCM", 24, 0},
      {"aes-256-GCM", 32, 0},
      {"AEAD_AES_256_GCM", 32, 0},
      {"aead_aes_128_ccm", 16, 0},
      {"aes-256-ccm", 32, 0},
      {"chacha20-ietf-poly1305", 32, 0},
      {"AEAD_CHACHA20_POLY1305", 32, 0},
      {"xchacha20-ietf-poly1305", 32, 0},
      {"chacha8-ietf-poly1305", 32, 0},
      {"xchacha8-ietf-poly1305", 32, 0},
      {"rc4-md5", 0, 16},
      {"aes-128-ctr", 0, 16},
      {"AES-256-CFB", 0, 16},
      {"chacha20", 0, 8},
      {"chacha20-ietf", 0, 12},
      {"xchacha20", 0, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto picked = PickCipher(c.name, {}, "pw");
    ASSERT_TRUE(picked) << picked.error().Text();
    if (c.salt) {
      auto a = std::dynamic_pointer_cast<const AeadCipher>(*picked);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->SaltSize(), c.salt);
      // The salt size doubles as the key length here: for the AEAD rows both are 16, 24 or 32
      // bytes.
      EXPECT_EQ(a->Key(), Kdf("pw", c.salt));
    } else {
      auto s = std::dynamic_pointer_cast<const StreamCipher>(*picked);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->IVSize(), c.iv);
    }
  }
}

TEST(PickCipher, Refusals) {
  // Near misses: the ChaCha20 alias needs "-ietf-", a trailing space is not trimmed, and the AEAD_
  // prefix does not combine with a stream method.
  for (const char* name : {"chacha20-poly1305", "none", "", "aes-128-gcm ", "AEAD_AES_128_CTR"})
    EXPECT_TRUE(PickCipher(name, {}, "pw").error().SameAs(ErrCipherNotSupported())) << name;
  // A key that is not empty is never replaced by a derived one, so 16 bytes for a 32-byte method
  // fail instead of falling back to the password.
  auto gcm = PickCipher("aes-256-gcm", Vec(16, 1), "");
  ASSERT_FALSE(gcm);
  EXPECT_EQ(gcm.error().Text(), "key size error: need 32 bytes");
  EXPECT_NE(As<shadowaead::KeySizeError>(gcm.error()), nullptr);
  auto ctr = PickCipher("aes-128-ctr", Vec(32, 1), "");
  ASSERT_FALSE(ctr);
  EXPECT_EQ(ctr.error().Text(), "key size error: need 16 bytes");
  EXPECT_NE(As<shadowstream::KeySizeError>(ctr.error()), nullptr);
  // An explicit key of the right size is used as it is.
  auto keyed = PickCipher("aes-128-gcm", Vec(16, 9), "ignored");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(std::dynamic_pointer_cast<const AeadCipher>(*keyed)->Key(), Vec(16, 9));
}

TEST(PickCipher, DummyPassesConnectionsThrough) {
  asio::io_context io;
  auto raw = std::make_shared<zarvo::testing::MemConn>(io.get_executor());
  for (const char* name : {"dummy", "DUMMY", "Dummy"}) {
    // Three bytes fit no method in the tables; the call succeeds because DUMMY is answered before
    // the key is looked at.
    auto c = PickCipher(name, Vec(3), "anything");
    ASSERT_TRUE(c) << name;
    EXPECT_EQ((*c)->StreamConn(raw), raw);
    // Null comes back as null since the pointer is handed on without being used.
    EXPECT_EQ((*c)->PacketConn(nullptr), nullptr);
  }
}

// Every method talks to itself through its stream form, both ways.
TEST(PickCipher, EveryMethodRoundTrips) {
  for (const char* name : {"aes-128-gcm", "aes-192-ccm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                           "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rc4-md5", "aes-192-ctr",
                           "aes-256-cfb", "chacha20", "chacha20-ietf", "xchacha20"}) {
    SCOPED_TRACE(name);
    auto cipher = *PickCipher(name, {}, "secret");
    asio::io_context io;
    auto out = std::make_shared<zarvo::testing::MemConn>(io.get_executor());
    auto w = cipher->StreamConn(out);
    // Larger than the 3000-byte read buffer below, so the reader has to return the data over
    // several reads.
    const Vec data(5000, 0x5c);
    ASSERT_TRUE(zarvo::testing::RunSync(io, w->Write(data)));
    // A separate connection over the recorded bytes: it must take the salt or IV from the wire, as
    // it shares no session state with the writer.
    auto in =
        cipher->StreamConn(std::make_shared<zarvo::testing::MemConn>(io.get_executor(), out->Written(), 999));
    Vec got, buf(3000);
    for (;;) {
      auto n = zarvo::testing::RunSync(io, in->Read(buf));
      // The loop stops on whatever error the end of the wire brings; the comparison after it is
      // what shows that no byte was lost.
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_EQ(got, data);
  }
}

// The table's xchacha8 name runs XChaCha20-Poly1305 (20 rounds), so its
// peers are XChaCha20-Poly1305 peers; chacha8 really runs 8 rounds.
TEST(PickCipher, Chacha8NamesAndTheirRounds) {
  struct Case {
    const char* writer;
    const char* reader;
    bool opens;
  } cases[] = {
      {"xchacha8-ietf-poly1305", "xchacha20-ietf-poly1305", true},
      {"chacha8-ietf-poly1305", "chacha20-ietf-poly1305", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    asio::io_context io;
    auto out = std::make_shared<zarvo::testing::MemConn>(io.get_executor());
    ASSERT_TRUE(
        zarvo::testing::RunSync(io, (*PickCipher(c.writer, {}, "pw"))->StreamConn(out)->Write(Vec{1, 2, 3})));
    auto in = (*PickCipher(c.reader, {}, "pw"))
                  ->StreamConn(std::make_shared<zarvo::testing::MemConn>(io.get_executor(), out->Written()));
    Vec buf(16);
    auto n = zarvo::testing::RunSync(io, in->Read(buf));
    // ChaCha8 and ChaCha20 both use 32-byte keys and salts and derive the same subkey, so only the
    // round count differs, and that is enough for the first read to fail.
    EXPECT_EQ(static_cast<bool>(n), c.opens);
  }
}

// Reads n bytes of c, reading on after deadlines; how many cut it.
async::Task<Result<std::pair<std::string, int>>> ReadOverDeadlines(net::ConnPtr c, size_t n) {
  std::string got;
  int cuts = 0;
  std::vector<uint8_t> buf(64);
  while (got.size() < n) {
    auto r = co_await c->Read(buf);
    // Only a deadline is retried, on the same connection, so the bytes read before the cut must
    // still be held by the framing. Other errors end the read.
    if (!r && Is(r.error(), errs::DeadlineExceeded())) {
      ++cuts;
      continue;
    }
    if (!r) co_return Fail(r.error());
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return std::pair{got, cuts};
}

// A deadline in the middle of the peer's salt or IV loses none of it: the
// next read goes on and the stream arrives byte for byte. Under the framing
// every read takes one byte, so read number `cut` is the prefix's byte
// `cut`; both ends of one connection read through such a cut.
TEST(PickCipher, PrefixReadCutByADeadlineResumes) {
  struct Case {
    const char* method;
    size_t prefix;
  } cases[] = {{"aes-128-gcm", 16}, {"aes-256-cfb", 16}};
  const std::string to_server = "GET / HTTP/1.1\r\n\r\n", to_client = "HTTP/1.1 204 No Content\r\n\r\n";
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  // Port 0 lets the system choose a free port; DialTcp below takes it from the listener's address.
  auto listener = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(listener) << listener.error().Text();
  for (const auto& c : cases) {
    auto cipher = *PickCipher(c.method, {}, "secret");
    // Starts at 1 because reads are counted from one. With a 16-byte prefix this makes 16
    // connections for each method, one for every possible cut.
    for (size_t cut = 1; cut <= c.prefix; ++cut) {
      SCOPED_TRACE(std::string(c.method) + " cut at byte " + std::to_string(cut));
      // The lambda captures by reference and its closure is a temporary. It lives until this whole
      // statement ends, by which time RunOn has returned the coroutine's result.
      auto got = zarvo::testing::RunOn(ex, [&]() -> async::Task<Result<std::pair<std::string, std::string>>> {
        // Dialing before accepting works in one coroutine because the listening socket already
        // queues the connection.
        auto dialed = co_await net::DialTcp((*listener)->Addr());
        if (!dialed) co_return Fail(dialed.error());
        auto accepted = co_await (*listener)->Accept();
        if (!accepted) co_return Fail(accepted.error());
        net::ConnPtr ends[2];
        const net::ConnPtr raws[2] = {*dialed, *accepted};
        for (int i = 0; i < 2; ++i) {
          // The fault sits under the cipher, so the deadline strikes the framing's own read of the
          // prefix. Each end gets its own FaultConn and therefore its own cut.
          auto f = std::make_shared<zarvo::testing::FaultConn>(raws[i]);
          f->LimitReads(1);
          f->FailRead(cut, errs::DeadlineExceeded());
          ends[i] = cipher->StreamConn(f);
        }
        // Both ends write before either reads. The texts are 18 and 27 bytes, small enough for the
        // socket buffers to take without a reader.
        for (auto [end, text] : {std::pair{ends[0], &to_server}, std::pair{ends[1], &to_client}}) {
          const net::ConstBytes out(reinterpret_cast<const uint8_t*>(text->data()), text->size());
          if (auto w = co_await end->Write(out); !w) co_return Fail(w.error());
        }
        auto at_server = co_await ReadOverDeadlines(ends[1], to_server.size());
        if (!at_server) co_return Fail(at_server.error());
        auto at_client = co_await ReadOverDeadlines(ends[0], to_client.size());
        if (!at_client) co_return Fail(at_client.error());
        for (auto& e : ends) e->Close();
        // Exactly one cut an end is required. With zero the texts would still arrive, and the test
        // would pass without having tried a resumed read.
        if (at_server->second != 1 || at_client->second != 1) co_return Fail(Error("the cut did not land"));
        co_return std::pair{at_server->first, at_client->first};
      }());
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->first, to_server);
      EXPECT_EQ(got->second, to_client);
    }
  }
}

}  // namespace
}  // namespace zarvo::shadowsocks::core
