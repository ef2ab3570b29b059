#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/ssl/x509.h"
#include "engine/component/ech/ech.h"
#include "engine/constant/path/path.h"
#include "tests/support/peers.h"

namespace zarvo::ech {
namespace {

namespace asio = boost::asio;
using V = std::vector<uint8_t>;

template <class T>
T RunOn(const async::Executor& ex, Task<T> t) {
  return asio::co_spawn(ex, std::move(t), asio::use_future).get();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

V Entry(const V& key, const V& config) {
  V out{static_cast<uint8_t>(key.size() >> 8), static_cast<uint8_t>(key.size())};
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(static_cast<uint8_t>(config.size() >> 8));
  out.push_back(static_cast<uint8_t>(config.size()));
  out.insert(out.end(), config.begin(), config.end());
  return out;
}

std::string Pem(const V& payload, std::string type = "ECH KEYS") { return ssl::EncodePEM(type, payload); }

TEST(EchTest, ClientHandle) {
  async::Runtime rt(1);
  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = "site.test";
  cfg->MinVersion = ssl::VersionTLS12;
  cfg->MaxVersion = ssl::VersionTLS13;
  auto ech = std::make_shared<Config>();
  std::string asked;
  ech->GetEncryptedClientHelloConfigList = [&](async::Context, std::string name) -> Task<Result<V>> {
    asked = name;
    co_return V{0, 0};
  };
  auto r = RunOn(rt.ExecutorAt(0), Config::ClientHandle(ech, async::Context::Background(), cfg));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(asked, "site.test");
  EXPECT_EQ(cfg->EncryptedClientHelloConfigList, (V{0, 0}));
  EXPECT_EQ(cfg->MinVersion, ssl::VersionTLS13);
  EXPECT_EQ(cfg->MaxVersion, ssl::VersionTLS13);

  auto unset = std::make_shared<tls::Config>();
  EXPECT_TRUE(RunOn(rt.ExecutorAt(0), Config::ClientHandleUTLS(ech, async::Context::Background(), unset)));
  EXPECT_EQ(unset->MinVersion, 0);  // unset bounds stay unset
  EXPECT_EQ(unset->MaxVersion, 0);

  static const Error lookup("no HTTPS record");
  ech->GetEncryptedClientHelloConfigList = [](async::Context, std::string) -> Task<Result<V>> {
    co_return Fail(lookup);
  };
  auto e = RunOn(rt.ExecutorAt(0), Config::ClientHandle(ech, async::Context::Background(), cfg));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "resolve ECH config error: no HTTPS record");
  EXPECT_TRUE(Is(e.error(), lookup));
  EXPECT_TRUE(RunOn(rt.ExecutorAt(0), Config::ClientHandle(nullptr, async::Context::Background(), cfg)));
}

TEST(EchTest, KeyTexts) {
  V two = Entry({1, 2, 3}, {4, 5});
  V more = Entry({9}, {8});
  two.insert(two.end(), more.begin(), more.end());
  auto keys = ReadECHKeys(Pem(two));
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].PrivateKey, (V{1, 2, 3}));
  EXPECT_EQ((*keys)[0].Config, (V{4, 5}));
  EXPECT_FALSE((*keys)[1].SendAsRetry);

  V no_config_len{0, 1, 7};
  V cut_config{0, 1, 7, 0, 5, 1};
  V cut_key{0, 9, 1};
  struct Case {
    std::string name, text, err;
  } cases[] = {
      {"no block", "hello", "invalid ECH keys pem"},
      {"other type", Pem(two, "PRIVATE KEY"), "invalid ECH keys pem"},
      {"second block", Pem(two) + Pem(two), "invalid ECH keys pem"},
      {"bytes after", Pem(two) + "x", "invalid ECH keys pem"},
      {"empty payload", Pem({}), "parse ECH keys: empty ECH keys"},
      {"no config length", Pem(no_config_len), "parse ECH keys: error parsing config"},
      {"config cut", Pem(cut_config), "parse ECH keys: error parsing config"},
      {"key cut", Pem(cut_key), "parse ECH keys: error parsing private key"},
      {"one length byte", Pem({0}), "parse ECH keys: error parsing private key"},
  };
  for (auto& c : cases) {
    auto r = ReadECHKeys(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
  }
}

TEST(EchTest, LoadECHKeyInlineFileAndReload) {
  testing::TempDir home, outside;
  path::Path().SetHomeDir(home.path());
  path::Path().SetSafePaths({});
  tls::ClientHelloInfo hello;

  tls::Config none;
  EXPECT_TRUE(LoadECHKey("", none).has_value());
  EXPECT_FALSE(none.GetEncryptedClientHelloKeys);

  tls::Config inl;
  ASSERT_TRUE(LoadECHKey(Pem(Entry({1}, {2})), inl).has_value());
  EXPECT_EQ(inl.GetEncryptedClientHelloKeys(hello)->at(0).PrivateKey, (V{1}));

  // Valid block followed by a second one: not inline, and no such file.
  tls::Config two;
  auto e = LoadECHKey(Pem(Entry({1}, {2})) + Pem(Entry({1}, {2})), two);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text().rfind("parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: ", 0),
            0u);

  WriteFile(outside.File("k.pem"), Pem(Entry({1}, {2})));
  tls::Config unsafe;
  auto u = LoadECHKey(outside.File("k.pem"), unsafe);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Text(), "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: path is "
                              "not subpath of home directory or SAFE_PATHS: " +
                                  outside.File("k.pem") + " \n allowed paths: [" + home.path() + "]");

  WriteFile(home.File("ech.pem"), Pem(Entry({1}, {2})));
  auto cfg = std::make_shared<tls::Config>();
  ASSERT_TRUE(LoadECHKey("ech.pem", *cfg).has_value());  // relative: under home
  auto current = [&] { return cfg->GetEncryptedClientHelloKeys(hello)->at(0).PrivateKey; };
  EXPECT_EQ(current(), (V{1}));
  auto waitFor = [&](V want) {
    for (int i = 0; i < 100; ++i) {
      if (current() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  WriteFile(home.File("ech.pem"), Pem(Entry({7}, {2})));
  EXPECT_TRUE(waitFor({7}));
  WriteFile(home.File("ech.pem"), "garbage");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(current(), (V{7}));
  // Dropping the settings stops the watcher (no report may reach freed keys).
  cfg.reset();
  WriteFile(home.File("ech.pem"), Pem(Entry({8}, {2})));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace zarvo::ech
