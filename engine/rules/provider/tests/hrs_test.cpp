/*
 * Checks the HRS rule-set form from both sides. Lists go through Convert to compressed bytes and
 * back through RulesParse into a strategy, whose listing, count and matches are compared with the
 * input. The zstd command line tool is the independent side: Unzstd opens what the writer made,
 * and Zstd packs bytes put together by hand into input for the reader. Further tests expect exact
 * error texts for damaged input and watch memory use and a large set.
 */
#include "engine/rules/provider/hrs.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/component/trie/bin.h"
#include "engine/rules/provider/tests/support.h"

namespace zarvo::rules::provider {
namespace {

using testing::Dump;
using testing::ReadFile;
using testing::Run;
using testing::TempDir;
using testing::WriteFile;

std::string Convert(std::string_view content, RuleBehavior b, RuleFormat f = RuleFormat::YamlRule) {
  std::ostringstream out;
  auto r = ConvertToHrs(content, b, f, out);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return out.str();
}

// Decompresses with Debian's zstd, independently of our reader.
std::string Unzstd(const TempDir& dir, const std::string& compressed) {
  WriteFile(dir.Path("in.hrs"), compressed);
  EXPECT_EQ(Run("zstd -q -d -f -o " + dir.Path("out.bin") + " " + dir.Path("in.hrs")), 0);
  return ReadFile(dir.Path("out.bin"));
}

// Compresses with Debian's zstd; several inputs give several frames.
std::string Zstd(const TempDir& dir, const std::vector<std::string>& frames) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    // A later call with the same dir reuses f0, f1 and so on, which is why zstd gets -f. Joining
    // the outputs is enough, since zstd frames placed one after another form a valid stream.
    std::string in = dir.Path("f" + std::to_string(i)), z = in + ".zst";
    WriteFile(in, frames[i]);
    EXPECT_EQ(Run("zstd -q -f -o " + z + " " + in), 0);
    out += ReadFile(z);
  }
  return out;
}

// Big-endian, highest byte first. The cast to unsigned comes before the shift, so BE64(1) is seven
// zero bytes and 0x01, and BE64(-1) is eight 0xff bytes.
std::string BE64(int64_t v) {
  std::string s;
  for (int i = 7; i >= 0; --i) s += static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  return s;
}

// 21 bytes without extra: 4 of magic, 1 of behaviour, 8 of count and 8 for the length of extra.
// Tests that need a false length build the bytes themselves.
std::string Header(uint8_t behavior, int64_t count, std::string_view extra = {}) {
  return std::string("HRS\x01", 4) + static_cast<char>(behavior) + BE64(count) + BE64(static_cast<int64_t>(extra.size())) +
         std::string(extra);
}

TEST(Hrs, DomainFileHasTheLayoutAndReadsBack) {
  TempDir dir;
  const std::string yaml = "payload:\n  - '+.alpha.lan'\n  - beta.lan\n  - '*.gamma.lan'\n";
  const std::string hrs = Convert(yaml, RuleBehavior::Domain);
  const std::string raw = Unzstd(dir, hrs);

  DomainStrategy built;
  ASSERT_TRUE(RulesParse(yaml, built, RuleFormat::YamlRule).has_value());
  std::ostringstream payload;
  ASSERT_TRUE(built.WriteHrs(payload).has_value());
  // The payload comes from a strategy filled separately, so this pins the header and the order of
  // the parts, not the payload's inner layout.
  EXPECT_EQ(raw, Header(0, 3) + payload.str());

  DomainStrategy back;
  ASSERT_TRUE(RulesParse(hrs, back, RuleFormat::HrsRule).has_value());
  EXPECT_EQ(back.Count(), 3);
  EXPECT_EQ(Dump(back), (std::vector<std::string>{"*.gamma.lan", "+.alpha.lan", "beta.lan"}));
  constant::Metadata m;
  m.Host = "web.alpha.lan";
  EXPECT_TRUE(back.Match(m, {}));

  // HRS input lists its entries as lines.
  EXPECT_EQ(Convert(hrs, RuleBehavior::Domain, RuleFormat::HrsRule), "*.gamma.lan\n+.alpha.lan\nbeta.lan\n");
}

