#include "engine/common/regex/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/observable/chan.h"
#include "engine/common/text/strconv.h"
#include "engine/log/log.h"

namespace zarvo::regex {
namespace {

Regexp MustCompile(std::string_view p, Options o = {}) {
  auto r = Regexp::Compile(p, o);
  EXPECT_TRUE(r.has_value()) << p << ": " << (r ? "" : r.error().Text());
  return r ? *r : *Regexp::Compile("(?!)");
}

struct Case {
  std::string_view pattern;
  std::string_view subject;
  bool match;
};

void Check(std::initializer_list<Case> cases, Options o) {
  for (const auto& c : cases) {
    Regexp re = MustCompile(c.pattern, o);
    EXPECT_EQ(re.MatchString(c.subject), c.match) << c.pattern << " on " << text::Quote(c.subject);
  }
}

TEST(Regexp, DialectFeatures) {
  Check({
          // unanchored search; anchors written in the pattern
          {R"(img\.)", "a.img.shop.test", true},
          {R"(^img\.)", "a.img.shop.test", false},
          {"", "anything", true},
          // look-ahead and look-behind, both signs
          {R"(^(?=.*google).*\.com$)", "www.google.com", true},
          {R"(^(?=.*google).*\.com$)", "www.example.com", false},
          {R"(^(?!.*ads).*$)", "ads.example.com", false},
          {R"(^(?!.*ads).*$)", "cdn.example.com", true},
          {R"((?<=img)\.shop)", "img.shop.test", true},
          {R"((?<!img)\.shop)", "img.shop.test", false},
          // back-references, numbered and named in both spellings
          {R"(^(\w+)\.\1\.lan$)", "abc.abc.lan", true},
          {R"(^(\w+)\.\1\.lan$)", "abc.abd.lan", false},
          {R"(^(?<w>\w+)-\k<w>$)", "ab-ab", true},
          {R"(^(?'w'\w+)-\k'w'$)", "ab-ac", false},
          {R"(^(?<w>a)|(?<w>b)$)", "b", true},  // a name used twice
          // atomic group, lazy quantifier, conditional, inline option
          {R"(^(?>a+)b)", "aaab", true},
          {R"(^a+?b$)", "aaab", true},
          {R"(^(a)?(?(1)b|c)$)", "ab", true},
          {R"(^(a)?(?(1)b|c)$)", "c", true},
          {R"((?i)^ABC$)", "abc", true},
          // default options are case-sensitive
          {R"(^ABC$)", "abc", false},
          // "." and "$" know only \n
          {R"(^abc$)", "abc\n", true},
          {R"(^a.c$)", "a\nc", false},
          {R"(^a.c$)", "a\rc", true},
          // \d, \w, \b are Unicode-aware
          {R"(^\d+$)", "\u0661\u0662\u0663", true},  // Arabic-Indic digits
          {R"(^\w+$)", "\u00E9t\u00E9", true},
          {R"(\bwort\b)", "\u00FCber wort", true},
          {R"(^\p{Lu}\p{Ll}+$)", "\u00C4pfel", true},
          {R"(^\p{Han}+$)", "\u4E2D\u6587", true},
          // .NET escapes: \uhhhh, \xhh
          {R"(^[\u4e00-\u9fa5]+$)", "\u4E2D\u6587", true},
          {R"(^[\u4e00-\u9fa5]+$)", "abc", false},
          {R"(^\x41\u0042$)", "AB", true},
          {R"(^a\x00b$)", std::string_view("a\0b", 3), true},
          // class subtraction
          {R"(^[a-z-[aeiou]]+$)", "bcd", true},
          {R"(^[a-z-[aeiou]]+$)", "bad", false},
          {R"(^[a-z-[d-w-[m-o]]]+$)", "abcmnoxyz", true},
          {R"(^[a-z-[d-w-[m-o]]]+$)", "abcp", false},
          {R"(^[^a-c-[b]]$)", "b", false},  // neither in "not a-c" nor, once b is taken out, anything else
          {R"(^[^a-c-[b]]$)", "d", true},
          // "[" in a class is itself (no POSIX classes in .NET)
          {R"(^[[:alpha:]]$)", "a]", true},
          {R"(^[[:alpha:]]$)", "b", false},
          {R"(^[\]a]$)", "]", true},
          {R"(^[]a]+$)", "]a", true},
          {R"((?#a [comment)^x$)", "x", true},
      },
      {});
}

TEST(Regexp, IgnoreCaseFoldsUnicode) {
  Check({
          {R"(^IMG\.)", "img.shop.test", true},  // the rule's own example
          {R"(^IMG\.)", "a.img.shop.test", false},
          {"\u043F\u0440\u0438\u0432\u0435\u0442", "\u041F\u0420\u0418\u0412\u0415\u0422.ru", true},
          {"^\u00C4PFEL$", "\u00E4pfel", true},
          {"^\u03A3\u039F\u03A6\u0399\u0391$", "\u03C3\u03BF\u03C6\u03B9\u03B1", true},
          {"^k$", "\u212A", true},  // Kelvin sign folds to k
          {R"(^(ab)\1$)", "abAB", true},  // back-references compare caseless too
          {R"(^[A-Z]+$)", "abc", true},
          {"^stra\u00DFe$", "STRASSE", false},  // one character to one
      },
      {.ignore_case = true});
}

TEST(Regexp, InvalidUtf8SubjectsReadEachBadByteAsReplacement) {
  Check({
          {R"(^a.b$)", "a\xff" "b", true},
          {R"(^a..b$)", "a\xff" "b", false},
          {R"(^a..b$)", "a\xe2\x82" "b", true},  // a cut sequence: two bad bytes
          {R"(^\uFFFD$)", "\xff", true},
          {R"(^.*$)", "\xc0\xaf\xed\xa0\x80", true},  // over-long form, surrogate
          {R"(shop)", "\xff\xfeshop\xff", true},
          {R"(^SHOP$)", "shop", false},
      },
      {});
  // A pattern is read the same way.
  Regexp re = MustCompile("^a\xff$");
  EXPECT_TRUE(re.MatchString("a\xfe"));
  EXPECT_EQ(re.String(), "^a\xff$");
}

TEST(Regexp, CompileErrors) {
  for (std::string_view bad : {"(ab", "a)", "[a-", R"(\C)", R"((?<a-b>x))", "a{2,1}", R"(\p{NoSuchProperty})"}) {
    auto r = Regexp::Compile(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("error parsing regexp: ")) << r.error().Text();
    EXPECT_NE(r.error().Text().find(text::Quote(bad)), std::string::npos) << r.error().Text();
  }
}

// The events of the engine log that carry `needle`, up to a marker logged
// now: events reach subscribers on the log's own thread, in call order.
std::vector<log::Event> Drain(const log::Subscription& sub, std::string_view needle) {
  static int markers = 0;
  const std::string marker = "regex test marker " + std::to_string(++markers);
  log::Debugln(marker);
  std::vector<log::Event> out;
  while (auto e = sub->ReceiveFor(std::chrono::seconds(30))) {
    if (e->Payload == marker) break;
    if (e->Payload.find(needle) != std::string::npos) out.push_back(*e);
  }
  return out;
}

TEST(Regexp, CatastrophicBacktrackingEndsAsNoMatch) {
  auto sub = log::Subscribe();
  const std::string subject = std::string(40, 'a') + "!";
  for (std::string_view p : {R"((a+)+$)", R"(^(\w+\s?)*$)", R"(^(a|aa)+$)"}) {
    // The engine hands its debug log to the patterns it compiles.
    Regexp re = MustCompile(p, {.ignore_case = true, .on_bound = [](std::string line) { log::Debugln(std::move(line)); }});
    EXPECT_FALSE(re.MatchString(subject)) << p;
    auto lines = Drain(sub, text::Quote(p));
    ASSERT_EQ(lines.size(), 1u) << p;
    EXPECT_EQ(lines[0].LogLevel, log::LogLevel::Debug);
    EXPECT_EQ(lines[0].Payload, "[Regex] " + text::Quote(p) + ": match limit exceeded, counted as no match");
    // The thread's match state is fine afterwards.
    EXPECT_TRUE(re.MatchString("aaaa")) << p;
    EXPECT_TRUE(Drain(sub, text::Quote(p)).empty());
  }
}

// Long subjects with many repetitions stay well inside the bounds.
TEST(Regexp, LongSubjectsWithinBounds) {
  const std::string path = "/usr/" + std::string(4000, 'x') + "/bin/curl";
  Check({{R"(^(?:/[^/]+)+/curl$)", path, true},
       {R"(^(a|b)*c$)", std::string(4000, 'a') + "c", true},
       {R"(^(a|b)*c$)", std::string(4000, 'b'), false},
       {R"((?i)CURL$)", path, true}},
      {});
}

// One compiled pattern, matched from many threads at once.
TEST(Regexp, SharedAcrossThreads) {
  Regexp re = MustCompile(R"(^(?<sub>[a-z]+)\.(?!ads\.)\w+\.lan$)", {.ignore_case = true});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        bool bad = (i + t) % 3 == 0;
        std::string host = bad ? "x.ads.lan" : "x.Node" + std::to_string(i) + ".lan";
        if (re.MatchString(host) == bad) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Translate, RewritesOnlyWhatPcre2ReadsOtherwise) {
  struct T {
    std::string_view in, out;
  };
  for (auto [in, out] : {T{R"(a[b-d]e)", R"(a[b-d]e)"}, T{R"([a-z-[aeiou]])", R"((?:(?![aeiou])[a-z]))"},
                         T{R"([[:x:]])", R"([\[:x:]])"}, T{R"(\[a)", R"(\[a)"}, T{R"([\]-[x])", R"([\]-[x])"},
                         T{R"([a-[b]x])", R"([a-[b]x])"}, T{"[abc", "[abc"}}) {
    EXPECT_EQ(detail::Translate(in), out) << in;
  }
}

}  // namespace
}  // namespace zarvo::regex

