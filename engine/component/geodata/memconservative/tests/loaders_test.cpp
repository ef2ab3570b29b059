// Both list loaders over protoc-encoded files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/component/geodata/memconservative/memconservative.h"
#include "tests/support/log_capture.h"
#include "engine/component/geodata/router/tests/protoc_fixture.h"
#include "engine/component/geodata/standard/standard.h"
#include "engine/constant/path/path.h"

namespace zarvo::memconservative {
namespace {

using testing::ProtocEncode;
using testing::WriteWhole;

// Both loaders resolve file names against the home directory, so each test gets a temporary one
// and the previous value is put back afterwards for later tests.
class Loaders : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = path::Path().HomeDir();
    path::Path().SetHomeDir(dir_.path());
  }
  void TearDown() override { path::Path().SetHomeDir(old_home_); }
  std::string File(const std::string& name) { return dir_.File(name); }

  testing::TempDir dir_;
  std::string old_home_;
};

// "CN" and "cn" hold different values so that a result shows which entry was taken. "ZZ" comes
// last, so cutting a few bytes from the end damages it alone.
std::string SiteList() {
  return ProtocEncode("GeoSiteList", R"(
    entry { country_code: "AA" domain { type: Full value: "aa.test" } }
    entry { country_code: "CN" domain { type: Full value: "first.test" } }
    entry { country_code: "cn" domain { type: Full value: "second.test" } }
    entry { country_code: "ZZ" domain { type: Domain value: "zz.test" } domain { value: "kw" } })");
}

// "US" comes first, which makes the scan pass over an entry before it reaches "cn".
std::string IPList() {
  return ProtocEncode("GeoIPList", R"(
    entry { country_code: "US" cidr { ip: "\x08\x08\x08\x00" prefix: 24 } }
    entry { country_code: "cn" cidr { ip: "\x01\x00\x01\x00" prefix: 24 } cidr { ip: "\x01\x00\x02\x00" prefix: 23 } })");
}

TEST_F(Loaders, FirstEntryOfEitherCaseWins) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  WriteWhole(File("GeoSite.dat"), SiteList());
  WriteWhole(File("GeoIP.dat"), IPList());
  standard::Loader std_loader;
  Loader mem;
  // Both loaders run through their shared interface with the same expectations: "cN" differs in
  // case from both stored codes and still has to give the earlier entry's single domain.
  for (router::LoaderImplementation* l : {static_cast<router::LoaderImplementation*>(&std_loader),
                                          static_cast<router::LoaderImplementation*>(&mem)}) {
    auto cn = l->LoadSiteByPath("GeoSite.dat", "cN");
    ASSERT_TRUE(cn) << cn.error().Text();
    ASSERT_EQ(cn->size(), 1u);
    EXPECT_EQ((*cn)[0].Value, "first.test");
    auto zz = l->LoadSiteByPath("GeoSite.dat", "zz");
    ASSERT_TRUE(zz);
    EXPECT_EQ(zz->size(), 2u);
    auto ip = l->LoadIPByPath("GeoIP.dat", "CN");
    ASSERT_TRUE(ip) << ip.error().Text();
    ASSERT_EQ(ip->size(), 2u);
    EXPECT_EQ((*ip)[1].Prefix, 23u);
  }
  EXPECT_EQ(std_loader.LoadSiteByPath("GeoSite.dat", "xx").error().Text(), "list xx not found");
  EXPECT_EQ(std_loader.LoadIPByPath("GeoIP.dat", "xx").error().Text(), "country xx not found");
  EXPECT_EQ(mem.LoadSiteByPath("GeoSite.dat", "xx").error().Text(),
            "failed to decode geodata file: GeoSite.dat, base error: list xx not found in GeoSite.dat");
  EXPECT_EQ(mem.LoadIPByPath("GeoIP.dat", "xx").error().Text(),
            "failed to decode geodata file: GeoIP.dat, base error: country code xx not found in GeoIP.dat");
  auto by_bytes = std_loader.LoadSiteByBytes(SiteList(), "cn");
  ASSERT_TRUE(by_bytes);
  EXPECT_EQ((*by_bytes)[0].Value, "first.test");
  EXPECT_EQ(mem.LoadIPByBytes("x", "cn").error().Text(), "memConservative do not support LoadIPByBytes");
  EXPECT_EQ(mem.LoadSiteByBytes("x", "cn").error().Text(), "memConservative do not support LoadSiteByBytes");

  // The same code twice through one instance reads the file once.
  ASSERT_EQ(std::remove(File("GeoIP.dat").c_str()), 0);
  // The earlier lookup used "CN"; the lower-cased key lets "cn" find it with the file gone. A new
  // Loader starts with an empty cache and has to fail.
  EXPECT_TRUE(mem.LoadIPByPath("GeoIP.dat", "cn"));
  EXPECT_FALSE(Loader().LoadIPByPath("GeoIP.dat", "cn"));
}

