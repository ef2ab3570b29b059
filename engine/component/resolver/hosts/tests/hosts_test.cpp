/*
 * Checks the hosts parser on literal text and the cached File on a real temporary file. The parser
 * tests compare one joined string per name, so addresses, their order and the canonical name are
 * checked together. The File tests drive a hand-moved clock and pinned modification times, and use
 * Reads() to tell a cached answer from a fresh read.
 */
#include "engine/component/resolver/hosts/hosts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zarvo::hosts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives "addr addr | canonical"; an unknown name has both parts empty and comes out as " | ".
std::string Join(const Answer& a) {
  std::string out;
  for (const auto& s : a.addrs) out += (out.empty() ? "" : " ") + s;
  return out + " | " + a.canonicalName;
}

// Builds the key the way File::Lookup does, since Parse stores lower-case absolute names and a raw
// "Host.Example" would miss.
Answer Find(const Table& t, std::string_view name) {
  std::string key = absDomainName(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = t.find(key);
  if (it == t.end()) return {};
  return {it->second.addrs, it->second.canonicalName};
}

// One text covers the odd line forms together: tabs, a carriage return, trailing comments, a name
// on two lines, zones, mapped addresses, lines without a name and bad addresses. A rejected line
// must leave the ones after it intact.
TEST(HostsParse, Table) {
  const Table t = Parse(
      "# a comment line 10.9.9.9 commented.example\n"
      "10.0.0.1 Host.Example alias # trailing comment other.example\n"
      "10.0.0.1\tdup.example\r\n"
      "10.0.0.2   dup.example  \n"
      "fe80::1%eth0 zoned.example\n"
      "::ffff:192.0.2.1 mapped.example\n"
      "2001:DB8::1 v6.example\n"
      "notanip bad.example\n"
      "10.0.0.3\n"
      "1.2.3 short.example\n"
      "10.0.0.4%eth0 zonedv4.example\n"
      "\n"
      "10.0.0.5 a.example b.example c\n"
      "10.0.0.6 last.example");  // no final line feed
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"host.example", "10.0.0.1 | host.example."},
      {"HOST.EXAMPLE.", "10.0.0.1 | host.example."},
      {"Host.Example", "10.0.0.1 | host.example."},
      {"alias", "10.0.0.1 | host.example."},
      {"other.example", " | "},
      {"commented.example", " | "},
      {"dup.example", "10.0.0.1 10.0.0.2 | dup.example."},
      {"zoned.example", "fe80::1%eth0 | zoned.example."},
      {"mapped.example", "::ffff:192.0.2.1 | mapped.example."},
      {"v6.example", "2001:db8::1 | v6.example."},
      {"bad.example", " | "},
      {"short.example", " | "},
      {"zonedv4.example", " | "},
      {"b.example", "10.0.0.5 | a.example."},
      {"c", "10.0.0.5 | a.example."},
      {"last.example", "10.0.0.6 | last.example."},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(Find(t, c.name)), c.want) << c.name;
}

TEST(HostsParse, OverlongLineEndsTheReading) {
  std::string content = "10.0.0.1 before.example\n";
  // The line has 9 + 65536 characters before its line feed, so Parse finds none in its window and
  // stops; "before.example" is already in the table.
  content += "10.0.0.2 " + std::string(kLineBuffer, 'x') + "\n";
  content += "10.0.0.3 after.example\n";
  const Table t = Parse(content);
  EXPECT_EQ(Join(Find(t, "before.example")), "10.0.0.1 | before.example.");
  EXPECT_EQ(Join(Find(t, "after.example")), " | ");
  // A line that fills the buffer with its line feed still reads on.
  std::string fits = "10.0.0.2 " + std::string(kLineBuffer - 1 - 9 - 10, 'y') + " z.example\n10.0.0.3 after.example";
  // The first line is 9 + 65516 + 10 = 65535 bytes, and its line feed is byte 65536, the last one
  // Parse searches. One more 'y' would end the reading there.
  EXPECT_EQ(Join(Find(Parse(fits), "after.example")), "10.0.0.3 | after.example.");
}