namespace zarvo::regex {
namespace {

TEST(Regexp, ReplaceExpandsDotNetSubstitutions) {
  struct R {
    std::string_view pattern, subject, replacement, want;
  };
  const R cases[] = {
      {"([0-9]+)", "a12b3", "<$1>", "a<12>b<3>"},
      {"(?<d>[0-9])", "a1", "${d}|$$|$&|${1}", "a1|$|1|1"},
      {"(a)(b)", "xaby", "$`-$'-$+-$_", "xx-y-b-xabyy"},
      {"(a)", "a", "$12", "a2"},       // the longest group number that exists
      {"(a)", "a", "$9 ${x} $", "$9 ${x} $"},  // no such group: kept as written
      {"x*", "abc", "-", "-a-b-c-"},
      {"a*", "baaac", "-", "-b--c-"},  // an empty match may follow a non-empty one
      {"^", "ab", ">", ">ab"},
      {"é", "héhé", "e", "hehe"},
      {"none", "text", "x", "text"},
  };
  for (const R& c : cases) {
    Regexp re = MustCompile(c.pattern);
    auto got = re.Replace(c.subject, c.replacement);
    ASSERT_TRUE(got) << c.pattern;
    EXPECT_EQ(*got, c.want) << c.pattern << " on " << c.subject;
  }
}

TEST(Regexp, ReplaceReportsABoundInsteadOfGivingUp) {
  Regexp re = MustCompile("(a+)+$");
  auto got = re.Replace(std::string(40, 'a') + "!", "x");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Text().empty());
}

}  // namespace
}  // namespace zarvo::regex
