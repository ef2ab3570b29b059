// The published worked examples byte for byte, the record decoder's refusals
// and the script parser's errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/tls/restls/wire.h"

namespace zarvo::tlsengine::restls {
namespace {

std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : s)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}
template <class T>
std::string ToHex(const T& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}
std::vector<uint8_t> Range(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}
std::vector<uint8_t> Rep(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }
ConstBytes Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const Key& ExampleKey() {
  static const Key k = DeriveKey("correct horse battery staple");
  return k;
}
Random32 ExampleServerRandom() {
  Random32 r;
  auto v = Range(0x40, 32);
  std::copy(v.begin(), v.end(), r.begin());
  return r;
}

TEST(RestlsWire, KeyFromPassword) {
  EXPECT_EQ(ToHex(ExampleKey()), "83835c901015894cd1c2a147732c345ec2e56b225bfdc5f254a638a06d1dfdb1");
  // Used as written: no trimming.
  EXPECT_NE(ToHex(DeriveKey(" correct horse battery staple")), ToHex(ExampleKey()));
}

TEST(RestlsWire, Tls13SessionIdExample) {
  hello::ClientHello ch;
  ch.SetKeyShares({{0x0a0a, {0x00}}, {hello::kX25519, Range(0, 32)}});
  auto a = Tls13Auth(ExampleKey(), ch);
  ASSERT_TRUE(a);
  EXPECT_EQ(ToHex(*a), "11ee63d601acba62fe6a4b34eb27d670");
  EXPECT_EQ(ToHex(KeyedHash(ExampleKey(), {Hex("0a0a00 001d"), Range(0, 32)})),
            "11ee63d601acba62fe6a4b34eb27d670c883c2f69e8334f053b5fa10dd4c7290");
  // One PSK identity: its bytes join the hash; its age and the binders do not.
  std::vector<uint8_t> psk = Hex("000e 0008 0102030405060708 01020304 0021 20");
  auto binder = Rep(0x77, 32);
  psk.insert(psk.end(), binder.begin(), binder.end());
  ch.Set(hello::kExtPreSharedKey, psk);
  a = Tls13Auth(ExampleKey(), ch);
  ASSERT_TRUE(a);
  EXPECT_EQ(ToHex(*a), "1939dd8d7f12f41cf30d07cbdb57a4de");
  psk[12] ^= 0xff;  // the age
  ch.Set(hello::kExtPreSharedKey, psk);
  EXPECT_EQ(ToHex(*Tls13Auth(ExampleKey(), ch)), "1939dd8d7f12f41cf30d07cbdb57a4de");
  // A truncated identity list does not parse.
  ch.Set(hello::kExtPreSharedKey, Hex("000e 0008 0102"));
  EXPECT_FALSE(Tls13Auth(ExampleKey(), ch));
}

TEST(RestlsWire, ServerAuthExample) {
  auto s = ServerAuthMask(ExampleKey(), ExampleServerRandom());
  EXPECT_EQ(ToHex(s), "c83cbd9a59af609f49960e9e6a82fcd9");
  auto rec = Hex("1703030017");
  auto body = Rep(0x11, 23);
  rec.insert(rec.end(), body.begin(), body.end());
  for (size_t i = 0; i < 16; ++i) rec[5 + i] ^= s[i];
  EXPECT_EQ(ToHex(rec), "1703030017d92dac8b48be718e58871f8f7b93edc811111111111111");
}

