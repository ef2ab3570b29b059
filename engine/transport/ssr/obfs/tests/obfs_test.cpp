#include "engine/transport/ssr/obfs/obfs.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/transport/ssr/tools/tests/testutil.h"

namespace zarvo::ssr::obfs {
namespace {

using testutil::FixedSources;
using testutil::ScriptConn;
using V = std::vector<uint8_t>;

const V kKey(16, 0x22);

struct Wrapped {
  std::shared_ptr<FixedSources> rnd = std::make_shared<FixedSources>();
  std::shared_ptr<ScriptConn> below = std::make_shared<ScriptConn>();
  net::ConnPtr c;
};

Wrapped Wrap(std::string_view name, std::string host, int port, std::string param = "", int iv = 16) {
  Wrapped w;
  auto o = PickObfs(name, Base{std::move(host), port, kKey, iv, std::move(param), w.rnd});
  EXPECT_TRUE(o) << name;
  if (o) w.c = o->first->StreamConn(w.below);
  return w;
}

std::string Text(const V& v) { return std::string(v.begin(), v.end()); }

TEST(Registry, NamesAndOverheads) {
  const std::pair<const char*, int> rows[] = {
      {"plain", 0},       {"http_simple", 0},        {"http_post", 0},
      {"random_head", 0}, {"tls1.2_ticket_auth", 5}, {"tls1.2_ticket_fastauth", 5}};
  for (auto [name, overhead] : rows) {
    auto o = PickObfs(name, Base{});
    ASSERT_TRUE(o) << name;
    EXPECT_EQ(o->second, overhead) << name;
  }
  auto bad = PickObfs("Plain", Base{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Obfs Plain not supported");
}

TEST(HttpSimple, HeadLengthRule) {
  // IV 16: 110 bytes leave 64 past the 46-byte head, so all go into the
  // path; 111 bytes give a head of 46 + PRNG[0,65).
  for (size_t n : {110u, 111u}) {
    SCOPED_TRACE(n);
    Wrapped w = Wrap("http_simple", "h.example", 8080);
    w.rnd->draws = {64, 0, 0};  // head draw, host, user agent
    ASSERT_TRUE(testutil::Write(w.c, V(n, 'A')));
    ASSERT_EQ(w.below->writes.size(), 1u);
    const std::string req = Text(w.below->writes[0]);
    const size_t path_end = req.find(" HTTP/1.1\r\n");
    const size_t head = n == 110 ? 110 : 46 + 64;
    EXPECT_EQ(path_end, 5 + 3 * head);
    EXPECT_EQ(req.substr(0, 8), "GET /%41");
    EXPECT_NE(req.find("\r\nHost: h.example:8080\r\nUser-Agent: Mozilla/5.0 ("), std::string::npos);
    EXPECT_NE(req.find("\r\nDNT: 1\r\nConnection: keep-alive\r\n\r\n"), std::string::npos);
    EXPECT_EQ(req.size() - (req.find("\r\n\r\n") + 4), n - head);
  }
}

TEST(HttpSimple, CustomHeadAndHost) {
  // A line feed and the two characters backslash-n give the same request.
  std::string reqs[2];
  const char* params[] = {"a.example,b.example#X-One: 1\nX-Two: 2",
                          "a.example,b.example#X-One: 1\\nX-Two: 2"};
  for (int i = 0; i < 2; ++i) {
    Wrapped w = Wrap("http_simple", "ignored", 80, params[i]);
    w.rnd->draws = {1};  // the second host
    ASSERT_TRUE(testutil::Write(w.c, V(10, 0xAB)));
    reqs[i] = Text(w.below->writes.at(0));
  }
  EXPECT_EQ(reqs[0], reqs[1]);
  EXPECT_EQ(
      reqs[0], "GET /" + [] {
        std::string s;
        for (int i = 0; i < 10; ++i) s += "%ab";
        return s;
      }() + " HTTP/1.1\r\nHost: b.example\r\nX-One: 1\r\nX-Two: 2\r\n\r\n");

  Wrapped post = Wrap("http_post", "h", 80);
  ASSERT_TRUE(testutil::Write(post.c, V(1, 0)));
  const std::string req = Text(post.below->writes.at(0));
  EXPECT_EQ(req.substr(0, 9), "POST /%00");
  const size_t b = req.find("Content-Type: multipart/form-data; boundary=");
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(req.find("\r\n", b) - b, 44u + 32);
  EXPECT_NE(req.find("Host: h\r\n"), std::string::npos);
  // Later writes pass unchanged.
  ASSERT_TRUE(testutil::Write(post.c, testutil::Bytes("raw")));
  EXPECT_EQ(Text(post.below->writes.at(1)), "raw");
}

TEST(HttpSimple, ResponseHeadIsCut) {
  Wrapped w = Wrap("http_simple", "h", 80);
  ASSERT_TRUE(testutil::Write(w.c, V(1, 0)));
  // A head alone: the read goes on to the next bytes.
  w.below->reads.push_back(testutil::Bytes("HTTP/1.1 200 OK\r\nX: y\r\n\r\n"));
  w.below->reads.push_back(testutil::Bytes("data"));
  auto r = testutil::Read(w.c);
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(*r), "data");
  // What follows the head in the same read is kept for small reads.
  Wrapped x = Wrap("http_simple", "h", 80);
  x.below->reads.push_back(testutil::Bytes("garbage\r\n\r\nabcdef"));
  r = testutil::Read(x.c, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(*r), "abcd");
  EXPECT_EQ(Text(*testutil::Read(x.c)), "ef");
  // No CR LF CR LF in the first read: the end of the stream.
  Wrapped y = Wrap("http_simple", "h", 80);
  y.below->reads.push_back(testutil::Bytes("HTTP/1.1 200 OK\r\n"));
  y.below->reads.push_back(testutil::Bytes("\r\nlater"));
  r = testutil::Read(y.c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errs::EOF_()));
}

TEST(RandomHead, HoldsDataUntilTheAnswer) {
  Wrapped w = Wrap("random_head", "h", 80);
  w.rnd->draws = {20};  // 28-byte random packet
  ASSERT_EQ(*testutil::Write(w.c, testutil::Bytes("first")), 5u);
  ASSERT_EQ(*testutil::Write(w.c, testutil::Bytes("second")), 6u);
  ASSERT_EQ(w.below->writes.size(), 1u);
  const V& head = w.below->writes[0];
  ASSERT_EQ(head.size(), 28u);
  EXPECT_EQ(tools::LE32(&head[24]), ~tools::Crc32(net::ConstBytes(head.data(), 24)));

  w.below->reads.push_back(testutil::Bytes("answer to discard"));
  w.below->reads.push_back(testutil::Bytes("reply"));
  auto r = testutil::Read(w.c);
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(*r), "reply");
  ASSERT_EQ(w.below->writes.size(), 2u);
  EXPECT_EQ(Text(w.below->writes[1]), "firstsecond");
  ASSERT_TRUE(testutil::Write(w.c, testutil::Bytes("third")));
  EXPECT_EQ(Text(w.below->writes.at(2)), "third");
}

// The server's answer as the tests build it: a random signed with the
// first check, the whole answer signed at its end.
V TicketAnswer(const V& hello, size_t size) {
  V key = kKey;
  key.insert(key.end(), hello.begin() + 44, hello.begin() + 76);  // session id = client id
  V a(size, 0x33);
  auto m1 = tools::HmacSHA1(key, net::ConstBytes(a.data() + 11, 22));
  std::copy_n(m1.begin(), 10, a.begin() + 33);
  auto m2 = tools::HmacSHA1(key, net::ConstBytes(a.data(), size - 10));
  std::copy_n(m2.begin(), 10, a.end() - 10);
  return a;
}

TEST(Tls12Ticket, HelloAnswerAndFinish) {
  Wrapped w = Wrap("tls1.2_ticket_auth", "192.0.2.1", 443);
  w.rnd->draws = {0, 3};  // host pick, ticket 16 x (8 + 3)
  ASSERT_EQ(*testutil::Write(w.c, V(10, 'd')), 10u);
  ASSERT_EQ(w.below->writes.size(), 1u);
  const V hello = w.below->writes[0];
  const size_t t = 16 * 11, h = 182 + 0 + t;
  ASSERT_EQ(hello.size(), h + 9);
  EXPECT_EQ(tools::BE16(&hello[3]), h + 4);
  EXPECT_EQ(tools::BE16(&hello[7]), h);
  EXPECT_EQ(hello[43], 0x20);
  // An IP address as host: an empty server name.
  const V sni = {0x00, 0x00, 0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00};
  EXPECT_NE(std::search(hello.begin(), hello.end(), sni.begin(), sni.end()), hello.end());

  w.below->reads.push_back(TicketAnswer(hello, 76));
  V record = {0x17, 0x03, 0x03, 0x00, 0x02, 'o', 'k'};
  w.below->reads.push_back(V(record.begin(), record.begin() + 4));  // a record cut in two
  w.below->reads.push_back(V(record.begin() + 4, record.end()));
  auto r = testutil::Read(w.c);
  ASSERT_TRUE(r);
  EXPECT_EQ(Text(*r), "ok");
  ASSERT_EQ(w.below->writes.size(), 2u);
  const V& fin = w.below->writes[1];
  ASSERT_EQ(fin.size(), 43u + 15);
  EXPECT_EQ(V(fin.begin(), fin.begin() + 11), (V{0x14, 3, 3, 0, 1, 1, 0x16, 3, 3, 0, 0x20}));
  EXPECT_EQ(V(fin.begin() + 43, fin.begin() + 48), (V{0x17, 3, 3, 0, 10}));

  // After the handshake: records of 100 to 4,195 bytes while more than
  // 2,048 remain, in one write.
  ASSERT_TRUE(testutil::Write(w.c, V(5000, 'x')));
  const V& out = w.below->writes.at(2);
  size_t sum = 0, records = 0;
  for (size_t at = 0; at < out.size(); ++records) {
    const size_t len = tools::BE16(&out[at + 3]);
    sum += len;
    at += 5 + len;
    if (at < out.size()) {
      EXPECT_GE(len, 100u);
      EXPECT_LE(len, 4195u);
    }
  }
  EXPECT_EQ(sum, 5000u);
  EXPECT_GE(records, 2u);
}

TEST(Tls12Ticket, RefusedAnswers) {
  struct Case {
    const char* name;
    std::function<V(const V&)> answer;
    const char* error;
  };
  const Case cases[] = {
      {"75 bytes", [](const V& h) { return TicketAnswer(h, 75); }, "tls1.2_ticket_auth too short data"},
      {"first check",
       [](const V& h) {
         V a = TicketAnswer(h, 100);
         a[20] ^= 1;  // the tail check covers byte 20 too: re-sign it
         V key = kKey;
         key.insert(key.end(), h.begin() + 44, h.begin() + 76);
         auto m2 = tools::HmacSHA1(key, net::ConstBytes(a.data(), a.size() - 10));
         std::copy_n(m2.begin(), 10, a.end() - 10);
         return a;
       },
       "tls1.2_ticket_auth hmac verifying failed"},
      {"last check",
       [](const V& h) {
         V a = TicketAnswer(h, 100);
         a.back() ^= 1;
         return a;
       },
       "tls1.2_ticket_auth hmac verifying failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wrapped w = Wrap("tls1.2_ticket_auth", "h.example", 443);
    ASSERT_TRUE(testutil::Write(w.c, V(3, 1)));
    w.below->reads.push_back(c.answer(w.below->writes[0]));
    auto r = testutil::Read(w.c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A record with a wrong magic after the handshake.
  Wrapped w = Wrap("tls1.2_ticket_auth", "h.example", 443);
  ASSERT_TRUE(testutil::Write(w.c, V(3, 1)));
  w.below->reads.push_back(TicketAnswer(w.below->writes[0], 76));
  w.below->reads.push_back(V{0x16, 3, 3, 0, 1, 0});
  auto r = testutil::Read(w.c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tls1.2_ticket_auth incorrect magic number");
}

TEST(Tls12Ticket, HeldWritesAbove65535AreCut) {
  Wrapped w = Wrap("tls1.2_ticket_auth", "h.example", 443);
  ASSERT_TRUE(testutil::Write(w.c, V(70000, 'x')));
  w.below->reads.push_back(TicketAnswer(w.below->writes[0], 80));
  w.below->reads.push_back(V{0x17, 3, 3, 0, 1, '!'});
  ASSERT_TRUE(testutil::Read(w.c));
  const V& fin = w.below->writes.at(1);
  size_t sum = 0;
  for (size_t at = 43; at < fin.size();) {
    ASSERT_EQ(fin[at], 0x17);
    const size_t len = tools::BE16(&fin[at + 3]);
    sum += len;
    at += 5 + len;
  }
  EXPECT_EQ(sum, 70000u);
}

// The reader's flush (random_head's held data, the TLS finish message) runs
// on one thread while the writer writes on another: every byte leaves once
// and in the writer's order, and nothing overtakes the flush.
TEST(Concurrency, ReaderFlushAgainstWriter) {
  for (const char* name : {"random_head", "tls1.2_ticket_auth"}) {
    SCOPED_TRACE(name);
    const bool tls = std::string_view(name) != "random_head";
    Wrapped w = Wrap(name, "h.example", 443);
    ASSERT_TRUE(testutil::Write(w.c, testutil::Bytes("w0;")));
    const V first = w.below->writes.at(0);
    w.below->reads.push_back(tls ? TicketAnswer(first, 90) : testutil::Bytes("answer"));
    w.below->reads.push_back(tls ? V{0x17, 3, 3, 0, 2, 'o', 'k'} : testutil::Bytes("ok"));
    std::string sent = "w0;";
    std::thread reader([&] {
      auto r = zarvo::testing::RunOn(zarvo::testing::TestRuntime().ExecutorAt(1),
                                     [](net::ConnPtr c) -> async::Task<Result<size_t>> {
                                       V b(64);
                                       auto n = co_await c->Read(b);
                                       co_return n;
                                     }(w.c));
      EXPECT_TRUE(r);
    });
    for (int i = 1; i < 200; ++i) {
      const std::string chunk = "w" + std::to_string(i) + ";";
      sent += chunk;
      ASSERT_TRUE(testutil::Write(w.c, testutil::Bytes(chunk)));
    }
    reader.join();
    // Whatever is still held leaves with the next write.
    ASSERT_TRUE(testutil::Write(w.c, testutil::Bytes("end")));
    sent += "end";
    V wire;
    for (size_t i = 1; i < w.below->writes.size(); ++i)
      wire.insert(wire.end(), w.below->writes[i].begin(), w.below->writes[i].end());
    std::string got;
    if (!tls) {
      got = Text(wire);
    } else {
      ASSERT_GE(wire.size(), 43u);
      EXPECT_EQ(wire[0], 0x14);
      for (size_t at = 43; at + 5 <= wire.size();) {
        ASSERT_EQ(wire[at], 0x17);
        const size_t len = tools::BE16(&wire[at + 3]);
        got.append(reinterpret_cast<const char*>(&wire[at + 5]), len);
        at += 5 + len;
      }
    }
    EXPECT_EQ(got, sent);
  }
}

// Every plugin's first bytes under fixed sources, digested: a first write
// of 200 bytes and a second of 50. The framing itself is checked against
// the test-only server end to end; these pin it.
TEST(KnownAnswers, EveryPlugin) {
  const struct {
    const char* name;
    const char* param;
    const char* sha1;
  } rows[] = {
      {"http_simple", "", "870c3a37e40bcc2de72109b89f817d96f1129613"},
      {"http_post", "", "b53ffb89164295823a2754325a1e2969d02d6a2f"},
      {"http_simple", "a.example,b.example#X-One: 1", "de1e7f73d62e002b3c61a2cf0bf5f601f7864d83"},
      {"random_head", "", "481be53affcf3347cbdbfd89d70f31e2c7e2e22d"},
      {"tls1.2_ticket_auth", "", "f6e0d27c618b51da28eb8972f33105e12214104f"},
      {"tls1.2_ticket_fastauth", "cdn.example", "dd6799bea43d3434d4a02f560ae42dfa010f7d57"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.param);
    Wrapped w = Wrap(row.name, "server.example", 8388, row.param);
    ASSERT_TRUE(testutil::Write(w.c, V(200, 'a')));
    ASSERT_TRUE(testutil::Write(w.c, V(50, 'b')));
    V all;
    for (const auto& x : w.below->writes) all.insert(all.end(), x.begin(), x.end());
    EXPECT_EQ(testutil::Hex(tools::SHA1Sum(all)), row.sha1);
  }
}

}  // namespace
}  // namespace zarvo::ssr::obfs
