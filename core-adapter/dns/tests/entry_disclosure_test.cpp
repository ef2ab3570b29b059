#include "core-adapter/dns/entry_disclosure.h"

#include <gtest/gtest.h>

#include "core-adapter/dns/tests/dns_test_support.h"

namespace zarvo::coreadapter::coredns {
namespace {

using testutil::FakeMapper;
using testutil::MakeNode;

TEST(EntryKey, LowerCaseWithoutOneTrailingDot) {
  EXPECT_EQ(entryDomainKey("Node.EXAMPLE.com."), entryDomainKey("node.example.com"));
  EXPECT_EQ(entryDomainKey("node.example.com.."), "node.example.com.");
  EXPECT_EQ(entryDomainKey(""), "");
}

TEST(EntryMapped, RangeAndMapperPool) {
  FakeMapper mapper({"10.8.0.3", "fd00:8::5", "198.20.0.1"});
  struct Case {
    const char* addr;
    bool withMapper;
    bool mapped;
  } cases[] = {
      {"198.18.0.7", false, true},        {"198.19.255.255", false, true},
      {"::ffff:198.18.0.7", false, true},  // unmapped first
      {"198.20.0.1", false, false},        // just outside the range
      {"198.20.0.1", true, false},         // in the pool but not a fake IP of the mapper
      {"198.17.255.255", false, false},   {"10.8.0.3", true, true},  // an existing fake IP
      {"10.8.0.4", true, false},                                     // the pool no longer holds it
      {"10.8.0.3", false, false},         {"fd00:8::5", true, true},
      {"example.com", true, false},       {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entryMapped(c.addr, c.withMapper ? &mapper : nullptr), c.mapped)
        << c.addr << " " << c.withMapper;
  }
}

TEST(VisibleEntryAnswers, SplitsMappedFamilies) {
  FakeMapper mapper({"fd00:8::5", "10.8.0.3"});
  struct Case {
    std::vector<std::string> answers;
    std::vector<std::string> visible;
    std::vector<uint16_t> families;
  } cases[] = {
      {{"target.example.net", "fd00:8::5"}, {"target.example.net"}, {28}},
      {{"fd00:8::5", "198.18.0.1", "192.0.2.1"}, {"192.0.2.1"}, {1, 28}},
      {{"10.8.0.3", "::ffff:198.18.0.9"}, {}, {1}},
      {{"192.0.2.1", "2001:db8::1"}, {"192.0.2.1", "2001:db8::1"}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = visibleEntryAnswers(c.answers, &mapper);
    EXPECT_EQ(got.visible, c.visible);
    EXPECT_EQ(got.mappedFamilies, c.families);
  }
}

TEST(VisibleEntryText, RewritesMappedAddressesOnly) {
  FakeMapper mapper({"fd00:8::5"});
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"dial tcp 198.18.0.7:443, refused", "dial tcp 节点入口, refused"},
      {"fd00:8::5: no route; also 192.0.2.1:443", "节点入口: no route; also 192.0.2.1:443"},
      {"[fd00:8::5]:8443 down", "节点入口 down"},
      {"[198.18.0.1] bracketed", "节点入口 bracketed"},
      {"ends with 198.18.0.7.", "ends with 节点入口."},
      {"fd00:8::5.. trailing dots", "节点入口 trailing dots"},
      {"ipv6 2001:db8::1 stays", "ipv6 2001:db8::1 stays"},
      {"time 12:30:45 stays", "time 12:30:45 stays"},
      {"999.18.0.7 is no address", "999.18.0.7 is no address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(visibleEntryText(c.in, &mapper), c.out) << c.in;
}

TEST(EntryDomainIndex, NodesAndProvidersButNeverGroups) {
  entryDomainIndex::ProxyMap proxies{
      {"a", MakeNode("a", "Node.Example.com:443")},
      {"ip", MakeNode("ip", "192.0.2.9:1080")},
      {"v6", MakeNode("v6", "[2001:db8::9]:1080")},
      {"group", MakeNode("group", "group.example.com:1", constant::AdapterType::Selector)},
      {"relay", MakeNode("relay", "relay.example.com:1", constant::AdapterType::Relay)},
      {"noaddr", MakeNode("noaddr", "")},
  };
  auto provider = std::make_shared<testutil::ListProvider>();
  provider->Replace({MakeNode("p1", "old.example.org:443")});
  entryDomainIndex index(proxies, {{"sub", provider}});

  EXPECT_TRUE(index.has("node.example.com."));
  EXPECT_TRUE(index.has("192.0.2.9"));
  EXPECT_TRUE(index.has("2001:db8::9"));
  EXPECT_TRUE(index.has("OLD.example.org"));
  EXPECT_FALSE(index.has("group.example.com"));
  EXPECT_FALSE(index.has("relay.example.com"));
  EXPECT_FALSE(index.has("new.example.org"));

  // A provider update shows without a new index.
  provider->Replace({MakeNode("p2", "new.example.org:443")});
  EXPECT_TRUE(index.has("new.example.org"));
  EXPECT_FALSE(index.has("old.example.org"));

  EXPECT_FALSE(entryIndexHas(nullptr, "node.example.com"));
}

}  // namespace
}  // namespace zarvo::coreadapter::coredns