TEST(RestlsWire, Tls12SessionIdExample) {
  auto x = Range(0, 32);
  auto p256 = Rep(0x01, 65);
  p256[0] = 0x04;
  auto p384 = Rep(0x02, 97);
  p384[0] = 0x04;
  auto ticket = Rep(0xab, 16);
  auto plain = Tls12SessionId(ExampleKey(), x, p256, p384, {});
  EXPECT_EQ(ToHex(plain), "259781fb6386761c284efeca81fe5ca42cfd4cb0c8c18c651a0803f7f7ab646b");
  auto withTicket = Tls12SessionId(ExampleKey(), x, p256, p384, ticket);
  EXPECT_EQ(ToHex(withTicket), "259781fb6386761cca81fe5ca42cfd4c8c651a0803f7f7abb49d24bfdfa63163");
  // The server's check finds each curve's slot, and only that one.
  EXPECT_TRUE(Tls12PointMatches(ExampleKey(), plain, hello::kX25519, x, false));
  EXPECT_TRUE(Tls12PointMatches(ExampleKey(), plain, hello::kSecp256r1, p256, false));
  EXPECT_TRUE(Tls12PointMatches(ExampleKey(), plain, hello::kSecp384r1, p384, false));
  EXPECT_FALSE(Tls12PointMatches(ExampleKey(), plain, hello::kSecp256r1, x, false));
  EXPECT_FALSE(Tls12PointMatches(ExampleKey(), plain, hello::kSecp521r1, x, false));
  EXPECT_TRUE(Tls12PointMatches(ExampleKey(), withTicket, hello::kSecp384r1, p384, true));
  EXPECT_TRUE(Tls12TicketMatches(ExampleKey(), withTicket, ticket));
  EXPECT_FALSE(Tls12TicketMatches(ExampleKey(), plain, ticket));
  EXPECT_FALSE(Tls12PointMatches(DeriveKey("other"), plain, hello::kX25519, x, false));
}

RecordKeys Keys(std::string_view label, bool gcm = false) {
  return RecordKeys{ExampleKey(), ExampleServerRandom(), label, gcm};
}

TEST(RestlsWire, ServerRecordExample) {
  std::vector<uint8_t> rec;
  SealRecord(Keys(kToClient), 0, {}, Str("hello"), Rep(0x5a, 11), uint8_t{1}, rec);
  EXPECT_EQ(ToHex(rec), "170303001cd5503846787b5b92ded2411968656c6c6f5a5a5a5a5a5a5a5a5a5a5a");
  auto o = OpenRecord(Keys(kToClient), 0, {}, rec);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->response, uint8_t{1});
  EXPECT_EQ(std::string(o->data.begin(), o->data.end()), "hello");
}

TEST(RestlsWire, FirstClientRecordsExample) {
  auto fin = Hex("1703030035");
  auto cd = Rep(0xcd, 53);
  fin.insert(fin.end(), cd.begin(), cd.end());
  std::vector<uint8_t> rec;
  SealRecord(Keys(kToServer), 0, fin, Str("GET / HTTP/1.1\r\n"), {}, std::nullopt, rec);
  EXPECT_EQ(ToHex(rec), "170303001c876b0544d1136268f697f44b474554202f20485454502f312e310d0a");
  auto o = OpenRecord(Keys(kToServer), 0, fin, rec);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->response);
  // Without the Finished, or under the other label, the tag is wrong.
  EXPECT_EQ(OpenRecord(Keys(kToServer), 0, {}, rec).error().Text(), "restls: bad record tag");
  EXPECT_FALSE(OpenRecord(Keys(kToClient), 0, fin, rec));

  std::vector<uint8_t> second;
  SealRecord(Keys(kToServer), 1, {}, {}, Rep(0, 40), std::nullopt, second);
  EXPECT_EQ(ToHex(second), "170303003424bed3f89ad81e50bee9e6df" + std::string(80, '0'));
  o = OpenRecord(Keys(kToServer), 1, {}, second);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->data.empty());
  // The counter is part of the tag: a replayed record fails at the next one.
  EXPECT_FALSE(OpenRecord(Keys(kToServer), 2, {}, second));
}

