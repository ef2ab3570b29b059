#include "engine/transport/shadowtls/records.h"

#include <gtest/gtest.h>

#include "engine/transport/vless/tests/fixture.h"
#include "tests/support/coro.h"

namespace zarvo::shadowtls {
namespace {

using ScriptConn = vless::testutil::ChunkConn;
using zarvo::testing::RunOn;
using zarvo::testing::TestRuntime;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::array<uint8_t, 32> kRandom = [] {
  std::array<uint8_t, 32> r{};
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 7 + 1);
  return r;
}();

size_t RecordLen(const std::vector<uint8_t>& rec) { return static_cast<size_t>(rec[3] << 8 | rec[4]); }

std::shared_ptr<VerifiedConn> Verified(std::shared_ptr<ScriptConn> c, uint8_t out, uint8_t in) {
  Hmac add("pw"), verify("pw");
  HmacReset(add, kRandom, out);
  HmacReset(verify, kRandom, in);
  return std::make_shared<VerifiedConn>(c, std::move(add), std::move(verify), std::nullopt);
}

// The records a byte stream holds, in order.
std::vector<std::vector<uint8_t>> SplitRecords(const std::vector<std::vector<uint8_t>>& writes) {
  std::vector<uint8_t> stream;
  for (const auto& w : writes) stream.insert(stream.end(), w.begin(), w.end());
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at + kHeaderLen <= stream.size();) {
    size_t end = std::min(stream.size(), at + kHeaderLen + (stream[at + 3] << 8 | stream[at + 4]));
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                     stream.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return out;
}

// Record sizes of a 40000-byte write and of an empty one, both layers, and
// the carrier writes they take (version 3 sends the records of one write
// together).
TEST(Records, WritesCutIntoRecords) {
  auto ex = TestRuntime().NextExecutor();
  struct Case {
    bool verified;
    size_t len;
    std::vector<size_t> payloads;  // record payloads (tags excluded)
    size_t writes;
  };
  for (const Case& c : std::vector<Case>{{false, 40000, {16384, 16384, 7232}, 3},
                                         {true, 40000, {16384, 16384, 7232}, 1},
                                         {true, 5 * 16384 + 1, {16384, 16384, 16384, 16384, 16384, 1}, 2},
                                         {false, 0, {0}, 1},
                                         {true, 0, {}, 0}}) {
    auto raw = std::make_shared<ScriptConn>(ex);
    net::ConnPtr conn =
        c.verified ? net::ConnPtr(Verified(raw, 'C', 'S')) : std::make_shared<ShadowConn>(raw);
    std::vector<uint8_t> data(c.len, 0x61);
    auto n = RunOn(ex, conn->Write(data));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.len);
    EXPECT_EQ(raw->writes.size(), c.writes) << c.verified << " " << c.len;
    auto records = SplitRecords(raw->writes);
    ASSERT_EQ(records.size(), c.payloads.size()) << c.verified << " " << c.len;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      const auto& rec = records[i];
      size_t extra = c.verified ? kTagLen : 0;
      EXPECT_EQ(rec.size(), kHeaderLen + extra + c.payloads[i]);
      EXPECT_EQ(RecordLen(rec), extra + c.payloads[i]);
      EXPECT_EQ(rec[0], 23);
      EXPECT_EQ(rec[1], 3);
      EXPECT_EQ(rec[2], 3);
    }
  }
}

// Tags chain over the whole direction: the same payload twice gets two
// tags, and a reader with the matching chain accepts both.
TEST(Records, VerifiedRoundTripAndChainedTags) {
  auto ex = TestRuntime().NextExecutor();
  auto out = std::make_shared<ScriptConn>(ex);
  auto w = Verified(out, 'C', 'S');
  auto data = Bytes("same");
  ASSERT_TRUE(RunOn(ex, w->Write(data)));
  ASSERT_TRUE(RunOn(ex, w->Write(data)));
  ASSERT_EQ(out->writes.size(), 2u);
  EXPECT_NE(std::vector<uint8_t>(out->writes[0].begin() + 5, out->writes[0].begin() + 9),
            std::vector<uint8_t>(out->writes[1].begin() + 5, out->writes[1].begin() + 9));

  auto in = std::make_shared<ScriptConn>(ex);
  in->Feed(out->writes[0]);
  in->Feed(out->writes[1]);
  auto r = Verified(in, 'S', 'C');
  std::vector<uint8_t> buf(16);
  for (int i = 0; i < 2; ++i) {
    auto n = RunOn(ex, r->Read(buf));
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "same");
  }
  EXPECT_TRUE(in->writes.empty());
}

