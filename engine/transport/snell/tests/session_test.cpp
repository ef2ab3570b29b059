#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/transport/snell/snell.h"
#include "engine/transport/snell/tests/fixture.h"
#include "tests/support/coro.h"

namespace zarvo::snell {
namespace {

using testutil::Cat;
using testutil::ScriptConn;
using testutil::Vec;

std::shared_ptr<ScriptConn> Script(Vec in) {
  return std::make_shared<ScriptConn>(std::move(in), zarvo::testing::TestRuntime().ExecutorAt(0));
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

ConstBytes Span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SnellKey, Argon2idKnownAnswers) {
  // Produced by the argon2 reference tool: -id -t 3 -k 8 -p 1 -l 32.
  struct Case {
    std::string psk, hex;
  } cases[] = {
      {"hello", "2b1ab8a5ff127493f7576048447c3c6d59394343183738789681dcea9626467f"},
      {"a-much-longer-pre-shared-key-0123456789",
       "4afb002aeb7889c1fe078e8ae80e346a460d58f3025cee6c764b116252ead263"},
  };
  for (const auto& c : cases) {
    auto k = DeriveKey(Span(c.psk), Span("0123456789abcdef"));
    ASSERT_TRUE(k) << c.psk;
    EXPECT_EQ(Hex(k->data(), k->size()), c.hex) << c.psk;
  }
}

TEST(SnellKey, MatchesTheArgon2Tool) {
  if (std::FILE* f = std::fopen("/usr/bin/argon2", "r")) {
    std::fclose(f);
  } else {
    GTEST_SKIP() << "the argon2 tool (Debian package argon2) is not installed";
  }
  for (const std::string& psk :
       std::vector<std::string>{"x", "snell-psk with spaces", std::string(100, 'k')}) {
    std::string cmd =
        "printf '%s' '" + psk + "' | /usr/bin/argon2 saltsaltsaltsalt -id -t 3 -k 8 -p 1 -l 32 -r";
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[128] = {};
    ASSERT_NE(std::fgets(out, sizeof out, p), nullptr);
    pclose(p);
    std::string want(out);
    while (!want.empty() && (want.back() == '\n' || want.back() == ' ')) want.pop_back();
    auto k = DeriveKey(Span(psk), Span("saltsaltsaltsalt"));
    ASSERT_TRUE(k);
    EXPECT_EQ(Hex(k->data(), k->size()), want) << psk;
  }
}

TEST(SnellHeader, CommandByVersionAndReuse) {
  struct Case {
    int version;
    bool reuse;
    uint8_t command;
  } cases[] = {{1, false, 1}, {2, false, 5}, {3, false, 1}, {3, true, 5}, {4, true, 5}, {6, false, 1}};
  for (const auto& c : cases) {
    auto s = Script({});
    ASSERT_TRUE(zarvo::testing::Await(WriteHeaderWithReuse(s, "example.com", 443, c.version, c.reuse)));
    ASSERT_EQ(s->writes.size(), 1u);
    Vec want =
        Cat({{1, c.command, 0, 11}, Vec{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}, {1, 0xbb}});
    EXPECT_EQ(s->writes[0], want) << c.version << c.reuse;
  }
}

TEST(SnellHeader, HostTooLongFailsBeforeWriting) {
  auto s = Script({});
  auto ok = zarvo::testing::Await(WriteHeaderWithReuse(s, std::string(255, 'h'), 1, 3, false));
  EXPECT_TRUE(ok);
  auto bad = zarvo::testing::Await(WriteHeaderWithReuse(s, std::string(256, 'h'), 1, 3, false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "snell host too long: 256");
  EXPECT_EQ(s->writes.size(), 1u);
}

TEST(SnellHeader, UDPHeaderByVersion) {
  auto s = Script({});
  auto v2 = zarvo::testing::Await(WriteUDPHeader(s, 2));
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().Text(), "unsupport UDP version");
  ASSERT_TRUE(zarvo::testing::Await(WriteUDPHeader(s, 3)));
  ASSERT_EQ(s->writes.size(), 1u);
  EXPECT_EQ(s->writes[0], (Vec{1, 6, 0}));
}

TEST(SnellReply, ReadReplyOutcomes) {
  struct Case {
    Vec in;
    std::string err;  // empty: success
    bool replied;
  } cases[] = {
      {{0, 'a'}, "", true},
      {{1}, "command not support", true},
      {{2, 7, 1, 'x'}, "server reported code: 7, message: x", true},
      {{}, "EOF", false},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<Snell>(Script(c.in));
    auto r = zarvo::testing::Await(s->ReadReply());
    if (c.err.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
    EXPECT_EQ(s->reply(), c.replied);
  }
}

TEST(SnellUDP, WritePacketSizes) {
  const Vec v4 = {1, 10, 0, 0, 1, 0x1f, 0x90};
  Vec name255 = {3, 255};
  name255.insert(name255.end(), 255, 'n');
  name255.insert(name255.end(), {0, 53});
  struct Case {
    Vec addr;
    size_t payload;
    std::string err;
    size_t wrote;  // packet bytes
  } cases[] = {
      {v4, 16374, "", 16383},
      {v4, 16375, "snell UDP payload too large", 0},
      {name255, 1, "", 1 + 258 + 1},
      {{1, 10, 0, 0}, 1, "snell UDP address invalid", 0},
      {{3}, 1, "snell UDP address too large", 0},
      {{}, 1, "snell UDP address too large", 0},
      {{9, 1, 2}, 1, "snell UDP address too large", 0},
  };
  for (const auto& c : cases) {
    auto s = Script({});
    Vec payload(c.payload, 'p');
    auto r = zarvo::testing::Await(WritePacket(s, c.addr, payload));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(s->writes.size(), 1u);
      EXPECT_EQ(s->writes[0].size(), c.wrote);
      EXPECT_EQ(s->writes[0][0], 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_TRUE(s->writes.empty());
    }
  }
}

TEST(SnellUDP, ParseUDPRequestForms) {
  Vec v6mapped = {1, 0, 6};
  Vec mapped(16, 0);
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10, mapped[15] = 1;
  v6mapped.insert(v6mapped.end(), mapped.begin(), mapped.end());
  v6mapped.insert(v6mapped.end(), {0, 53, 'q'});
  struct Case {
    Vec pkt;
    std::string err, host, ip;
    uint16_t port;
    size_t payload;
  } cases[] = {
      {{1, 0, 4, 10, 0, 0, 1, 0, 53}, "", "", "10.0.0.1", 53, 0},
      {{1, 3, 'a', 'b', 'c', 0, 80, 'x'}, "", "abc", "", 80, 1},
      {{1, 3, 'a', 'b', 'c', 0, 80}, "snell invalid UDP domain request", "", "", 0, 0},
      {v6mapped, "", "", "10.0.0.1", 53, 1},
      {{1}, "snell invalid UDP request", "", "", 0, 0},
      {{2, 0, 4}, "snell invalid UDP request", "", "", 0, 0},
      {{1, 0}, "snell invalid UDP IP request", "", "", 0, 0},
      {{1, 0, 4, 1, 2, 3, 4, 5}, "snell invalid UDP IPv4 request", "", "", 0, 0},
      {{1, 0, 6, 1}, "snell invalid UDP IPv6 request", "", "", 0, 0},
      {{1, 0, 5, 1}, "snell invalid UDP address type", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseUDPRequest(c.pkt);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->host, c.host);
    if (!c.ip.empty()) {
      EXPECT_EQ(r->ip.ToString(), c.ip);
    }
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->payload.size(), c.payload);
  }
}

TEST(SnellUDP, DecodePacketCutsToBuffer) {
  Vec pkt = {4, 1, 2, 3, 4, 0, 7, 'a', 'b', 'c'};
  uint8_t small[2];
  auto r = DecodePacket(pkt, small);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from.ToString(), "1.2.3.4:7");
  EXPECT_EQ(r->n, 2u);
  struct Case {
    Vec pkt;
    std::string err;
  } bad[] = {{{}, "insufficient UDP length"},
             {{4, 1, 2}, "insufficient UDP length"},
             {{6, 1, 2, 3, 4, 5, 6, 7}, "insufficient UDP length"},
             {{5, 1}, "ip version invalid"}};
  for (const auto& c : bad) {
    auto e = DecodePacket(c.pkt, small);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), c.err);
  }
}