TEST(RestlsWire, GcmImitationExample) {
  std::vector<uint8_t> rec;
  SealRecord(Keys(kToClient, true), 0, {}, Str("hi"), {}, std::nullopt, rec);
  EXPECT_EQ(ToHex(rec), "17030300160000000000000001b7af4b9a1dc0ba17ae7b80af6869");
  ASSERT_TRUE(OpenRecord(Keys(kToClient, true), 0, {}, rec));
  // The explicit nonce must be counter + 1.
  EXPECT_EQ(OpenRecord(Keys(kToClient, true), 1, {}, rec).error().Text(), "restls: bad explicit nonce");
}

TEST(RestlsWire, DecoderRefusals) {
  std::vector<uint8_t> good;
  SealRecord(Keys(kToClient), 0, {}, Str("hello"), Rep(0x5a, 11), uint8_t{1}, good);
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::string err;
  };
  std::vector<Case> cases = {
      {"handshake type", [](auto& r) { r[0] = 0x16; }, "restls: bad record header"},
      {"version", [](auto& r) { r[2] = 0x01; }, "restls: bad record header"},
      {"truncated", [](auto& r) { r.pop_back(); }, "restls: bad record header"},
      {"too short for the Restls header",
       [](auto& r) {
         r.resize(5 + 11);
         r[3] = 0;
         r[4] = 11;
       },
       "restls: short record"},
      {"tag", [](auto& r) { r[5] ^= 1; }, "restls: bad record tag"},
      {"masked length", [](auto& r) { r[13] ^= 1; }, "restls: bad record tag"},
      {"padding", [](auto& r) { r.back() ^= 0x80; }, "restls: bad record tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = good;
    c.edit(r);
    auto o = OpenRecord(Keys(kToClient), 0, {}, r);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Text(), c.err);
  }
}

// Records the tag accepts but whose fields make no sense: a sender with the
// key wrote them, so they are refused by what the fields say.
TEST(RestlsWire, AuthenticRecordsWithBadFields) {
  // data_len beyond the body, and an unknown command: sealed by hand.
  auto forge = [](uint16_t dataLen, uint8_t cmd, size_t body) {
    std::vector<uint8_t> rec;
    SealRecord(Keys(kToServer), 0, {}, {}, Rep(0x33, body), std::nullopt, rec);
    // Recompute mask and tag for the forged fields the way a sender would.
    std::vector<uint8_t> out;
    auto k = Keys(kToServer);
    std::vector<uint8_t> b(rec.begin() + 17, rec.end());
    auto prefix = [&] {
      std::vector<uint8_t> p(k.server_random.begin(), k.server_random.end());
      p.insert(p.end(), k.label.begin(), k.label.end());
      p.insert(p.end(), 8, 0);
      return p;
    }();
    auto maskIn = prefix;
    maskIn.insert(maskIn.end(), b.begin(), b.begin() + std::min<size_t>(32, b.size()));
    auto m = KeyedHash(k.key, {maskIn});
    rec[13] = static_cast<uint8_t>(dataLen >> 8) ^ m[0];
    rec[14] = static_cast<uint8_t>(dataLen) ^ m[1];
    rec[15] = cmd ^ m[2];
    rec[16] = 0 ^ m[3];
    auto tagIn = prefix;
    tagIn.insert(tagIn.end(), rec.begin(), rec.begin() + 5);
    tagIn.insert(tagIn.end(), rec.begin() + 13, rec.end());
    auto t = KeyedHash(k.key, {tagIn});
    std::copy(t.begin(), t.begin() + 8, rec.begin() + 5);
    return rec;
  };
  auto over = OpenRecord(Keys(kToServer), 0, {}, forge(11, 0, 10));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "restls: data length exceeds the record");
  auto cmd = OpenRecord(Keys(kToServer), 0, {}, forge(0, 7, 10));
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().Text(), "restls: unknown command");
  EXPECT_TRUE(OpenRecord(Keys(kToServer), 0, {}, forge(10, 0, 10)));
}

RandomSource Counting() {
  auto n = std::make_shared<uint32_t>(0);
  return [n](Bytes b) {
    // Big-endian draws 0, 1, 2, ... in turn.
    uint32_t v = (*n)++;
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<uint8_t>(i + 4 >= b.size() ? v >> (8 * (b.size() - 1 - i)) : 0);
  };
}

