/*
 * Checks country and AS number lookups against databases written during the test, covering record
 * shapes, address forms, reloading, threads and damaged bytes. Most tests write a file into the
 * fixture's temporary directory, open it with Open and compare the answers. The instance tests
 * also point the process-wide home directory at that directory. They re-arm the openers before use
 * and again at the end, because both outlive a single test. Files come from the in-house writer or
 * from a Perl module, so reader and writer do not only confirm each other.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <string>

#include "engine/common/netip/netip.h"
#include "tests/support/log_capture.h"
#include "engine/component/geodata/router/tests/protoc_fixture.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/constant/path/path.h"
#include "tests/support/mmdb_writer.h"

namespace zarvo::mmdb {
namespace {

using testing::MmdbList;
using testing::MmdbMap;
using testing::MmdbUint32;
using testing::MmdbWriter;
using testing::ReadWhole;
using testing::WriteWhole;

// Turns an address text into the 4 or 16 bytes that the lookups take. The text must parse, as the
// result is dereferenced without a check.
std::vector<uint8_t> Bytes(std::string_view ip) {
  auto a = *netip::ParseAddr(ip);
  if (a.Is4()) {
    auto b = a.As4();
    return {b.begin(), b.end()};
  }
  auto b = a.As16();
  return {b.begin(), b.end()};
}

// Collects what the command prints until end of file and ignores its exit status. If the shell
// cannot be started the text is empty, so the searches in it fail. Callers add 2>&1 to see error
// messages as well.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A failed open is reported but does not stop the test: the returned reader is then null and
// answers with empty lists.
IPReader OpenIP(const std::string& path) {
  auto r = Open(path);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return NewIPReader(r ? *r : nullptr);
}

using Codes = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so no two tests share a directory.
class Databases : public ::testing::Test {
 protected:
  std::string File(const std::string& n) { return dir_.File(n); }
  testing::TempDir dir_;
};

// Our fixture writer, checked by the independent reader first.
TEST_F(Databases, FixtureWriterAgreesWithMmdblookup) {
  ZARVO_REQUIRE_PROGRAM("mmdblookup");
  MmdbWriter w("Orvo-geoip0");
  w.Insert("1.2.0.0/16", MmdbList{"cn", "private"});
  w.Insert("1.2.3.0/24", "us");
  // 70000 is above 65535, so the value needs more than 16 bits.
  w.Insert("2001:db8::/32", MmdbMap{{"n", MmdbUint32{70000}}, {"b", true}});
  WriteWhole(File("a.mmdb"), w.Build());
  std::string out = Shell("mmdblookup --file " + File("a.mmdb") + " --ip 1.2.9.9 2>&1");
  EXPECT_NE(out.find("\"cn\" <utf8_string>"), std::string::npos) << out;
  EXPECT_NE(out.find("\"private\" <utf8_string>"), std::string::npos) << out;
  out = Shell("mmdblookup --file " + File("a.mmdb") + " --ip 1.2.3.4 2>&1");
  EXPECT_NE(out.find("\"us\" <utf8_string>"), std::string::npos) << out;
  out = Shell("mmdblookup --file " + File("a.mmdb") + " --ip 2001:db8::5 2>&1");
  EXPECT_NE(out.find("70000 <uint32>"), std::string::npos) << out;
  EXPECT_NE(out.find("true <boolean>"), std::string::npos) << out;
  out = Shell("mmdblookup --file " + File("a.mmdb") + " --ip 9.9.9.9 2>&1");
  EXPECT_NE(out.find("Could not find an entry"), std::string::npos) << out;
  // The verbose output includes the metadata, which is where the database type shows up.
  out = Shell("mmdblookup --file " + File("a.mmdb") + " --verbose --ip 1.2.3.4 2>&1");
  EXPECT_NE(out.find("Orvo-geoip0"), std::string::npos) << out;
}

// Each of the three databases mixes usable records with empty or wrongly typed ones, which must
// give an empty list and not an error.
TEST_F(Databases, LookupCodeByKind) {
  MmdbWriter sing("sing-geoip");
  sing.Insert("1.2.3.0/24", "US");
  sing.Insert("1.2.4.0/24", "");
  sing.Insert("1.2.5.0/24", MmdbUint32{5});
  WriteWhole(File("sing.mmdb"), sing.Build());
  MmdbWriter meta("Orvo-geoip0");
  meta.Insert("1.2.3.0/24", MmdbList{"cn", "private"});
  meta.Insert("1.2.4.0/24", "cn");
  meta.Insert("1.2.5.0/24", MmdbList{});
  // The number and the map must be skipped together with the map's contents: neither "x" nor "y"
  // may appear, and "b" must still be found.
  meta.Insert("1.2.6.0/24", MmdbList{"a", MmdbUint32{7}, MmdbMap{{"x", "y"}}, "b"});
  meta.Insert("1.2.7.0/24", MmdbMap{{"x", "y"}});
  // Texts below the top level do not count. Skipping the first element has to step over x, the
  // map, k and the list with z to land on "a"; the empty list announces nothing, so "b" comes
  // right after it.
  meta.Insert("1.2.8.0/24", MmdbList{MmdbList{"x", MmdbMap{{"k", MmdbList{"z"}}}}, "a", MmdbList{}, "b"});
  meta.Insert("2001:db8::/32", MmdbList{"v6"});
  WriteWhole(File("meta.mmdb"), meta.Build());
  MmdbWriter maxmind("GeoIP2-Country");
  maxmind.Insert("1.2.3.0/24", MmdbMap{{"country", MmdbMap{{"iso_code", "US"}}}});
  maxmind.Insert("1.2.4.0/24", MmdbMap{{"country", MmdbMap{{"iso_code", ""}}}});
  // Here country is a text where the path expects a map, so iso_code cannot be reached.
  maxmind.Insert("1.2.5.0/24", MmdbMap{{"country", "US"}});
  WriteWhole(File("mm.mmdb"), maxmind.Build());

  IPReader s = OpenIP(File("sing.mmdb")), m = OpenIP(File("meta.mmdb")), x = OpenIP(File("mm.mmdb"));
  EXPECT_EQ(s.databaseType, DatabaseType::typeSing);
  EXPECT_EQ(m.databaseType, DatabaseType::typeMetaV0);
  EXPECT_EQ(x.databaseType, DatabaseType::typeMaxmind);
  struct Case {
    const IPReader* r;
    const char* ip;
    Codes want;
  };
  const Case cases[] = {
      {&s, "1.2.3.4", {"US"}},        {&s, "1.2.4.4", {}},        {&s, "1.2.5.4", {}},
      {&s, "9.9.9.9", {}},            {&m, "1.2.3.4", {"cn", "private"}}, {&m, "1.2.4.4", {"cn"}},
      {&m, "1.2.5.4", {}},            {&m, "1.2.6.4", {"a", "b"}}, {&m, "1.2.7.4", {}}, {&m, "1.2.8.4", {"a", "b"}},
      {&m, "2001:db8::1", {"v6"}},    {&m, "::ffff:1.2.3.4", {}},  {&x, "1.2.3.4", {"us"}},
      {&x, "1.2.4.4", {}},            {&x, "1.2.5.4", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r->LookupCode(Bytes(c.ip)), c.want) << c.ip;
  // Wrong lengths and no reader: empty.
  std::vector<uint8_t> five{1, 2, 3, 4, 5};
  // Five bytes are neither an IPv4 nor an IPv6 address, so Find gives up before asking the
  // library.
  EXPECT_TRUE(m.LookupCode(five).empty());
  EXPECT_TRUE(IPReader{}.LookupCode(Bytes("1.2.3.4")).empty());
}

TEST_F(Databases, PerlWrittenMapRecords) {
  ZARVO_REQUIRE_PROGRAM("perl");
  // The mode argument picks the records and the type argument only the declared type text, so the
  // two can be combined freely.
  WriteWhole(File("w.pl"), R"(use MaxMind::DB::Writer::Tree;
my ($out, $type, $mode) = @ARGV;
my %types = (country => 'map', iso_code => 'utf8_string', autonomous_system_number => 'uint32',
  autonomous_system_organization => 'utf8_string', asn => 'utf8_string', name => 'utf8_string');
my $tree = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24, database_type => $type,
  languages => ['en'], description => {en => 'fixture'}, map_key_type_callback => sub { $types{$_[0]} },
  alias_ipv6_to_ipv4 => 1);
if ($mode eq 'country') {
  $tree->insert_network('1.2.3.0/24', {country => {iso_code => 'US'}});
  $tree->insert_network('2400:cb00::/32', {country => {iso_code => 'Cn'}});
} elsif ($mode eq 'geolite') {
  $tree->insert_network('1.2.3.0/24', {autonomous_system_number => 64500, autonomous_system_organization => 'Example Net'});
} else {
  $tree->insert_network('1.2.3.0/24', {asn => 'AS64500', name => 'Info Net'});
  $tree->insert_network('1.2.4.0/24', {asn => 'A', name => 'Short'});
}
open my $fh, '>:raw', $out or die; $tree->write_tree($fh); close $fh;
)");
  auto perl = [&](const std::string& out, const std::string& type, const std::string& mode) {
    // The type is quoted because some of the names contain spaces and parentheses, which the shell
    // would interpret.
    std::string cmd = "perl " + File("w.pl") + " " + File(out) + " '" + type + "' " + mode;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  perl("c.mmdb", "GeoLite2-Country", "country");
  perl("g.mmdb", "GeoLite2-ASN", "geolite");
  perl("d.mmdb", "DBIP-ASN-Lite (compat=GeoLite2-ASN)", "geolite");
  perl("i.mmdb", "ipinfo generic_asn_free.mmdb", "ipinfo");
  // Holds the same records as i.mmdb under an unknown type, which shows that the type text decides
  // and not the record's shape.
  perl("o.mmdb", "Other-ASN", "ipinfo");

  IPReader c = OpenIP(File("c.mmdb"));
  EXPECT_EQ(c.LookupCode(Bytes("1.2.3.4")), Codes{"us"});
  // Stored as "Cn", so this also covers lower-casing of mixed case.
  EXPECT_EQ(c.LookupCode(Bytes("2400:cb00::1")), Codes{"cn"});
  EXPECT_TRUE(c.LookupCode(Bytes("8.8.8.8")).empty());

  using Pair = std::pair<std::string, std::string>;
  for (const char* f : {"g.mmdb", "d.mmdb"}) {
    ASNReader a{*Open(File(f))};
    EXPECT_EQ(a.LookupASN(Bytes("1.2.3.4")), Pair("64500", "Example Net")) << f;
    // An address without a record gives "0" here but an empty number in the ipinfo database below.
    EXPECT_EQ(a.LookupASN(Bytes("8.8.8.8")), Pair("0", "")) << f;
  }
  ASNReader i{*Open(File("i.mmdb"))};
  EXPECT_EQ(i.LookupASN(Bytes("1.2.3.4")), Pair("64500", "Info Net"));
  // The stored "A" is shorter than the prefix to be cut, so the number is empty while the name is
  // kept.
  EXPECT_EQ(i.LookupASN(Bytes("1.2.4.4")), Pair("", "Short"));
  EXPECT_EQ(i.LookupASN(Bytes("8.8.8.8")), Pair("", ""));
  testing::LogCapture logs;
  ASNReader o{*Open(File("o.mmdb"))};
  EXPECT_EQ(o.LookupASN(Bytes("1.2.3.4")), Pair("", ""));
  EXPECT_EQ(o.LookupASN(Bytes("1.2.3.4")), Pair("", ""));
  // Two lookups give two lines: the warning is logged per call, not once per database.
  EXPECT_EQ(logs.Count("Unsupported ASN type: Other-ASN"), 2u);
}

// A file that does not open answers "no data" and keeps the process alive;
// re-arming opens the file anew, and a reader in use stays valid.
TEST_F(Databases, InstancesFailSoftAndReload) {
  // The path object is shared by the whole process, so the old home is put back at the end.
  std::string old_home = path::Path().HomeDir();
  path::Path().SetHomeDir(dir_.path());
  testing::LogCapture logs;
  WriteWhole(File("geoip.vexadb"), "not a database");
  // An earlier test in this process may already have used the opener, so it is re-armed first.
  ReloadIP();
  IPReader bad = IPInstance();
  EXPECT_FALSE(bad.reader);
  EXPECT_TRUE(bad.LookupCode(Bytes("1.2.3.4")).empty());
  EXPECT_TRUE(logs.Has("Can't load MMDB: ")) << logs.All();
  EXPECT_FALSE(Verify(File("geoip.vexadb")));

  MmdbWriter w("sing-geoip");
  w.Insert("1.2.3.0/24", "US");
  WriteWhole(File("geoip.vexadb"), w.Build());
  EXPECT_FALSE(IPInstance().reader);  // not re-armed yet
  EXPECT_TRUE(Verify(File("geoip.vexadb")));
  ReloadIP();
  IPReader good = IPInstance();
  EXPECT_EQ(good.LookupCode(Bytes("1.2.3.4")), Codes{"US"});
  // One line for the broken file and one for the good one; the call made before re-arming logged
  // nothing.
  EXPECT_EQ(logs.Count("Load MMDB file: " + File("geoip.vexadb")), 2u);

  MmdbWriter w2("sing-geoip");
  w2.Insert("1.2.3.0/24", "DE");
  WriteWhole(File("geoip2.tmp"), w2.Build());
  // Renaming puts a new file under the name and leaves the old contents untouched for the mapping
  // that good still holds. Writing over the file in place would change the bytes beneath that
  // reader.
  std::rename(File("geoip2.tmp").c_str(), File("geoip.vexadb").c_str());
  ReloadIP();
  EXPECT_EQ(IPInstance().LookupCode(Bytes("1.2.3.4")), Codes{"DE"});
  EXPECT_EQ(good.LookupCode(Bytes("1.2.3.4")), Codes{"US"});  // the old reader still serves

  // An empty file does not open, so the instance has a null reader and gives two empty texts.
  WriteWhole(File("ASN.mmdb"), "");
  ReloadASN();
  EXPECT_EQ(ASNInstance().LookupASN(Bytes("1.2.3.4")), (std::pair<std::string, std::string>("", "")));
  EXPECT_TRUE(logs.Has("Can't load ASN: ")) << logs.All();
  // Without this, later tests would be served readers opened from this test's directory.
  ReloadIP();
  ReloadASN();
  path::Path().SetHomeDir(old_home);
}

// Lookups on several threads while the opener is re-armed again and again:
// every answer comes from an open reader, and replaced readers are freed
// only once their last holder lets go.
TEST_F(Databases, ConcurrentLookupsAndReloads) {
  std::string old_home = path::Path().HomeDir();
  path::Path().SetHomeDir(dir_.path());
  testing::LogCapture quiet;
  MmdbWriter w("sing-geoip");
  w.Insert("1.2.3.0/24", "US");
  WriteWhole(File("geoip.vexadb"), w.Build());
  ReloadIP();
  std::atomic<int> wrong{0};
  {
    // The jthreads join when this block ends, so wrong is final when it is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          // The temporary IPReader holds its database until the comparison is done, even if
          // another thread replaces it meanwhile.
          if (IPInstance().LookupCode(Bytes("1.2.3.4")) != Codes{"US"}) ++wrong;
        }
      });
    }
    threads.emplace_back([] {
      // Several calls may fall between two lookups and then cause one open only, since each just
      // clears the flag.
      for (int i = 0; i < 50; ++i) ReloadIP();
    });
  }
  EXPECT_EQ(wrong.load(), 0);
  ReloadIP();
  path::Path().SetHomeDir(old_home);
}

// Damaged bytes never end the process: every cut and a sweep of flipped
// bytes either refuses to open or answers lookups. (Damage inside the
// metadata block is left out: libmaxminddb leaks a little on some failed
// opens there, which is the library's, not a fault of ours.)
TEST_F(Databases, DamagedFiles) {
  testing::LogCapture quiet;
  MmdbWriter w("Orvo-geoip0");
  w.Insert("1.2.0.0/16", MmdbList{"cn", "private"});
  w.Insert("2001:db8::/32", MmdbMap{{"x", MmdbList{"a"}}});
  std::string good = w.Build();
  // This marker starts the metadata block. The last occurrence is the one that counts, hence
  // rfind.
  const size_t meta = good.rfind("\xAB\xCD\xEFMaxMind.com");
  ASSERT_NE(meta, std::string::npos);
  // Cuts at 0, 7, 14 and so on, so the first file is empty.
  for (size_t n = 0; n < meta; n += 7) {
    WriteWhole(File("d.mmdb"), good.substr(0, n));
    if (auto r = Open(File("d.mmdb"))) (void)NewIPReader(*r).LookupCode(Bytes("1.2.3.4"));
  }
  for (size_t i = 0; i < meta; ++i) {
    std::string bad = good;
    // XOR with a nonzero value changes the byte whatever it was. Each round starts from the intact
    // copy, so just one byte is damaged at a time.
    bad[i] = char(bad[i] ^ 0x5a);
    WriteWhole(File("d.mmdb"), bad);
    // The answers are not compared, as a flipped byte may still give a valid record; the test
    // passes by getting through all rounds.
    if (auto r = Open(File("d.mmdb"))) {
      IPReader ip = NewIPReader(*r);
      (void)ip.LookupCode(Bytes("1.2.3.4"));
      (void)ip.LookupCode(Bytes("2001:db8::1"));
      (void)ASNReader{*r}.LookupASN(Bytes("1.2.3.4"));
    }
  }
}

}  // namespace
}  // namespace zarvo::mmdb