// Both halves over loopback: the client's header and data arrive, the
// server's reply byte is consumed, its data read back, and its zero-length
// end reads as "zero chunk".
TEST(SnellSession, RoundTripEveryVersion) {
  for (int version : {1, 2, 3, 4, 5}) {
    zarvo::testing::Await([](int version) -> Task<void> {
      auto pair = co_await testutil::MakeTcpPair();
      auto client = StreamConn(pair.a, "psk-under-test", version);
      auto server = StreamConn(pair.b, "psk-under-test", version);
      server->set_reply(true);
      auto header = WriteHeaderWithReuse(client, "example.org", 80, version, false);
      CO_ASSERT_OK(co_await std::move(header));
      uint8_t head[1 + 1 + 1 + 1 + 11 + 2];
      CO_ASSERT_OK(co_await net::ReadFull(server, head));
      CO_ASSERT_EQ(std::string(reinterpret_cast<char*>(head) + 4, 11), "example.org");
      Vec answer = {0, 'o', 'k'};
      CO_ASSERT_OK(co_await server->Write(answer));
      CO_ASSERT_OK(co_await server->Write(ConstBytes{}));
      uint8_t got[2];
      CO_ASSERT_OK(co_await net::ReadFull(client, got));
      CO_ASSERT_EQ(std::string(reinterpret_cast<char*>(got), 2), "ok");
      auto end = co_await client->Read(got);
      CO_ASSERT_FALSE(end);
      CO_ASSERT_TRUE(Is(end.error(), shadowaead::ErrZeroChunk()));
      pair.a->Close();
      pair.b->Close();
    }(version));
  }
}