TEST_F(Loaders, MissingEmptyAndDamagedFiles) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  standard::Loader std_loader;
  auto missing = std_loader.LoadIPByPath("GeoIP.dat", "cn");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to open file: GeoIP.dat, base error: open " + File("GeoIP.dat") +
                                        ": no such file or directory");
  auto mmissing = Loader().LoadIPByPath("GeoIP.dat", "cn");
  ASSERT_FALSE(mmissing);
  EXPECT_EQ(mmissing.error().Text(), "failed to decode geodata file: GeoIP.dat, base error: failed to open file: " +
                                         File("GeoIP.dat") + ", base error: open " + File("GeoIP.dat") +
                                         ": no such file or directory");

  WriteWhole(File("GeoIP.dat"), "");
  EXPECT_EQ(std_loader.LoadIPByPath("GeoIP.dat", "cn").error().Text(), "country cn not found");
  // An empty file ends the scan at the first tag, which counts as a missing code and not as
  // damage.
  EXPECT_EQ(Loader().LoadIPByPath("GeoIP.dat", "cn").error().Text(),
            "failed to decode geodata file: GeoIP.dat, base error: country code cn not found in GeoIP.dat");

  // First byte not 0x0A: warning, then the whole-file method.
  {
    testing::LogCapture logs;
    std::string body = IPList();
    // 0x1A is field 3 with a length-delimited payload (3 * 8 + 2), and the zero is its length. The
    // scan accepts no tag but 0x0A at this place, while a protobuf decoder skips unknown fields,
    // so the fallback finds "cn" with its two ranges.
    WriteWhole(File("GeoIP.dat"), std::string("\x1a\x00", 2) + body);  // an unknown field up front
    auto r = Loader().LoadIPByPath("GeoIP.dat", "cn");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->size(), 2u);
    EXPECT_TRUE(logs.Has("failed to decode geoip file: GeoIP.dat, fallback to the original ReadFile method"))
        << logs.All();
  }

  // Cut inside the entry holding the code: both fail with the decoder's
  // error; an entry before the cut is still found by the scan.
  std::string site = SiteList();
  // The last three bytes belong to "ZZ", whose declared length now exceeds what the file holds.
  // The scan gives up with a recoverable error, and the whole-file decoding then fails too, so its
  // error is the one reported.
  std::string cut = site.substr(0, site.size() - 3);
  WriteWhole(File("GeoSite.dat"), cut);
  auto s = std_loader.LoadSiteByPath("GeoSite.dat", "zz");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "proto: cannot parse invalid wire-format data");
  {
    testing::LogCapture logs;
    auto m = Loader().LoadSiteByPath("GeoSite.dat", "zz");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(),
              "failed to decode geodata file: GeoSite.dat, base error: proto: cannot parse invalid wire-format data");
    EXPECT_TRUE(logs.Has("failed to decode geosite file: GeoSite.dat, fallback to the original ReadFile method"));
  }
  // "AA" is the first entry and the scan returns before it reaches the damaged end, so damage
  // further on does not matter.
  auto before = Loader().LoadSiteByPath("GeoSite.dat", "aa");
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ((*before)[0].Value, "aa.test");
}

