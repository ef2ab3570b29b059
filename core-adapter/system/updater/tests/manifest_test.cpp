/*
 * Checks how a signed update manifest comes to be accepted, with a fixed clock and no network. A
 * key made by openssl signs the envelopes, the fixture configures it as "k1", and `verify` gets
 * the envelope, the time and the options. The tables take input that passes, change one thing and
 * compare the exact message, so a refusal for another reason fails the test. The remaining tests
 * cover the options built from the encoded configuration and the parsing of a download id, where
 * no signature is involved.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "core-adapter/system/updater/manifest.h"
#include "core-adapter/system/updater/tests/update_server.h"
#include "engine/common/text/encoding.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter::updater {
namespace {

using nlohmann::json;

using testing::Publisher;

// The times in the manifests below are set around this instant, so the results don't depend on the
// day the tests run.
const text::Time kNow = text::Time::Unix(1800000000);  // 2027-01-15T08:00:00Z

// The build is one above the fixture's 100, the publication an hour before kNow and the expiry
// seven days after it. The digest is in capital letters, so the passing cases also show that
// upper-case hex is accepted.
json goodManifest() {
  return json{{"schemaVersion", 1},
              {"product", "zarvo"},
              {"channel", "stable"},
              {"platform", "linux"},
              {"arch", "amd64"},
              {"version", "v2027.0115.000001"},
              {"build", 101},
              {"publishedAt", "2027-01-15T07:00:00Z"},
              {"expiresAt", "2027-01-22T08:00:00Z"},
              {"packageUrl", "https://updates.example/p.tar.gz"},
              {"size", 1234},
              {"sha256", std::string(64, 'A')},
              {"publisherIdentity", "Zarvo"},
              {"packageId", "zarvo"},
              {"notes", "fixes"}};
}

class UpdateManifest : public ::testing::Test {
 protected:
  UpdateManifest() {
    o_.URL = "https://updates.example/stable/linux-amd64.json";
    // Envelope names its key "k1" unless told otherwise, so the key must stand under that name for
    // its signature to be checked.
    o_.keys["k1"] = pub_.publicKey();
    o_.arch = "amd64";
    o_.build = 100;
  }
  std::string Verify(const std::string& body) {
    auto m = verify(body, kNow, o_);
    return m ? "ok" : m.error().Text();
  }
  Publisher pub_;
  Options o_;
};

TEST_F(UpdateManifest, SignedByOpenSSLVerifies) {
  // Publisher leaves the key empty when openssl gave no usable output; the test then stops here
  // instead of at a puzzling signature error.
  ASSERT_EQ(pub_.publicKey().size(), 32u);
  auto m = verify(pub_.Envelope(goodManifest().dump()), kNow, o_);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->build, 101);
  EXPECT_EQ(m->version, "v2027.0115.000001");
}

TEST_F(UpdateManifest, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string want;
  };
  // The rows sit at the limits: 9 minutes ahead passes and 11 does not, an expiry equal to kNow
  // has already expired, and 1073741825 is 2^30 + 1. A digest of 63 characters fails on its
  // length, one of 64 'g's only on its characters, which has its own message.
  const Case cases[] = {
      {"equal build passes", [](json& m) { m["build"] = 100; }, "ok"},
      {"arch in capitals", [](json& m) { m["arch"] = "X86_64"; }, "ok"},
      {"published 9 minutes ahead", [](json& m) { m["publishedAt"] = "2027-01-15T08:09:00Z"; }, "ok"},
      {"published 11 minutes ahead", [](json& m) { m["publishedAt"] = "2027-01-15T08:11:00Z"; },
       "更新清单已过期或系统时间异常"},
      {"expired", [](json& m) { m["expiresAt"] = "2027-01-15T08:00:00Z"; }, "更新清单已过期或系统时间异常"},
      {"older build", [](json& m) { m["build"] = 99; }, "更新构建号无效或低于已安装版本"},
      {"no version", [](json& m) { m["version"] = ""; }, "更新构建号无效或低于已安装版本"},
      {"other product", [](json& m) { m["product"] = "other"; },
       "更新清单与当前产品、平台、架构或渠道不匹配"},
      {"other arch", [](json& m) { m["arch"] = "arm64"; }, "更新清单与当前产品、平台、架构或渠道不匹配"},
      {"schema 2", [](json& m) { m["schemaVersion"] = 2; }, "更新清单与当前产品、平台、架构或渠道不匹配"},
      {"size 0", [](json& m) { m["size"] = 0; }, "更新包大小或校验和无效"},
      {"size above 1 GiB", [](json& m) { m["size"] = 1073741825; }, "更新包大小或校验和无效"},
      {"short digest", [](json& m) { m["sha256"] = std::string(63, 'a'); }, "更新包大小或校验和无效"},
      {"digest not hex", [](json& m) { m["sha256"] = std::string(64, 'g'); }, "更新包校验和无效"},
      {"http package", [](json& m) { m["packageUrl"] = "http://updates.example/p"; },
       "更新地址必须是可信 HTTPS 地址"},
      {"user in package URL", [](json& m) { m["packageUrl"] = "https://u@updates.example/p"; },
       "更新地址必须是可信 HTTPS 地址"},
      {"build as text", [](json& m) { m["build"] = "101"; }, "更新清单字段无效"},
      {"bad time", [](json& m) { m["expiresAt"] = "tomorrow"; }, "更新清单字段无效"},
  };
  for (const auto& c : cases) {
    json m = goodManifest();
    c.change(m);
    EXPECT_EQ(Verify(pub_.Envelope(m.dump())), c.want) << c.name;
  }
}

TEST_F(UpdateManifest, EnvelopeRefusals) {
  const std::string payload = goodManifest().dump();
  json env = json::parse(pub_.Envelope(payload));
  auto with = [&](const char* key, json value) {
    json e = env;
    e[key] = std::move(value);
    return e.dump();
  };
  std::string flipped = text::StdEncoding.DecodeString(env["signature"].get<std::string>()).value();
  // One flipped bit keeps the signature's length and its base64 valid, so only the cryptographic
  // check can refuse it.
  flipped[0] ^= 1;
  // 1048577 is 1 MiB + 1: that payload is refused for its size, not for the signature, which no
  // longer matches either. The added space leaves the JSON equal in meaning, but the signature
  // covers the bytes. "[1]" is properly signed and fails only because it isn't an object.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "更新清单格式无效"},
      {with("keyId", 7), "更新清单格式无效"},
      {with("keyId", "k2"), "更新签名公钥不受信任"},
      {with("payload", "@@"), "更新清单内容无效"},
      {with("payload", text::StdEncoding.EncodeToString(std::string(1048577, ' '))), "更新清单内容无效"},
      {with("signature", text::StdEncoding.EncodeToString(flipped)), "更新清单签名验证失败"},
      {with("payload", text::StdEncoding.EncodeToString(payload + " ")), "更新清单签名验证失败"},
      {pub_.Envelope("[1]"), "更新清单字段无效"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(Verify(body), want) << body.substr(0, 80);
}

TEST(UpdateOptions, FromTheTrustConfiguration) {
  const std::string key = text::StdEncoding.EncodeToString(std::string(32, 'k'));
  auto cfg = [](const json& j) { return text::StdEncoding.EncodeToString(j.dump()); };
  // With no channel in the configuration, the address is the base plus "stable", the platform and
  // the architecture.
  auto o =
      resolveOptions(cfg({{"manifestBaseUrl", "https://u.example/root/"}, {"publicKeys", {{"k1", key}}}}), "",
                     "linux", "amd64", 7);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->URL, "https://u.example/root/stable/linux-amd64.json");
  EXPECT_EQ(o->build, 7);
  struct Case {
    std::string config;
    std::string want;
  };
  // The channel becomes a path segment of the address, so ".." and "a/b" are refused. "AAAA" is
  // good base64 but decodes to 3 bytes, not the 32 of an Ed25519 key.
  const Case cases[] = {
      {"not base64!", "内置更新配置无效"},
      {cfg({{"publicKeys", {{"k1", key}}}}), "尚未配置官方更新地址，当前版本可继续使用"},
      {cfg({{"manifestBaseUrl", "http://u.example/"}, {"publicKeys", {{"k1", key}}}}),
       "更新地址必须是可信 HTTPS 地址"},
      {cfg({{"manifestBaseUrl", "https://u.example/?x=1"}, {"publicKeys", {{"k1", key}}}}),
       "内置更新根地址不能含查询参数或片段"},
      {cfg({{"manifestBaseUrl", "https://u.example/"}, {"channel", ".."}, {"publicKeys", {{"k1", key}}}}),
       "更新渠道无效"},
      {cfg({{"manifestBaseUrl", "https://u.example/"}, {"channel", "a/b"}, {"publicKeys", {{"k1", key}}}}),
       "更新渠道无效"},
      {cfg({{"manifestBaseUrl", "https://u.example/"}, {"publicKeys", {{"k1", "AAAA"}}}}), "更新公钥无效"},
      {cfg({{"manifestBaseUrl", "https://u.example/"}, {"publicKeys", json::array()}}), "更新信任配置无效"},
      {cfg({{"manifestBaseUrl", "https://u.example/"}}), "尚未配置可信更新公钥"},
  };
  for (const auto& c : cases) {
    auto r = resolveOptions(c.config, "", "linux", "amd64", 7);
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error().Text(), c.want) << c.config;
  }
}

TEST(UpdateDownloadID, Rules) {
  // An empty string means that no id was given, which is allowed; nullopt means a refusal. 96
  // characters pass and 97 do not. The padded row has a good id, so it is the length of the whole
  // payload that refuses it.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"{}", ""},
      {R"({"id":""})", ""},
      {R"({"id":"a-b.c_9"})", "a-b.c_9"},
      {R"({"id":")" + std::string(96, 'x') + "\"}", std::string(96, 'x')},
      {R"({"id":")" + std::string(97, 'x') + "\"}", std::nullopt},
      {R"({"id":"a b"})", std::nullopt},
      {R"({"id":5})", std::nullopt},
      {"{", std::nullopt},
      {R"({"id":"a","pad":")" + std::string(4096, ' ') + "\"}", std::nullopt},
  };
  for (const auto& [payload, want] : cases) {
    auto r = downloadID(payload);
    if (!want) {
      ASSERT_FALSE(r) << payload;
      EXPECT_EQ(r.error().Text(), "更新下载标识无效");
      continue;
    }
    ASSERT_TRUE(r) << payload;
    EXPECT_EQ(*r, *want);
  }
  // Case is folded and a known alias is mapped; a name without one comes back unchanged.
  EXPECT_EQ(normalizeArch("AArch64"), "arm64");
  EXPECT_EQ(normalizeArch("riscv64"), "riscv64");
}

}  // namespace
}  // namespace zarvo::coreadapter::updater