TEST(Hrs, IpCidrFiles) {
  TempDir dir;
  const std::string hrs = Convert("10.0.0.0/25\n10.0.0.128/25\n", RuleBehavior::IPCIDR, RuleFormat::TextRule);
  const std::string raw = Unzstd(dir, hrs);
  // The explicit 16 is needed because the literal starts with a zero byte; without it the string
  // would be empty. IPv4 addresses are stored in their mapped IPv6 form.
  const std::string mapped_first("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\0\0\0", 16);
  const std::string mapped_last("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\0\0\xff", 16);
  EXPECT_EQ(raw, Header(1, 2) + "\x01" + BE64(1) + mapped_first + mapped_last);
  EXPECT_EQ(Convert(hrs, RuleBehavior::IPCIDR, RuleFormat::HrsRule), "10.0.0.0/24\n");

  // An IPv6 range inside ::ffff:0:0/96 reads back as IPv4.
  const std::string v6 = Convert("::ffff:10.0.0.0/104\n", RuleBehavior::IPCIDR, RuleFormat::TextRule);
  // The mapped prefix takes 96 bits, so /104 leaves 104 - 96 = 8 for IPv4.
  IpCidrStrategy s;
  ASSERT_TRUE(RulesParse(v6, s, RuleFormat::HrsRule).has_value());
  EXPECT_EQ(Dump(s), std::vector<std::string>{"10.0.0.0/8"});

  DomainStrategy d;
  auto wrong = RulesParse(hrs, d, RuleFormat::HrsRule);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "invalid behavior");
}

TEST(Hrs, ReadsWhatOtherEncodersWrite) {
  TempDir dir;
  DomainStrategy built;
  ASSERT_TRUE(RulesParse("alpha.lan\n+.beta.lan\n", built, RuleFormat::TextRule).has_value());
  std::ostringstream payload;
  ASSERT_TRUE(built.WriteHrs(payload).has_value());
  const std::string body = payload.str();

  // A non-empty extra block is skipped; frames may split anywhere.
  const std::string whole = Header(0, 2, "reserved bytes") + body;
  // Offset 3 is inside the magic. With a 21-byte header and 14 extra bytes, offset 30 is inside
  // the extra block and 37 is two bytes into the payload, so fields have to be read across frame
  // borders.
  for (const auto& frames : std::vector<std::vector<std::string>>{
           {whole}, {whole.substr(0, 3), whole.substr(3)}, {whole.substr(0, 30), whole.substr(30, 7), whole.substr(37)}}) {
    DomainStrategy s;
    auto r = RulesParse(Zstd(dir, frames), s, RuleFormat::HrsRule);
    ASSERT_TRUE(r.has_value()) << frames.size() << ": " << r.error().Text();
    EXPECT_EQ(Dump(s), (std::vector<std::string>{"+.beta.lan", "alpha.lan"}));
    EXPECT_EQ(s.Count(), 2);
  }
  // Bytes after the payload are ignored.
  DomainStrategy s;
  EXPECT_TRUE(RulesParse(Zstd(dir, {whole + "trailing"}), s, RuleFormat::HrsRule).has_value());
}