// The scan itself on hostile shapes.
TEST_F(Loaders, ScanRefusesHostileShapes) {
  struct Case {
    std::string bytes;
    const Error* err;
  };
  // The lengths are given explicitly because some of these strings contain zero bytes. "\x02" and
  // "cn" are separate literals since c is a hex digit and would join the escape. In the huge
  // lengths the eight 0x80 bytes add nothing and 0x10 shifted left by 56 gives 2^60.
  const Case cases[] = {
      // Declared entry length shorter than its own code field: never a
      // backwards skip.
      {std::string("\x0a\x01\x0a\x02xx\x0a\x03\x0a\x01q", 12), &ErrInvalidGeodataFile()},
      // Code longer than the entry.
      {std::string("\x0a\x03\x0a\x05zzzzz", 10), &ErrInvalidGeodataFile()},
      // Entry of 2^60 bytes whose code matches: refused before any buffer.
      {std::string("\x0a\x80\x80\x80\x80\x80\x80\x80\x80\x10\x0a\x02" "cn", 14), &ErrFailedToReadExpectedLenBytes()},
      // Huge entry that does not match: skipping past the end fails.
      {std::string("\x0a\x80\x80\x80\x80\x80\x80\x80\x80\x10\x0a\x02" "us", 14), &ErrFailedToReadBytes()},
      {std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), &ErrInvalidGeodataVarintLength()},
      {std::string("\x12\x00", 2), &ErrInvalidGeodataFile()},
      {std::string("\x0a\x02\x12\x00", 4), &ErrInvalidGeodataFile()},
      {std::string("\x0a", 1), &ErrCodeNotFound()},
      {std::string("\x0a\x85", 2), &ErrCodeNotFound()},
      {std::string("\x0a\x04\x0a\x02", 4), &ErrCodeNotFound()},
      {std::string("\x0a\x04\x0a\x02" "c", 5), &ErrFailedToReadExpectedLenBytes()},
      {std::string("\x0a\x06\x0a\x02" "cn", 6), &ErrFailedToReadExpectedLenBytes()},
  };
  int i = 0;
  for (const auto& c : cases) {
    WriteWhole(File("x.dat"), c.bytes);
    // Decode is called directly because a loader would answer a damaged file with its fallback and
    // hide which error the scan gave.
    auto r = Decode(File("x.dat"), "cn");
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(Is(r.error(), *c.err)) << i << ": " << r.error().Text() << " want " << c.err->Text();
    ++i;
  }
  // A skip that crosses the 16 KiB buffer seeks and still finds the code.
  std::string big(40000, 'x');
  // The bytes 0xC0 0xB8 0x02 encode 64 + 56 * 128 + 2 * 16384 = 40000. The entry length is 8 more:
  // four bytes of code field, one tag and three length bytes.
  std::string entry1 = std::string("\x0a\x02" "us", 4) + "\x12" + "\xc0\xb8\x02" + big;  // field 2, 40000 bytes
  std::string file = "\x0a" + std::string("\xc8\xb8\x02", 3) + entry1 + std::string("\x0a\x04\x0a\x02" "CN", 6);
  ASSERT_EQ(entry1.size(), 40008u);
  WriteWhole(File("x.dat"), file);
  // The first block holds 16384 bytes, 8 of them used when "us" is rejected. Of the remaining
  // 40004 bytes of that entry 16376 are buffered, so the scan seeks 23628 ahead to the second
  // entry.
  auto found = Decode(File("x.dat"), "cn");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, std::string("\x0a\x02" "CN", 4));
}

}  // namespace
}  // namespace zarvo::memconservative