// The reader takes records however their bytes arrive: several in one
// read, one cut into pieces, and one longer than the writers' 16384 bytes
// (a peer may send up to 65535).
TEST(Records, VerifiedReaderReassembles) {
  auto ex = TestRuntime().NextExecutor();
  auto out = std::make_shared<ScriptConn>(ex);
  auto w = Verified(out, 'C', 'S');
  std::vector<uint8_t> want;
  for (size_t len : {size_t(1), 5 * kMaxPayload + 1, size_t(300)}) {
    std::vector<uint8_t> d(len);
    for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(i * 31 + len);
    ASSERT_TRUE(RunOn(ex, w->Write(d)));
    want.insert(want.end(), d.begin(), d.end());
  }
  auto records = SplitRecords(out->writes);
  Hmac chain("pw");
  HmacReset(chain, kRandom, 'C');
  std::vector<uint8_t> stream;
  for (const auto& rec : records) {
    chain.Write(std::span<const uint8_t>(rec).subspan(kHeaderLen + kTagLen));
    chain.Write(std::span<const uint8_t>(rec).subspan(kHeaderLen, kTagLen));
    stream.insert(stream.end(), rec.begin(), rec.end());
  }
  std::vector<uint8_t> long_payload(40000);
  for (size_t i = 0; i < long_payload.size(); ++i) long_payload[i] = static_cast<uint8_t>(i * 7);
  chain.Write(long_payload);
  auto tag = chain.Value();
  std::vector<uint8_t> long_record{23, 3, 3, static_cast<uint8_t>((kTagLen + 40000) >> 8),
                                   static_cast<uint8_t>(kTagLen + 40000)};
  long_record.insert(long_record.end(), tag.begin(), tag.begin() + kTagLen);
  long_record.insert(long_record.end(), long_payload.begin(), long_payload.end());
  stream.insert(stream.end(), long_record.begin(), long_record.end());
  want.insert(want.end(), long_payload.begin(), long_payload.end());

  auto in = std::make_shared<ScriptConn>(ex);
  const size_t pieces[] = {1, 7, 20000, 3, 65536};
  for (size_t at = 0, i = 0; at < stream.size(); ++i) {
    size_t n = std::min(pieces[i % std::size(pieces)], stream.size() - at);
    in->Feed({stream.begin() + static_cast<std::ptrdiff_t>(at),
              stream.begin() + static_cast<std::ptrdiff_t>(at + n)});
    at += n;
  }
  auto r = Verified(in, 'S', 'C');
  std::vector<uint8_t> got, buf(1000);
  while (got.size() < want.size()) {
    auto n = RunOn(ex, r->Read(buf));
    ASSERT_TRUE(n) << n.error().Text();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_TRUE(got == want);
  EXPECT_TRUE(in->writes.empty());
}

// What the reader answers to foreign input: an alert is taken silently, a
// foreign type or a forged tag gets one 31-byte alert back.
TEST(Records, VerifiedReaderFailures) {
  auto ex = TestRuntime().NextExecutor();
  auto good = [&] {
    auto out = std::make_shared<ScriptConn>(ex);
    auto w = Verified(out, 'S', 'C');
    auto d = Bytes("x");
    (void)RunOn(ex, w->Write(d));
    return out->writes[0];
  }();
  auto forged = good;
  forged[6] ^= 1;
  struct Case {
    std::vector<uint8_t> record;
    std::string error;
    size_t alerts;
  };
  for (const Case& c : std::vector<Case>{
           {{21, 3, 3, 0, 2, 1, 0}, "shadow-tls: remote alert: use of closed network connection", 0},
           {{20, 3, 3, 0, 1, 1}, "shadow-tls: unexpected TLS record type: 20", 1},
           {forged, "shadow-tls: application data verification failed", 1},
       }) {
    auto in = std::make_shared<ScriptConn>(ex);
    in->Feed(c.record);
    auto r = Verified(in, 'C', 'S');
    std::vector<uint8_t> buf(16);
    auto n = RunOn(ex, r->Read(buf));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), c.error);
    ASSERT_EQ(in->writes.size(), c.alerts);
    if (c.alerts) {
      EXPECT_EQ(in->writes[0].size(), kAlertLen);
      EXPECT_EQ(std::vector<uint8_t>(in->writes[0].begin(), in->writes[0].begin() + 5),
                (std::vector<uint8_t>{0x15, 3, 3, 0, 0x1a}));
    }
  }
}

// A time-out in the middle of a header neither alerts nor loses the bytes
// already read: the next read completes the record.
TEST(Records, TimeoutResumesRecord) {
  auto ex = TestRuntime().NextExecutor();
  auto out = std::make_shared<ScriptConn>(ex);
  auto w = Verified(out, 'C', 'S');
  auto d = Bytes("resumed");
  ASSERT_TRUE(RunOn(ex, w->Write(d)));
  auto rec = out->writes[0];
  auto in = std::make_shared<ScriptConn>(ex);
  in->Feed({rec.begin(), rec.begin() + 3});
  in->FeedError(errs::DeadlineExceeded());
  in->Feed({rec.begin() + 3, rec.end()});
  auto r = Verified(in, 'S', 'C');
  std::vector<uint8_t> buf(32);
  auto first = RunOn(ex, r->Read(buf));
  ASSERT_FALSE(first);
  EXPECT_TRUE(Is(first.error(), errs::DeadlineExceeded()));
  EXPECT_TRUE(in->writes.empty());
  auto n = RunOn(ex, r->Read(buf));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "resumed");
}

