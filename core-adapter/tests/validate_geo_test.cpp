// The isolated validator sees the data folder's geo databases: a profile
// with geo rules validates and starts with every download refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core-adapter/tests/entry_support.h"
#include "core-adapter/validate.h"
#include "engine/common/value/json.h"
#include "engine/component/geodata/router/tests/protoc_fixture.h"

namespace zarvo::coreadapter {
namespace {

namespace fs = std::filesystem;
using testing::CoreBinary;
using testing::RunCoreProgram;
using testing::TempDir;

// Names are matched without regard to case: "GeoSite.dat" and "country.MMDB" are both lent, under
// the spelling they have in the data folder. "notes.dat" shows that the extension alone is not
// enough.
TEST(ValidateGeoTest, LendsOnlyRegularGeoFilesToAFolderInside) {
  TempDir data;
  const fs::path d = data.path;
  zarvo::testing::WriteWhole((d / "GeoSite.dat").string(), "site");
  zarvo::testing::WriteWhole((d / "country.MMDB").string(), "country");
  zarvo::testing::WriteWhole((d / "notes.dat").string(), "other");
  zarvo::testing::WriteWhole((d / "elsewhere").string(), "asn");
  fs::create_symlink(d / "elsewhere", d / "ASN.mmdb");  // a link is not lent
  fs::create_directory(d / "GeoIP.dat");                // nor a folder
  fs::create_directory(d / "validate-x");

  // Entries that are passed over do not make the call fail: it returns true with the link, the
  // folder and the unrelated files present.
  ASSERT_TRUE(PinValidationGeoFiles(data.path, (d / "validate-x").string()));
  // A set, because directory iteration has no fixed order.
  std::set<std::string> lent;
  for (const auto& e : fs::directory_iterator(d / "validate-x")) lent.insert(e.path().filename().string());
  EXPECT_EQ(lent, (std::set<std::string>{"GeoSite.dat", "country.MMDB"}));
  EXPECT_EQ(testing::ReadFile((d / "validate-x" / "GeoSite.dat").string()), "site");

  // The folder must lie strictly inside the data folder.
  TempDir outside;
  // In turn: the data folder itself, the same folder spelled with a trailing dot, an unrelated
  // folder, and a path that begins with the data folder's text but climbs out of it, which a plain
  // prefix comparison would accept.
  for (const std::string& bad : {data.path, data.path + "/.", outside.path, data.path + "/../x"})
    EXPECT_FALSE(PinValidationGeoFiles(data.path, bad)) << bad;
}

// A TCP port on loopback that refuses every connection: bound, never
// listening.
struct ClosedPort {
  uint16_t port = 0;
  // Must stay declared after port: members are initialised in this order, and BindLoopback writes
  // the number into port, which a later initialiser would set back to 0.
  int fd = testing::BindLoopback(&port);
  // The socket is held until here, so the port stays taken for as long as the core may try it.
  ~ClosedPort() { ::close(fd); }
};

TEST(ValidateGeoTest, AGeoSiteProfileValidatesAndStartsOffline) {
  TempDir data;
  ClosedPort closed;
  ASSERT_NE(closed.port, 0);
  // The entry is "CN" while the rule below says "cn", so the lookup also has to match across case.
  zarvo::testing::WriteWhole(data.path + "/GeoSite.dat", zarvo::testing::ProtocEncode("GeoSiteList", R"(
      entry { country_code: "CN" domain { type: Domain value: "cn.test" } })"));
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed.port) + "/geo";
  const std::string profile = "geox-url: {geosite: '" + dead + "', geoip: '" + dead + "', mmdb: '" + dead +
                              "', asn: '" + dead + "'}\nrules:\n  - GEOSITE,cn,DIRECT\n  - MATCH,DIRECT\n";
  // Requests are separated by newlines, so the profile's own line breaks must be escaped to keep
  // each request on one line.
  const std::string config = value::QuoteJSON(profile);
  const std::string input =
      R"({"id":1,"method":"settings.set","payload":{"patch":{"dns":{"listen":"127.0.0.1:0"}}}})"
      "\n"
      R"({"id":2,"method":"core.validate","payload":{"config":)" +
      config +
      "}}\n"
      R"({"id":3,"method":"core.start","payload":{"port":0,"config":)" +
      config +
      "}}\n"
      R"({"id":4,"method":"core.stop"})"
      "\n";
  auto r =
      RunCoreProgram({CoreBinary(), "--stdio", "--data-dir", data.path}, input, std::chrono::seconds(60));
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<value::Value> replies;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto v = value::ParseJSON(line);
    ASSERT_TRUE(v) << line;
    replies.push_back(*v);
  }
  // Stops the test before the fixed indexes below: replies[1] belongs to core.validate and
  // replies[2] to core.start.
  ASSERT_EQ(replies.size(), 4u) << r.out;
  for (const auto& reply : replies) EXPECT_TRUE(reply["ok"].AsBool()) << value::ToJSON(reply).value_or("");
  EXPECT_TRUE(replies[1]["data"]["valid"].AsBool());
  EXPECT_EQ(replies[1]["data"]["level"].AsString(), "full");
  EXPECT_EQ(replies[2]["data"]["state"].AsString(), "running");
  // Nothing was downloaded, and no scratch folder is left.
  for (const auto& e : fs::directory_iterator(data.path))
    EXPECT_FALSE(e.path().filename().string().starts_with("validate-")) << e.path();
}

}  // namespace
}  // namespace zarvo::coreadapter
