#include <gtest/gtest.h>

#include "core-adapter/system/mitm/target.h"
#include "core-adapter/system/mitm/tests/mitm_support.h"

namespace zarvo::coreadapter::mitm {
namespace {

const std::string kLabel(63, 'c');

TEST(MitmTarget, EntriesInNormalFormOrRefused) {
  struct Case {
    std::string in;
    std::optional<std::string> authority;  // nullopt: refused
  };
  const Case cases[] = {
      {"  Example.COM. ", "example.com:443"},
      {"example.com:443", "example.com:443"},
      {"example.com:08443", "example.com:8443"},
      {"localhost", "localhost:443"},
      {"LOCALHOST:8443", "localhost:8443"},
      {"a-b.c0.example", "a-b.c0.example:443"},
      {"1.2.3.4", std::nullopt},
      {"[::1]:443", std::nullopt},
      {"::1", std::nullopt},
      {"*.example.com", std::nullopt},
      {"intranet", std::nullopt},
      {"a_b.example.com", std::nullopt},
      {"-a.example.com", std::nullopt},
      {"a-.example.com", std::nullopt},
      {"a..example.com", std::nullopt},
      {"example.com:0", std::nullopt},
      {"example.com:65536", std::nullopt},
      {"example.com:", std::nullopt},
      {"example.com:+443", std::nullopt},
      {"example.com:1:2", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"example.com..", std::nullopt},
      {"bücher.example", std::nullopt},
      {std::string(64, 'a') + ".com", std::nullopt},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com:443"},
      // 253 bytes is the longest name; one more is refused.
      {kLabel + "." + kLabel + "." + kLabel + "." + std::string(61, 'd'),
       kLabel + "." + kLabel + "." + kLabel + "." + std::string(61, 'd') + ":443"},
      {kLabel + "." + kLabel + "." + kLabel + "." + std::string(62, 'd'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parseMitmTarget(c.in);
    if (!c.authority) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->authority(), *c.authority) << c.in;
  }
}

TEST(MitmTarget, ListKeepsFirstOccurrenceAndWritesPort443Bare) {
  auto hosts =
      mitmHosts({" Example.COM. ", "example.com:443", "EXAMPLE.com", "example.com:8443", "localhost:8443"});
  ASSERT_TRUE(hosts) << hosts.error().Text();
  EXPECT_EQ(*hosts, (std::vector<std::string>{"example.com", "example.com:8443", "localhost:8443"}));
}

TEST(MitmTarget, ListRefusals) {
  auto many = mitmHosts(std::vector<std::string>(65, "example.com"));
  ASSERT_FALSE(many);
  EXPECT_EQ(testutil::ErrorOf(many.error()), "MITM_HOSTS_LIMIT: HTTPS 调试最多配置 64 个主机名");
  EXPECT_TRUE(mitmHosts(std::vector<std::string>(64, "example.com")));
  auto bad = mitmHosts({"example.com", "10.0.0.1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(testutil::ErrorOf(bad.error()),
            "MITM_INVALID_HOST: 请输入精确域名和可选端口，例如 example.com、localhost:8443");
}

}  // namespace
}  // namespace zarvo::coreadapter::mitm