// The version 2 client leads its first record with the hashcode of what it
// read and reports only the caller's bytes; later writes carry none.
TEST(Records, ClientConnHashcodeOnFirstWrite) {
  auto ex = TestRuntime().NextExecutor();
  auto raw = std::make_shared<ScriptConn>(ex);
  raw->Feed(Bytes("server handshake bytes"));
  auto hash = std::make_shared<HashReadConn>(raw, "pw");
  std::vector<uint8_t> buf(64);
  ASSERT_TRUE(RunOn(ex, hash->Read(buf)));
  auto want = hash->Sum();
  auto c = std::make_shared<ClientConn>(raw, hash);
  auto d = Bytes("abc");
  auto n = RunOn(ex, c->Write(d));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  ASSERT_TRUE(RunOn(ex, c->Write(d)));
  ASSERT_EQ(raw->writes.size(), 2u);
  EXPECT_EQ(RecordLen(raw->writes[0]), 11u);
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 8, raw->writes[0].begin() + 5));
  EXPECT_EQ(RecordLen(raw->writes[1]), 3u);
  EXPECT_EQ(c->Upstream(), raw.get());
}

std::vector<uint8_t> ServerHello(std::vector<uint8_t> exts, uint8_t sidLen = 32) {
  std::vector<uint8_t> body = {3, 3};
  body.insert(body.end(), 32, 0x11);
  body.push_back(sidLen);
  body.insert(body.end(), sidLen, 0x22);
  body.insert(body.end(), {0x13, 0x01, 0});
  body.push_back(static_cast<uint8_t>(exts.size() >> 8));
  body.push_back(static_cast<uint8_t>(exts.size()));
  body.insert(body.end(), exts.begin(), exts.end());
  std::vector<uint8_t> msg = {2, 0, static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  std::vector<uint8_t> rec = {22, 3, 3, static_cast<uint8_t>(msg.size() >> 8),
                              static_cast<uint8_t>(msg.size())};
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

TEST(Records, ServerHelloTLS13) {
  struct Case {
    std::vector<uint8_t> rec;
    bool want;
  };
  auto cut = ServerHello({0, 43, 0, 2, 3, 4});
  cut.resize(cut.size() - 3);
  for (const Case& c : std::vector<Case>{
           {ServerHello({0, 43, 0, 2, 3, 4}), true},
           {ServerHello({0, 51, 0, 0, 0, 43, 0, 2, 3, 4}), true},
           {ServerHello({0, 43, 0, 2, 3, 3}), false},
           {ServerHello({0, 43, 0, 3, 3, 4, 0}), false},
           {ServerHello({}), false},
           {ServerHello({0, 43, 0, 9, 3, 4}), false},  // extension overruns
           {cut, false},
       })
    EXPECT_EQ(IsServerHelloSupportTLS13(c.rec), c.want);
}

// The handshake reader passes a record it cannot check unchanged and takes
// the authorisation back; a signed record with a forged tag fails.
TEST(Records, StreamWrapper) {
  auto ex = TestRuntime().NextExecutor();
  auto sh = ServerHello({0, 43, 0, 2, 3, 4});
  std::vector<uint8_t> short9 = {23, 3, 3, 0, 4, 1, 2, 3, 4};
  std::vector<uint8_t> forged = {23, 3, 3, 0, 6, 1, 2, 3, 4, 5, 6};
  {
    auto raw = std::make_shared<ScriptConn>(ex);
    raw->Feed(sh);
    raw->Feed(short9);
    auto w = std::make_shared<StreamWrapper>(raw, "pw");
    std::vector<uint8_t> buf(4096);
    auto n = RunOn(ex, w->Read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, sh.size());
    EXPECT_TRUE(w->IsTLS13());
    EXPECT_FALSE(w->Authorized());
    n = RunOn(ex, w->Read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), short9);
    EXPECT_FALSE(w->Authorized());
  }
  {
    auto raw = std::make_shared<ScriptConn>(ex);
    raw->Feed(sh);
    raw->Feed(forged);
    auto w = std::make_shared<StreamWrapper>(raw, "pw");
    std::vector<uint8_t> buf(4096);
    ASSERT_TRUE(RunOn(ex, w->Read(buf)));
    auto n = RunOn(ex, w->Read(buf));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), "shadow-tls v3: HMAC mismatch, possible data corruption");
  }
}

}  // namespace
}  // namespace zarvo::shadowtls
