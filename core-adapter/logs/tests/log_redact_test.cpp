#include <gtest/gtest.h>

#include <random>

#include "core-adapter/logs/logging.h"

namespace zarvo::coreadapter::logs {
namespace {

TEST(LogRedact, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      // Subscription paths keep their folder; user info, the token part,
      // query and fragment go.
      {"get https://user:pw@example.com:8443/api/sub/ABC123?flag=1#frag done",
       "get https://example.com:8443/api/sub/ done"},
      {"HTTPS://Example.com/Subscribe/abc/def", "https://Example.com/Subscribe/"},
      {"h3://h.example/client/subscribe/xyz", "h3://h.example/client/subscribe/"},
      {"udp://h.example/s/xyz?x", "udp://h.example/s/"},
      // Secret parameters: removed and the rest re-encoded in sorted order;
      // without one the query stays as written.
      {"https://example.com/p?token=abc&b=2&a=1", "https://example.com/p?a=1&b=2"},
      {"https://example.com/p?b=2&a=1", "https://example.com/p?b=2&a=1"},
      {"https://example.com/p?Access_Token=x&API_KEY=y&signature=z", "https://example.com/p"},
      {"https://u@example.com/x#top", "https://example.com/x"},
      // Other schemes keep only themselves; no host: what stood before "://".
      {"node ss://YWVzOnBhc3M@1.2.3.4:8388#name ok", "node ss:// ok"},
      {"ss://1.2.3.4:8388", "ss://"},
      {"VMESS://abc", "vmess://"},
      {"read file:///etc/secret now", "read file:// now"},
      {"bad http://[::1 x", "bad http:// x"},
      // The URL ends at a quote, blank or angle bracket.
      {R"(url="https://a.example/x?key=1" <https://b.example/sub/t>)",
       R"(url="https://a.example/x" <https://b.example/sub/>)"},
      // Values after a key: quoted, unquoted, with a scheme word.
      {"password = 'a b c' next", "password = *** next"},
      {R"(token: "abc\"def" rest)", "token: *** rest"},
      {"Authorization: Bearer abc.def.ghi", "Authorization: ***"},
      {"authorization=basic\tdXNlcjpwdw==", "authorization=***"},
      {"uuid=1234-5678,next=1", "uuid=***,next=1"},
      {"Secret:x;y", "Secret:***;y"},
      {"client-key=k1 passwd=p2", "client-key=*** passwd=***"},
      {"TOKEN=abc", "TOKEN=***"},
      // Only whole words are keys.
      {"mytoken=abc password_x=1", "mytoken=abc password_x=1"},
      // A URL first loses its secret parameter, then key values go.
      {"https://a.example/?password=x&q=1 password=y", "https://a.example/?q=1 password=***"},
      // A byte that is not UTF-8 does not end a secret value.
      {"password=ab\xff" "cd tail", "password=*** tail"},
      {"https://a.example/sub/x\xffy/z", "https://a.example/sub/"},
      // Keys match with Unicode case folding (Kelvin sign, long s).
      {"to\u212Aen=abc pa\u017Fsword=x", "to\u212Aen=*** pa\u017Fsword=***"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactLog(c.in), c.out) << c.in;
}

TEST(LogRedact, LooksAtTheFirst8000BytesOnly) {
  // The value ends exactly at byte 8,000: masked.
  std::string text = std::string(7980, 'a') + " password=0123456789 more";
  std::string out = redactLog(text);
  EXPECT_EQ(out.size(), 7980u + 13);
  EXPECT_TRUE(out.ends_with(" password=***")) << out.substr(7980);
  // The cut falls right after the separator: nothing is left to mask.
  out = redactLog(std::string(7990, 'a') + " password=0123456789");
  EXPECT_TRUE(out.ends_with(" password=")) << out.substr(7990);
  EXPECT_EQ(redactLog(std::string(9000, 'b')).size(), 8000u);
}

// Generated key-value texts (fixed seed): whatever the letter case, the
// separator, a scheme word, quoting, multi-byte or invalid bytes in the
// value and the text around it, the value never survives.
TEST(LogRedact, GeneratedSecretsNeverSurvive) {
  std::mt19937 rng(20261217);
  auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
  const std::string_view keys[] = {"authorization", "password", "passwd", "token",
                                   "secret",        "uuid",     "client-key"};
  const std::string_view seps[] = {"=", ":", " = ", "\t:\t", ":  "};
  const std::string_view schemes[] = {"", "", "Bearer ", "basic\t", "BASIC "};
  const std::string_view pieces[] = {"a", "Z", "9", "-", ".", "\xff", "\xc3", "中", "é", "_", "\x80"};
  const std::string_view around[] = {"", "x ", "[core] ", "url https://h.example/a?b=c ", "é "};
  const std::string_view ends[] = {"", " tail", ",next", ";k=v", "\n"};
  for (int i = 0; i < 3000; i++) {
    std::string key(pick(keys));
    for (char& c : key)
      if (rng() % 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string marker = "S" + std::to_string(i) + "Q";
    std::string value;
    for (int n = static_cast<int>(rng() % 4); n > 0; n--) value += pick(pieces);
    value += marker;
    for (int n = static_cast<int>(rng() % 4); n > 0; n--) value += pick(pieces);
    switch (rng() % 3) {
      case 0: value = "\"" + value + " \\\" x\""; break;  // quoted, with an escaped quote
      case 1: value = "'" + value + " y'"; break;
      default: break;
    }
    std::string text = std::string(pick(around)) + key + std::string(pick(seps)) +
                       std::string(pick(schemes)) + value + std::string(pick(ends));
    std::string out = redactLog(text);
    ASSERT_EQ(out.find(marker), std::string::npos) << text << " -> " << out;
    ASSERT_NE(out.find("***"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::logs