TEST(RestlsScript, ParsesTheReferenceScript) {
  auto s = Script::Parse("200?100,200?100,1200?200<1,1100~300,1000~100<1,2500~500,1300~50,1300~50,100~1200",
                         Counting());
  ASSERT_TRUE(s) << s.error().Text();
  const auto& l = (*s)->Lines();
  ASSERT_EQ(l.size(), 9u);
  // "?r" is drawn once at load (draws 0, 1, 2 here).
  EXPECT_EQ(l[0].len, 200);
  EXPECT_EQ(l[1].len, 201);
  EXPECT_EQ(l[2].len, 1202);
  EXPECT_EQ(l[2].response, uint8_t{1});
  EXPECT_EQ(l[3].len, 1100);
  EXPECT_EQ(l[3].range, 300);
  EXPECT_FALSE(l[3].response);
  EXPECT_EQ(l[4].response, uint8_t{1});
  EXPECT_EQ(l[8].range, 1200);
  // Blanks anywhere are dropped; "" has no lines.
  auto spaced = Script::Parse(" 10 ~ 5 < 3 ,\t20\n", Counting());
  ASSERT_TRUE(spaced);
  ASSERT_EQ((*spaced)->Lines().size(), 2u);
  EXPECT_EQ((*spaced)->Lines()[0].response, uint8_t{3});
  EXPECT_TRUE((*Script::Parse("", Counting()))->Lines().empty());
  EXPECT_EQ((*Script::Parse("0<0", Counting()))->Lines()[0].response, uint8_t{0});
}

TEST(RestlsScript, DrawsStayInTheirRange) {
  // "200?10" gives 200..209, "~r" per use len + 0..r-1.
  RandomSource sys = SystemRandom();
  for (int i = 0; i < 200; ++i) {
    auto s = Script::Parse("200?10,5~3", sys);
    ASSERT_TRUE(s);
    EXPECT_GE((*s)->Lines()[0].len, 200);
    EXPECT_LE((*s)->Lines()[0].len, 209);
    size_t d = (*s)->Draw((*s)->Lines()[1], sys);
    EXPECT_GE(d, 5u);
    EXPECT_LE(d, 7u);
  }
  // A line beyond a record's room is cut to it.
  auto big = Script::Parse("60000", sys);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)->Draw((*big)->Lines()[0], sys), kMaxBody);
}

TEST(RestlsScript, Errors) {
  struct Case {
    std::string text, err;
  };
  const std::vector<Case> cases = {
      {"100,,200", "restls: bad script line 2 \"\": empty line"},
      {"100,", "restls: bad script line 2 \"\": empty line"},
      {"~100", "restls: bad script line 1 \"~100\": a line starts with its length"},
      {"65535", "restls: bad script line 1 \"65535\": length must be below 65535"},
      {"99999999999999999999",
       "restls: bad script line 1 \"99999999999999999999\": length must be below 65535"},
      {"100~", "restls: bad script line 1 \"100~\": \"~\" needs a range"},
      {"100?0", "restls: bad script line 1 \"100?0\": \"?\" needs a range of at least 1"},
      {"60000~6000", "restls: bad script line 1 \"60000~6000\": length and range must stay below 65536"},
      {"100<", "restls: bad script line 1 \"100<\": \"<\" needs a count"},
      {"100<255", "restls: bad script line 1 \"100<255\": count must be at most 254"},
      {"100~5?5", "restls: bad script line 1 \"100~5?5\": unexpected \"?\""},
      {"10,100x", "restls: bad script line 2 \"100x\": unexpected \"x\""},
      {"100<1~5", "restls: bad script line 1 \"100<1~5\": unexpected \"~\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = Script::Parse(c.text, Counting());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace zarvo::tlsengine::restls
