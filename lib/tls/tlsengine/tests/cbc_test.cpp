// TLS 1.2 CBC records at the record layer: what this side seals opens, and
// records made here by hand with libcrypto, as other stacks may make them
// (any padding length up to 255), open too; every damaged record, a bad
// padding under a good MAC included, fails with the one error that tells
// nothing about what was wrong.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "lib/tls/tlsengine/record.h"

namespace zarvo::tlsengine {
namespace {

constexpr const char* kBadRecordMac = "local error: tls: bad record MAC";

struct Keys {
  const CipherSuite* suite;
  std::vector<uint8_t> key, mac_key;
  bool etm;

  RecordCipher Cipher() const {
    auto c = RecordCipher::New12(*suite, key, {}, mac_key, etm);
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }
};

Keys KeysFor(uint16_t id, bool etm) {
  const auto* s = FindTLS12Suite(id);
  Keys k{s, std::vector<uint8_t>(s->key_len), std::vector<uint8_t>(s->MacLen()), etm};
  for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(0x11 * i + 3);
  for (size_t i = 0; i < k.mac_key.size(); ++i) k.mac_key[i] = static_cast<uint8_t>(0x2b + 7 * i);
  return k;
}

std::vector<uint8_t> Data(size_t n, uint8_t salt = 0) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 31 + salt);
  return d;
}

const EVP_MD* MdOf(RecordMac m) {
  return m == RecordMac::SHA1 ? EVP_sha1() : m == RecordMac::SHA256 ? EVP_sha256() : EVP_sha384();
}
const EVP_CIPHER* CipherOf(const CipherSuite& s) {
  return s.tdes ? EVP_des_ede3_cbc() : s.key_len == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
}

