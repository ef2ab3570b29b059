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

  // A declared length shorter than the contents: the record is still read
  // field by field, raw is cut at the declared length, and the list moves
  // on by the declared length (here onto the rest of the contents, which is
  // no valid entry).
  V contents = Contents();
  auto shortlen = ParseECHConfig(Entry(0xfe0d, contents, -4));
  ASSERT_TRUE(shortlen.has_value());
  EXPECT_EQ(shortlen->second.raw.size(), contents.size());
  EXPECT_EQ(std::string(shortlen->second.PublicName.begin(), shortlen->second.PublicName.end()), "public.example");

  auto err = ParseECHConfig(V{0xfe});
  ASSERT_FALSE(err.has_value());
  ASSERT_NE(As<EchConfigErr>(err.error()), nullptr);
  EXPECT_EQ(As<EchConfigErr>(err.error())->field, "version");
}

}  // namespace
}  // namespace zarvo::echparser