TEST(SnellSession, WrongPskFailsToOpen) {
  zarvo::testing::Await([]() -> Task<void> {
    auto pair = co_await testutil::MakeTcpPair();
    auto client = StreamConn(pair.a, "right", 3);
    auto server = StreamConn(pair.b, "wrong", 3);
    server->set_reply(true);
    auto header = WriteHeaderWithReuse(client, "h", 1, 3, false);
    CO_ASSERT_OK(co_await std::move(header));
    uint8_t b[4];
    auto r = co_await server->Read(b);
    CO_ASSERT_FALSE(r);
    pair.a->Close();
    pair.b->Close();
  }());
}

// A read deadline that strikes in the middle of a chunk, frame or record
// (the tunnel's first-byte wait does this) loses nothing: the next read
// resumes, in every framing.
TEST(SnellSession, InterruptedReadResumes) {
  for (int version : {1, 3, 4, 6}) {
    auto sink = Script({});
    auto w = StreamConn(sink, "resume-psk-01", version);
    Vec data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    ASSERT_TRUE(zarvo::testing::Await(w->Write(data)));
    Vec wire;
    for (const auto& x : sink->writes) wire.insert(wire.end(), x.begin(), x.end());
    for (size_t cut : {size_t{5}, size_t{20}, size_t{40}, wire.size() / 2}) {
      auto in = Script(wire);
      in->max_read = 3;
      in->deadline_at = cut;
      auto r = StreamConn(in, "resume-psk-01", version);
      r->set_reply(true);
      Vec got;
      bool interrupted = false;
      while (got.size() < data.size()) {
        uint8_t b[700];
        auto n = zarvo::testing::Await(r->Read(b));
        if (!n && Is(n.error(), errs::DeadlineExceeded()) && !interrupted) {
          interrupted = true;
          continue;
        }
        ASSERT_TRUE(n) << version << " cut " << cut << ": " << n.error().Text();
        got.insert(got.end(), b, b + *n);
      }
      EXPECT_TRUE(interrupted) << version << " cut " << cut;
      EXPECT_EQ(got, data) << version << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace zarvo::snell
