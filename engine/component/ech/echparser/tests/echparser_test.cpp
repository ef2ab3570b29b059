#include <gtest/gtest.h>

#include "engine/component/ech/echparser/echparser.h"

namespace zarvo::echparser {
namespace {

using V = std::vector<uint8_t>;

void Put16(V& v, size_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

// Contents of a 0xfe0d entry, from config_id on.
V Contents(V suites = {0, 1, 0, 1}, V exts = {}, std::string name = "public.example") {
  V c{7};       // config_id
  Put16(c, 0x20);  // kem_id
  Put16(c, 32);
  c.insert(c.end(), 32, 0xAB);  // public_key
  Put16(c, suites.size());
  c.insert(c.end(), suites.begin(), suites.end());
  c.push_back(64);  // maximum_name_length
  c.push_back(static_cast<uint8_t>(name.size()));
  c.insert(c.end(), name.begin(), name.end());
  Put16(c, exts.size());
  c.insert(c.end(), exts.begin(), exts.end());
  return c;
}

V Entry(uint16_t version, const V& contents, int length_delta = 0) {
  V e;
  Put16(e, version);
  Put16(e, static_cast<size_t>(static_cast<int>(contents.size()) + length_delta));
  e.insert(e.end(), contents.begin(), contents.end());
  return e;
}

V List(std::initializer_list<V> entries, int length_delta = 0, V trailing = {}) {
  V body;
  for (auto& e : entries) body.insert(body.end(), e.begin(), e.end());
  body.insert(body.end(), trailing.begin(), trailing.end());
  V out;
  Put16(out, static_cast<size_t>(static_cast<int>(body.size()) + length_delta));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(EchParserTest, Cases) {
  V exts{0xfe, 0x01, 0, 2, 'h', 'i'};
  struct Case {
    std::string name;
    V input;
    size_t records;  // when accepted
    std::string err;
  } cases[] = {
      {"empty list", {0, 0}, 0, ""},
      {"too short", {0}, 0, "tls: malformed ECHConfigList"},
      {"nothing", {}, 0, "tls: malformed ECHConfigList"},
      {"length one short", List({Entry(0xfe0d, Contents())}, -1), 0, "tls: malformed ECHConfigList"},
      {"length one long", List({Entry(0xfe0d, Contents())}, +1), 0, "tls: malformed ECHConfigList"},
      {"one entry", List({Entry(0xfe0d, Contents())}), 1, ""},
      {"other version skipped", List({Entry(0xfe0a, V{1, 2, 3}), Entry(0xfe0d, Contents())}), 1, ""},
      {"only skipped", List({Entry(0xfe0a, V{1, 2, 3})}), 0, ""},
      {"three bytes left", List({Entry(0xfe0d, Contents())}, 0, V{0xfe, 0x0d, 0}), 0, "tls: malformed ECHConfig"},
      {"declared length past the end", List({Entry(0xfe0d, Contents(), +1)}), 0,
       "tls: malformed ECHConfig, invalid length field"},
      {"skipped entry past the end", List({Entry(0xfe0a, V{1, 2, 3}, +5)}), 0,
       "tls: malformed ECHConfig, invalid length field"},
      {"half a cipher suite", List({Entry(0xfe0d, Contents({0, 1, 0, 1, 0, 2}))}), 0,
       "tls: malformed ECHConfig, invalid cipher_suites aead_id field"},
      {"odd cipher suite byte", List({Entry(0xfe0d, Contents({0, 1, 0, 1, 0}))}), 0,
       "tls: malformed ECHConfig, invalid cipher_suites kdf_id field"},
      {"extension", List({Entry(0xfe0d, Contents({0, 1, 0, 1}, exts))}), 1, ""},
      {"extension data cut", List({Entry(0xfe0d, Contents({0, 1, 0, 1}, {0xfe, 0x01, 0, 5, 'h'}))}), 0,
       "tls: malformed ECHConfig, invalid extensions data field"},
      {"extension type cut", List({Entry(0xfe0d, Contents({0, 1, 0, 1}, {0xfe}))}), 0,
       "tls: malformed ECHConfig, invalid extensions type field"},
      {"truncated in public key", List({Entry(0xfe0d, V{7, 0, 0x20, 0, 32, 1, 2})}), 0,
       "tls: malformed ECHConfig, invalid public_key field"},
      {"no kem", List({Entry(0xfe0d, V{7, 0})}), 0, "tls: malformed ECHConfig, invalid kem_id field"},
      {"no config id", List({Entry(0xfe0d, V{})}), 0, "tls: malformed ECHConfig, invalid config_id field"},
  };
  for (auto& c : cases) {
    auto r = ParseECHConfigList(c.input);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->size(), c.records) << c.name;
      for (auto& rec : *r) EXPECT_EQ(rec.raw.size(), rec.Length + 4u) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
    }
  }
}

// An entry whose declared length ends inside its fields is refused, naming
// the field that does not fit; nothing is read from the entry after it.
TEST(EchParserTest, DeclaredLengthBoundsTheFields) {
  // Offsets in Contents(): config_id 0, kem_id 1, public_key 3 (2 + 32),
  // cipher_suites 37 (2 + 4), maximum_name_length 43, public_name 44
  // (1 + 14), extensions 59 (2).
  const V contents = Contents();
  ASSERT_EQ(contents.size(), 61u);
  // The first `length` bytes of the contents under that declared length,
  // then `next`.
  auto cut = [&](size_t length, const V& next) {
    V e;
    Put16(e, 0xfe0d);
    Put16(e, length);
    e.insert(e.end(), contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(length));
    return List({e, next});
  };
  const V full = Entry(0xfe0d, Contents());
  // An entry of another version that reads as the tail of a cut entry: the
  // cipher suite {0xfe0a, 5}, no name, no extensions.
  const V skipped = Entry(0xfe0a, V{0, 0, 0, 0, 0});
  struct Case {
    std::string name;
    V input;
    std::string field;
  } cases[] = {
      {"nothing declared", cut(0, full), "config_id"},
      {"kem id cut", cut(2, full), "kem_id"},
      {"public key cut", cut(20, full), "public_key"},
      {"suites taken from the next entry", cut(39, skipped), "cipher_suites"},
      {"half the suites", cut(41, full), "cipher_suites"},
      {"no maximum name length", cut(43, full), "maximum_name_length"},
      {"name cut", cut(58, full), "public_name"},
      {"extensions length cut", cut(60, full), "extensions"},
      {"extension block past the entry",
       List({Entry(0xfe0d, Contents({0, 1, 0, 1}, {0xfe, 0x01, 0, 2, 'h', 'i'}), -1), full}), "extensions"},
  };
  for (auto& c : cases) {
    auto r = ParseECHConfigList(c.input);
    ASSERT_FALSE(r.has_value()) << c.name << ": " << r->size() << " records";
    EXPECT_EQ(r.error().Text(), "tls: malformed ECHConfig, invalid " + c.field + " field") << c.name;
  }
  // The whole contents under their own length still parse.
  auto whole = ParseECHConfigList(cut(contents.size(), skipped));
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  EXPECT_EQ(whole->size(), 1u);
}

TEST(EchParserTest, Fields) {
  V exts{0xfe, 0x01, 0, 2, 'h', 'i'};
  auto r = ParseECHConfigList(List({Entry(0xfe0d, Contents({0, 1, 0, 1, 0, 3, 0, 2}, exts))}));
  ASSERT_TRUE(r.has_value());
  auto& c = r->at(0);
  EXPECT_EQ(c.Version, 0xfe0d);
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, 0x20);
  EXPECT_EQ(c.PublicKey, V(32, 0xAB));
  ASSERT_EQ(c.SymmetricCipherSuite.size(), 2u);
  EXPECT_EQ(c.SymmetricCipherSuite[1].KDFID, 3);
  EXPECT_EQ(c.SymmetricCipherSuite[1].AEADID, 2);
  EXPECT_EQ(c.MaxNameLength, 64);
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "public.example");
  ASSERT_EQ(c.Extensions.size(), 1u);
  EXPECT_EQ(c.Extensions[0].Type, 0xfe01);
  EXPECT_EQ(c.Extensions[0].Data, (V{'h', 'i'}));

  // An empty extensions block gives no extensions.
  auto e = ParseECHConfigList(List({Entry(0xfe0d, Contents())}));
  EXPECT_TRUE(e->at(0).Extensions.empty());

  // Bytes after the extensions block, inside the declared length, are part
  // of the entry (raw) but not examined.
  V padded = Contents();
  padded.insert(padded.end(), {1, 2, 3});
  auto p = ParseECHConfigList(List({Entry(0xfe0d, padded), Entry(0xfe0d, Contents())}));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ(p->at(0).raw.size(), padded.size() + 4);

  auto err = ParseECHConfig(V{0xfe});
  ASSERT_FALSE(err.has_value());
  ASSERT_NE(As<EchConfigErr>(err.error()), nullptr);
  EXPECT_EQ(As<EchConfigErr>(err.error())->field, "version");
}

}  // namespace
}  // namespace zarvo::echparser