std::vector<uint8_t> Hmac(const Keys& k, uint64_t seq, uint8_t type, std::span<const uint8_t> data) {
  std::vector<uint8_t> in;
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<uint8_t>(seq >> (56 - 8 * i)));
  in.insert(in.end(),
            {type, 3, 3, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
  in.insert(in.end(), data.begin(), data.end());
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  HMAC(MdOf(k.suite->mac), k.mac_key.data(), static_cast<int>(k.mac_key.size()), in.data(), in.size(),
       out.data(), &n);
  out.resize(n);
  return out;
}

std::vector<uint8_t> CbcEncrypt(const Keys& k, std::span<const uint8_t> iv, std::span<const uint8_t> plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(plain.size());
  int n = 0;
  EVP_EncryptInit_ex(ctx, CipherOf(*k.suite), nullptr, k.key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// `n` padding bytes of `value`, then the length byte; RFC 5246 asks for
// value and length n.
std::vector<uint8_t> Padding(size_t n, uint8_t value, uint8_t length) {
  std::vector<uint8_t> p(n, value);
  p.push_back(length);
  return p;
}
std::vector<uint8_t> Padding(size_t n) {
  return Padding(n, static_cast<uint8_t>(n), static_cast<uint8_t>(n));
}

// A record built by hand: the data (and its MAC, MAC-then-encrypt), then
// `padding` (length byte included), encrypted.
std::vector<uint8_t> HandMade(const Keys& k, uint64_t seq, uint8_t type, std::span<const uint8_t> data,
                              const std::vector<uint8_t>& padding) {
  size_t bs = k.suite->tdes ? 8 : 16;
  std::vector<uint8_t> iv(bs, 0x5c), inner(data.begin(), data.end());
  if (!k.etm) {
    auto mac = Hmac(k, seq, type, data);
    inner.insert(inner.end(), mac.begin(), mac.end());
  }
  inner.insert(inner.end(), padding.begin(), padding.end());
  auto ct = CbcEncrypt(k, iv, inner);
  std::vector<uint8_t> body = iv;
  body.insert(body.end(), ct.begin(), ct.end());
  if (k.etm) {
    auto mac = Hmac(k, seq, type, body);
    body.insert(body.end(), mac.begin(), mac.end());
  }
  std::vector<uint8_t> rec = {type, 3, 3, static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

struct Opened {
  Result<uint8_t> type;
  std::vector<uint8_t> data;
};

Opened OpenCopy(RecordCipher& c, std::vector<uint8_t> rec) {
  std::span<uint8_t> plain;
  auto t = c.Open(rec, plain);
  return {t, t ? std::vector<uint8_t>(plain.begin(), plain.end()) : std::vector<uint8_t>{}};
}

struct SuiteCase {
  uint16_t id;
  bool etm;
};
const SuiteCase kSuites[] = {
    {0xc013, false}, {0xc013, true},  // AES-128, HMAC-SHA1
    {0xc027, false}, {0x003d, true},  // AES-128/256, HMAC-SHA256
    {0xc028, false}, {0xc024, true},  // AES-256, HMAC-SHA384
    {0x000a, false}, {0xc012, true},  // 3DES-EDE, HMAC-SHA1
};

std::string Name(const SuiteCase& c) { return fmt::format("{:04x}{}", c.id, c.etm ? " etm" : ""); }

// Every length around the block and MAC sizes, and the largest record.
TEST(CbcRecords, SealedRecordsOpenInOrder) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {255, 256, 257, 1000, 4095, 16383, 16384});
  for (const auto& sc : kSuites) {
    SCOPED_TRACE(Name(sc));
    auto k = KeysFor(sc.id, sc.etm);
    auto writer = k.Cipher(), reader = k.Cipher(), direct = k.Cipher();
    size_t bs = k.suite->tdes ? 8 : 16;
    std::vector<uint8_t> ivs;
    for (size_t n : lengths) {
      SCOPED_TRACE(n);
      auto data = Data(n, static_cast<uint8_t>(n));
      std::vector<uint8_t> rec;
      writer.Seal(kApplicationData, data, rec);
      // Header, a fresh IV, data and MAC padded to whole blocks.
      size_t ct = k.etm ? (n / bs + 1) * bs + k.suite->MacLen() : ((n + k.suite->MacLen()) / bs + 1) * bs;
      ASSERT_EQ(rec.size(), kRecordHeaderSize + bs + ct);
      EXPECT_EQ(rec[0], kApplicationData);
      EXPECT_EQ(rec[3] << 8 | rec[4], static_cast<int>(rec.size() - kRecordHeaderSize));
      EXPECT_NE(std::vector<uint8_t>(rec.begin() + 5, rec.begin() + 5 + static_cast<std::ptrdiff_t>(bs)),
                ivs);
      ivs.assign(rec.begin() + 5, rec.begin() + 5 + static_cast<std::ptrdiff_t>(bs));
      // Into a reader's own buffer as well as in place.
      std::vector<uint8_t> dst(direct.OpenedSize(rec.size()));
      std::span<uint8_t> plain;
      auto t = direct.OpenTo(rec, dst, plain);
      ASSERT_TRUE(t) << t.error().Text();
      EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), data);
      auto o = OpenCopy(reader, rec);
      ASSERT_TRUE(o.type) << o.type.error().Text();
      EXPECT_EQ(*o.type, kApplicationData);
      EXPECT_EQ(o.data, data);
    }
    // The sequence number is under the MAC: a record replayed fails.
    std::vector<uint8_t> rec;
    writer.Seal(kHandshake, Data(40), rec);
    auto replayed = rec;
    ASSERT_TRUE(OpenCopy(reader, rec).type);
    auto again = OpenCopy(reader, replayed);
    ASSERT_FALSE(again.type);
    EXPECT_EQ(again.type.error().Text(), kBadRecordMac);
  }
}

// Padding of every length other stacks may choose opens, the longest
// included, where the MAC sits furthest from the end.
TEST(CbcRecords, AnyPaddingLengthOpens) {
  for (const auto& sc : kSuites) {
    SCOPED_TRACE(Name(sc));
    auto k = KeysFor(sc.id, sc.etm);
    size_t bs = k.suite->tdes ? 8 : 16;
    auto reader = k.Cipher();
    uint64_t seq = 0;
    for (size_t n : {0u, 1u, 37u, 300u}) {
      auto data = Data(n, 9);
      size_t used = n + (k.etm ? 0 : k.suite->MacLen()) + 1;
      for (size_t pad = (bs - used % bs) % bs; pad <= 255; pad += bs) {
        SCOPED_TRACE(fmt::format("{} bytes, padding {}", n, pad));
        auto o = OpenCopy(reader, HandMade(k, seq++, kApplicationData, data, Padding(pad)));
        ASSERT_TRUE(o.type) << o.type.error().Text();
        EXPECT_EQ(o.data, data);
      }
    }
  }
}

// A padding that breaks the rules fails although the MAC over the data is
// right, with the same error as a wrong MAC.
TEST(CbcRecords, BadPaddingUnderAGoodMacFails) {
  for (const auto& sc : kSuites) {
    SCOPED_TRACE(Name(sc));
    auto k = KeysFor(sc.id, sc.etm);
    size_t bs = k.suite->tdes ? 8 : 16;
    auto data = Data(40, 1);
    size_t used = data.size() + (k.etm ? 0 : k.suite->MacLen()) + 1;
    size_t pad = (bs - used % bs) % bs + bs;  // at least one padding byte
    auto p = static_cast<uint8_t>(pad);
    auto long_pad = Padding(pad + 8 * bs);
    long_pad[long_pad.size() / 2] ^= 0x40;
    const std::pair<const char*, std::vector<uint8_t>> cases[] = {
        {"length byte off by one", Padding(pad, p, p ^ 1)},
        {"padding bytes differ from the length", Padding(pad, p + 1, p)},
        {"first padding byte differs",
         [&] {
           auto v = Padding(pad);
           v[0] ^= 0x01;
           return v;
         }()},
        {"one byte amid a long padding", long_pad},
        {"length beyond the record", Padding(pad, 255, 255)},
    };
    for (const auto& [name, padding] : cases) {
      SCOPED_TRACE(name);
      auto reader = k.Cipher();
      auto o = OpenCopy(reader, HandMade(k, 0, kApplicationData, data, padding));
      ASSERT_FALSE(o.type);
      EXPECT_EQ(o.type.error().Text(), kBadRecordMac);
    }
  }
}

// Every flipped bit of a record (but the length) fails the same way, and
// nothing of the plaintext is left in the reader's buffer.
TEST(CbcRecords, DamagedRecordsFailAlike) {
  for (const auto& sc : kSuites) {
    SCOPED_TRACE(Name(sc));
    auto k = KeysFor(sc.id, sc.etm);
    auto writer = k.Cipher();
    std::vector<uint8_t> rec;
    auto data = Data(64, 5);
    writer.Seal(kApplicationData, data, rec);
    for (size_t pos = 0; pos < rec.size(); ++pos) {
      if (pos == 3 || pos == 4) continue;
      for (uint8_t bit : {0x01, 0x80}) {
        SCOPED_TRACE(fmt::format("byte {} bit {:x}", pos, bit));
        auto reader = k.Cipher();
        auto bad = rec;
        bad[pos] ^= bit;
        std::vector<uint8_t> dst(reader.OpenedSize(bad.size()), 0xee);
        std::span<uint8_t> plain;
        auto t = reader.OpenTo(bad, dst, plain);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().Text(), kBadRecordMac);
        EXPECT_EQ(std::search(dst.begin(), dst.end(), data.begin(), data.begin() + 16), dst.end());
      }
    }
    // Records too short for an IV and one block, or not whole blocks.
    for (size_t cut : {size_t{1}, size_t{7}, rec.size() - kRecordHeaderSize - 1}) {
      auto reader = k.Cipher();
      std::vector<uint8_t> shortened(rec.begin(), rec.end() - static_cast<std::ptrdiff_t>(cut));
      size_t len = shortened.size() - kRecordHeaderSize;
      shortened[3] = static_cast<uint8_t>(len >> 8);
      shortened[4] = static_cast<uint8_t>(len);
      auto o = OpenCopy(reader, shortened);
      ASSERT_FALSE(o.type);
      EXPECT_EQ(o.type.error().Text(), kBadRecordMac);
    }
  }
}

}  // namespace
}  // namespace zarvo::tlsengine