TEST(Hrs, Errors) {
  TempDir dir;
  const std::string good = Convert("alpha.lan\n", RuleBehavior::Domain, RuleFormat::TextRule);
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // Input that ends inside a field gives "unexpected EOF"; input that ends exactly where a field
  // would begin gives "EOF". Literals with a zero behaviour byte are built with length 5, because
  // a plain literal would stop before that byte.
  const Case cases[] = {
      {"not zstd", "plain text, no frame", "zstd: Unknown frame descriptor"},
      {"cut stream", good.substr(0, good.size() - 6), "unexpected EOF"},
      {"empty content", "", "EOF"},
      {"bad magic", Zstd(dir, {"HRS\x02" + std::string(20, '\0')}), "invalid HrsMagic bytes"},
      {"short magic", Zstd(dir, {"HR"}), "unexpected EOF"},
      {"negative extra", Zstd(dir, {std::string("HRS\x01\x00", 5) + BE64(1) + BE64(-1)}), "length is invalid"},
      {"extra beyond the data", Zstd(dir, {std::string("HRS\x01\x00", 5) + BE64(1) + BE64(1 << 30) + "x"}),
       "unexpected EOF"},
      {"payload version", Zstd(dir, {Header(0, 1) + "\x02"}), "version is invalid"},
      {"payload missing", Zstd(dir, {Header(0, 1)}), "EOF"},
      {"payload shape", Zstd(dir, {Header(0, 1) + "\x01" + BE64(1) + BE64(4) + BE64(1) + BE64(0x1a) + BE64(1) + "b"}),
       "domain set is malformed"},
  };
  for (const auto& c : cases) {
    DomainStrategy s;
    auto r = RulesParse(c.content, s, RuleFormat::HrsRule);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // A hostile range list is refused as a whole.
  IpCidrStrategy ip;
  // The second range starts at 0x02 repeated, before the first ends at 0x03 repeated, so the
  // ranges aren't disjoint.
  auto overlap = RulesParse(Zstd(dir, {Header(1, 2) + "\x01" + BE64(2) + std::string(16, '\x01') + std::string(16, '\x03') +
                                       std::string(16, '\x02') + std::string(16, '\x04')}),
                            ip, RuleFormat::HrsRule);
  ASSERT_FALSE(overlap.has_value());
  EXPECT_EQ(overlap.error().Text(), "ipcidr set is malformed");

  // A null parser will do, because the format is turned down before an entry is parsed: classical
  // rules have no HRS form.
  ClassicalStrategy classical(nullptr);
  auto r = RulesParse(good, classical, RuleFormat::HrsRule);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid format");

  std::ostringstream out;
  auto empty = ConvertToHrs("# only comments\n", RuleBehavior::Domain, RuleFormat::TextRule, out);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "empty rule");
  auto cls = ConvertToHrs("DOMAIN,a.lan\n", RuleBehavior::Classical, RuleFormat::TextRule, out);
  ASSERT_FALSE(cls.has_value());
  EXPECT_EQ(cls.error().Text(), "invalid format");

  DomainStrategy none;
  std::ostringstream sink;
  auto nil = none.WriteHrs(sink);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Text(), "nil domainSet");
  // The constructor has already given this strategy a set, so the error is expected for an empty
  // set too, not just for a null pointer.
  IpCidrStrategy none_ip;
  auto nil_ip = none_ip.WriteHrs(sink);
  ASSERT_FALSE(nil_ip.has_value());
  EXPECT_EQ(nil_ip.error().Text(), "nil cidrSet");
}

TEST(Hrs, HeaderIsCheckedBeforeThePayloadIsInflated) {
  // 512 MiB of zeros behind a wrong magic compress to a few kilobytes; the
  // reader stops at the magic, holding one output slice, not the stream.
  TempDir dir;
  ASSERT_EQ(testing::Run("head -c 536870912 /dev/zero | zstd -q -f -o " + dir.Path("zeros.zst")), 0);
  const std::string content = ReadFile(dir.Path("zeros.zst"));
  ASSERT_GT(content.size(), 0u);
  ASSERT_LT(content.size(), 1u << 20);
  // ru_maxrss is the peak of the process, not its present use, so the difference is how far this
  // one call pushed the peak up.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  DomainStrategy s;
  auto r = RulesParse(content, s, RuleFormat::HrsRule);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid HrsMagic bytes");
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kilobytes
}

TEST(Hrs, LargeSetStreams) {
  // Many frames of output: the writer's slices and the reader's refills.
  std::string text;
  // Every i is in its name, so no two entries are equal and the count has to come back as exactly
  // 40000.
  for (int i = 0; i < 40000; ++i) text += "host" + std::to_string(i) + ".zone" + std::to_string(i % 97) + ".lan\n";
  const std::string hrs = Convert(text, RuleBehavior::Domain, RuleFormat::TextRule);
  DomainStrategy s;
  ASSERT_TRUE(RulesParse(hrs, s, RuleFormat::HrsRule).has_value());
  EXPECT_EQ(s.Count(), 40000);
  constant::Metadata m;
  m.Host = "host39999.zone35.lan";  // 39999 % 97 == 35
  EXPECT_TRUE(s.Match(m, {}));
  // zone36 exists with other hosts, such as host36, so a match here would mean that the host part
  // was ignored.
  m.Host = "host39999.zone36.lan";
  EXPECT_FALSE(s.Match(m, {}));
}

}  // namespace
}  // namespace zarvo::rules::provider