TEST(HostsParse, AbsDomainName) {
  EXPECT_EQ(absDomainName("localhost"), "localhost");
  EXPECT_EQ(absDomainName("a.example"), "a.example.");
  EXPECT_EQ(absDomainName("a.example."), "a.example.");
  EXPECT_EQ(absDomainName(""), "");
}

// Gives each test its own path, built from the test's name, and a clock that stands still until
// the test moves now_.
class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::path(::testing::TempDir()) / (std::string("hosts-") + info->name());
    // Clears what an interrupted run may have left; removing a missing file is no error.
    fs::remove(path_);
  }
  void TearDown() override { fs::remove(path_); }

  // Writes the file and pins its modification time, so "changed" is decided
  // by the test and not by the file system's clock resolution.
  void Write(std::string_view content, fs::file_time_type mtime) {
    // The temporary stream closes at the end of this statement. The content is thus on file before
    // the time is set, and no late flush can change that time again.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    fs::last_write_time(path_, mtime);
  }

  File::Clock::time_point now_{};
  fs::path path_;
};

// The clock runs 0, 4.9, 5, 65 and 70 s. At 4.9 s the table is fresh; at 5 s it has expired and
// the new time forces a read. At 65 s time and size match, so expiry moves to 70 s without a read,
// and at 70 s one extra byte forces the third.
TEST_F(HostsFile, RereadsOnlyAfterFiveSecondsAndOnlyWhenChanged) {
  const auto t0 = fs::file_time_type::clock::now() - 1h;
  struct Step {
    const char* why;
    std::string_view content;  // written when not empty
    fs::file_time_type::duration mtime;
    File::Clock::duration advance;
    std::string_view want;
    uint64_t reads;
  };
  const Step steps[] = {
      {"first lookup reads", "10.0.0.1 a.example\n", 0s, 0s, "10.0.0.1 | a.example.", 1},
      {"changed, read is younger than 5 s", "10.0.0.2 a.example\n", 1s, 4900ms, "10.0.0.1 | a.example.", 1},
      {"5 s after the read", "", 0s, 100ms, "10.0.0.2 | a.example.", 2},
      {"same size and time: not read", "10.0.0.3 a.example\n", 1s, 60s, "10.0.0.2 | a.example.", 2},
      {"a size change alone is enough", "10.0.0.33 a.example\n", 1s, 5s, "10.0.0.33 | a.example.", 3},
  };
  Write(steps[0].content, t0);
  File f(path_.string(), [this] { return now_; });
  for (const auto& s : steps) {
    // The first step's content is written before the loop, and an empty content leaves the file
    // alone, so that step's mtime is unused.
    if (&s != &steps[0] && !s.content.empty()) Write(s.content, t0 + s.mtime);
    now_ += s.advance;
    EXPECT_EQ(Join(f.Lookup("a.example")), s.want) << s.why;
    EXPECT_EQ(f.Reads(), s.reads) << s.why;
  }
}

// The clock never moves here, so the second read and the later success both come from the rule for
// empty tables and not from expiry.
TEST_F(HostsFile, MissingFileIsEmptyAndCheckedOnEveryLookup) {
  File f(path_.string(), [this] { return now_; });
  EXPECT_EQ(Join(f.Lookup("a.example")), " | ");
  EXPECT_EQ(Join(f.Lookup("a.example")), " | ");
  EXPECT_EQ(f.Reads(), 2u);  // an empty table is never taken as fresh
  Write("10.0.0.1 a.example\n", fs::file_time_type::clock::now());
  EXPECT_EQ(Join(f.Lookup("a.example")), "10.0.0.1 | a.example.");
}

}  // namespace
}  // namespace zarvo::hosts
