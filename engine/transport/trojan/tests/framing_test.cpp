#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/transport/trojan/tests/fixture.h"
#include "engine/transport/trojan/trojan.h"
#include "tests/support/coro.h"

namespace zarvo::trojan {
namespace {

using testutil::ScriptConn;
using Vec = std::vector<uint8_t>;

std::shared_ptr<ScriptConn> Script(Vec in) {
  return std::make_shared<ScriptConn>(std::move(in), zarvo::testing::TestRuntime().ExecutorAt(0));
}

Vec Cat(std::initializer_list<Vec> parts) {
  Vec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Vec kAddr4 = {1, 10, 0, 0, 1, 0x1f, 0x90};  // 10.0.0.1:8080
const Vec kCRLF = {'\r', '\n'};

Vec Datagram(const Vec& addr, size_t announced, size_t payload, uint8_t fill = 'x') {
  return Cat({addr,
              {static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)},
              kCRLF,
              Vec(payload, fill)});
}

TEST(TrojanKey, HexOfSha224) {
  // FIPS 180-4 SHA-224 of "" and of "abc".
  struct Case {
    std::string password, key;
  } cases[] = {
      {"", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
  };
  for (const auto& c : cases) {
    auto k = Key(c.password);
    EXPECT_EQ(std::string(k.begin(), k.end()), c.key) << c.password;
  }
  auto k = Key(std::string(1000, '\xff'));
  EXPECT_TRUE(
      std::all_of(k.begin(), k.end(), [](uint8_t b) { return std::isxdigit(b) && !std::isupper(b); }));
}

TEST(TrojanHeader, OneWriteKnownBytes) {
  auto c = Script({});
  auto addr = socks5::ParseAddr("example.com:443");
  auto res = zarvo::testing::Await(WriteHeader(c, kCommandTCP, addr.view(), Key("")));
  ASSERT_TRUE(res);
  ASSERT_EQ(c->writes.size(), 1u);
  std::string want =
      "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f\r\n\x01\x03\x0b"
      "example.com\x01\xbb\r\n";
  EXPECT_EQ(std::string(c->writes[0].begin(), c->writes[0].end()), want);
}

TEST(TrojanWritePacket, SplitsAtLimitWithSameAddress) {
  struct Case {
    size_t payload;
    std::vector<size_t> pieces;
  } cases[] = {{20000, {8192, 8192, 3616}}, {8192, {8192}}, {8193, {8192, 1}}, {0, {0}}};
  for (const auto& tc : cases) {
    auto c = Script({});
    Vec payload(tc.payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    auto res = zarvo::testing::Await(WritePacket(c, kAddr4, payload));
    EXPECT_FALSE(res.err) << tc.payload;
    EXPECT_EQ(res.n, tc.payload);
    ASSERT_EQ(c->writes.size(), tc.pieces.size()) << tc.payload;
    Vec joined;
    for (size_t i = 0; i < tc.pieces.size(); ++i) {
      const Vec& w = c->writes[i];
      ASSERT_EQ(w.size(), kAddr4.size() + 4 + tc.pieces[i]);
      EXPECT_TRUE(std::equal(kAddr4.begin(), kAddr4.end(), w.begin()));
      EXPECT_EQ((size_t{w[7]} << 8) | w[8], tc.pieces[i]);
      EXPECT_EQ(w[9], '\r');
      EXPECT_EQ(w[10], '\n');
      joined.insert(joined.end(), w.begin() + 11, w.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(TrojanWritePacket, FailureReportsWhatWentOut) {
  auto c = Script({});
  c->fail_write_at = 2;
  Vec payload(20000, 1);
  auto res = zarvo::testing::Await(WritePacket(c, kAddr4, payload));
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.n, 8192u);
}

TEST(TrojanPacketConn, ReadFromCases) {
  struct Read {
    size_t buf;
    std::string err;  // empty: expect n bytes
    size_t n = 0;
  };
  struct Case {
    const char* name;
    Vec in;
    std::vector<Read> reads;
  } cases[] = {
      {"large datagram over two reads",
       Cat({Datagram(kAddr4, 1500, 1500), Datagram(kAddr4, 3, 3)}),
       {{1000, "", 1000}, {1000, "", 500}, {1000, "", 3}}},
      {"announced 8193", Datagram(kAddr4, 8193, 8193), {{9000, "packet invalid"}, {9000, "packet invalid"}}},
      {"empty datagram", Datagram(kAddr4, 0, 0), {{1000, "", 0}}},
      {"domain source", Datagram({3, 1, 'a', 0, 53}, 1, 1), {{1000, "parse addr error"}}},
      {"buffer below address size", Datagram(kAddr4, 1, 1), {{258, "read addr error: short buffer"}}},
      {"unknown address type", Datagram({9, 1, 2}, 1, 1), {{1000, "read addr error: SOCKS error: 8"}}},
      {"no length", kAddr4, {{1000, "read length error: EOF"}}},
      {"no line end", Cat({kAddr4, {0, 5}}), {{1000, "read crlf error: EOF"}}},
      {"short payload", Datagram(kAddr4, 10, 4), {{1000, "read packet error: unexpected EOF"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Script(tc.in);
    // The rest of a datagram comes with one read of the stream.
    c->max_read = 4096;
    auto pc = std::make_shared<PacketConn>(c);
    for (const auto& r : tc.reads) {
      Vec buf(r.buf);
      auto res = zarvo::testing::Await(pc->ReadFrom(buf));
      if (!r.err.empty()) {
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().Text(), r.err);
        continue;
      }
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(res->size, r.n);
      EXPECT_EQ(res->from.ToString(), "10.0.0.1:8080");
    }
    if (std::string(tc.name) == "buffer below address size") {
      EXPECT_EQ(c->consumed(), 0u);
    }
  }
}

TEST(TrojanPacketConn, WaitReadFromCases) {
  struct Case {
    const char* name;
    Vec in;
    std::string err;
    size_t n = 0;
  } cases[] = {
      {"datagram", Datagram(kAddr4, 8192, 8192, 'z'), "", 8192},
      {"empty", Datagram(kAddr4, 0, 0), "", 0},
      {"announced 8193", Datagram(kAddr4, 8193, 8193), "packet invalid"},
      {"domain source", Datagram({3, 1, 'a', 0, 53}, 1, 1), "parse addr error"},
      {"cut payload", Datagram(kAddr4, 100, 40), "unexpected EOF"},
      {"cut length", Cat({kAddr4, {0}}), "unexpected EOF"},
      {"nothing", {}, "EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pc = std::make_shared<PacketConn>(Script(tc.in));
    auto res = zarvo::testing::Await(pc->WaitReadFrom());
    if (!tc.err.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), tc.err);
      // Read errors are final.
      auto again = zarvo::testing::Await(pc->WaitReadFrom());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Text(), tc.err);
      continue;
    }
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->data.size(), tc.n);
    EXPECT_EQ(res->from.ToString(), "10.0.0.1:8080");
    EXPECT_TRUE(std::all_of(res->data.begin(), res->data.end(), [](uint8_t b) { return b == 'z'; }));
  }
}

// A server reads targets, which may be names: trojan's forward mode sends
// even an IP target as a name, so "127.0.0.1" stays a name here. An empty
// name is no target.
TEST(TrojanPacketConn, ServerReadsNamedTargets) {
  const Vec named = {3, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0, 53};
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "WaitReadFrom" : "ReadFrom");
    auto c = Script(Cat({Datagram(named, 3, 3), Datagram(kAddr4, 2, 2), Datagram({3, 0, 0, 53}, 1, 1)}));
    auto pc = std::make_shared<PacketConn>(c, Reads::Targets);
    Vec buf(1000);
    auto read = [&]() -> Result<std::pair<size_t, netip::Destination>> {
      if (pooled) {
        auto d = zarvo::testing::Await(pc->WaitReadFrom());
        if (!d) return Fail(d.error());
        const size_t n = d->data.size();
        d->release();
        return std::pair{n, d->from};
      }
      auto d = zarvo::testing::Await(pc->ReadFrom(buf));
      if (!d) return Fail(d.error());
      return std::pair{d->size, d->from};
    };
    auto first = read();
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->first, 3u);
    EXPECT_TRUE(first->second.IsName());
    EXPECT_EQ(first->second.ToString(), "127.0.0.1:53");
    auto second = read();
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(second->second.ToString(), "10.0.0.1:8080");
    auto empty = read();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Text(), "parse addr error");
  }
}

TEST(TrojanPacketConn, WriteToThenReadBack) {
  auto out = Script({});
  PacketConn writer(out);
  Vec payload(20000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  auto to = netip::Destination(*netip::ParseAddrPort("[2001:db8::1]:53"));
  auto n = zarvo::testing::Await(writer.WriteTo(payload, to));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, payload.size());
  Vec wire;
  for (const auto& w : out->writes) wire.insert(wire.end(), w.begin(), w.end());
  auto reader = std::make_shared<PacketConn>(Script(wire));
  Vec got;
  while (got.size() < payload.size()) {
    auto d = zarvo::testing::Await(reader->WaitReadFrom());
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->from.ToString(), "[2001:db8::1]:53");
    got.insert(got.end(), d->data.begin(), d->data.end());
  }
  EXPECT_EQ(got, payload);
}

TEST(TrojanRequest, LineEndsAreNotChecked) {
  struct Case {
    const char* name;
    Vec in;
    bool line_end;
    std::string err;
    uint8_t cmd = 0;
  } cases[] = {
      {"connect, odd line end", Cat({{1}, kAddr4, {'?', '!'}}), true, "", kCommandTCP},
      {"udp", Cat({{3}, kAddr4, kCRLF}), true, "", kCommandUDP},
      {"mux stream, no line end", Cat({{1}, kAddr4}), false, "", kCommandTCP},
      {"missing line end", Cat({{1}, kAddr4}), true, "EOF"},
      {"command 2", Cat({{2}, kAddr4, kCRLF}), true, "unknown command"},
      {"bad address", Cat({{1}, {5, 0, 0}}), true, "SOCKS error: 8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = zarvo::testing::Await(ReadCommand(Script(tc.in), tc.line_end));
    if (!tc.err.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), tc.err);
      continue;
    }
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->command, tc.cmd);
    EXPECT_EQ(res->destination.String(), "10.0.0.1:8080");
  }
}

}  // namespace
}  // namespace zarvo::trojan
