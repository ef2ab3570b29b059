/*
 * Exercises the CIDR set through its public calls: prefixes are added and merged, then the set is
 * listed, searched, or written to its binary form and read back. Make builds a merged set and List
 * turns one into prefix strings, so many cases compare plain text. Range and Raw assemble binary
 * input by hand for the reader's refusals, and the last test checks lookups against a linear scan
 * of random prefixes. A set that has received prefixes is merged before it is listed, searched or
 * written.
 */
#include "engine/component/cidr/cidr.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zarvo::cidr {
namespace {

// EXPECT does not stop the helper: a prefix that fails to add is reported by its text, and the
// test goes on with a set that lacks it.
IpCidrSet Make(const std::vector<std::string_view>& cidrs) {
  IpCidrSet s;
  for (auto c : cidrs) EXPECT_TRUE(s.AddIpCidrForString(c).has_value()) << c;
  EXPECT_TRUE(s.Merge().has_value());
  return s;
}

std::vector<std::string> List(const IpCidrSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](const netip::Prefix& p) {
    out.push_back(p.ToString());
    // Returning true lets the walk go on to the next prefix.
    return true;
  });
  return out;
}

// The parse result is dereferenced unchecked, so callers must pass a literal that parses.
netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

TEST(IpCidrSet, MergeAndList) {
  struct Case {
    std::vector<std::string_view> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"10.0.0.0/25", "10.0.0.128/25"}, {"10.0.0.0/24"}},
      {{"10.0.0.0/8", "10.1.0.0/16"}, {"10.0.0.0/8"}},
      {{"10.0.0.1/24"}, {"10.0.0.0/24"}},  // host bits cleared
      {{"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24"}, {"10.0.0.0/23", "10.0.2.0/24"}},
      {{"0.0.0.0/0", "::/0"}, {"0.0.0.0/0", "::/0"}},
      // The families never join, even where the numbers would.
      {{"255.255.255.255/32", "::/128"}, {"255.255.255.255/32", "::/128"}},
      {{"2001:db8::/33", "2001:db8:8000::/33", "1.2.3.4/32"}, {"1.2.3.4/32", "2001:db8::/32"}},
      {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "ffff::/16"}, {"ffff::/16"}},
      {{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/32"},
       {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/30", "10.0.0.8/32"}},
      {{"::ffff:10.0.0.0/104"}, {"::ffff:10.0.0.0/104"}},
  };
  for (const auto& c : cases) EXPECT_EQ(List(Make(c.in)), c.out) << c.in[0];
}

TEST(IpCidrSet, Contains) {
  const auto v4all = Make({"0.0.0.0/0"});
  const auto v6all = Make({"::/0"});
  const auto ten = Make({"10.0.0.0/8"});
  const auto ll = Make({"fe80::/10"});
  struct Case {
    const IpCidrSet* set;
    std::string_view addr;
    bool want;
  };
  const Case cases[] = {
      {&v4all, "1.2.3.4", true},          {&v4all, "255.255.255.255", true}, {&v4all, "::1", false},
      {&v4all, "::ffff:1.2.3.4", false},  {&v6all, "::ffff:10.0.0.1", true}, {&v6all, "10.0.0.1", false},
      {&v6all, "ffff::1", true},          {&ten, "::ffff:10.0.0.1", false},  {&ten, "10.255.255.255", true},
      {&ten, "11.0.0.0", false},          {&ten, "9.255.255.255", false},    {&ll, "fe80::1%eth0", true},
      {&ll, "fec0::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.set->IsContain(A(c.addr)), c.want) << c.addr;
  // An invalid address, or a set that never received a prefix, gives a plain false.
  EXPECT_FALSE(ten.IsContain(netip::Addr()));
  EXPECT_FALSE(IpCidrSet().MatchIp(A("10.0.0.1")));
}

TEST(IpCidrSet, AddErrors) {
  IpCidrSet s;
  auto r = s.AddIpCidrForString("10.0.0.1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(netip.ParsePrefix("10.0.0.1"): no '/')");
  EXPECT_FALSE(s.AddIpCidrForString("fe80::/10%eth0").has_value());
  auto bad = s.AddIpCidr(netip::Prefix());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "not valid ipcidr range: invalid Prefix");
}

// The loop variable must be unsigned: as a signed char, byte ff would be negative, and d[c >> 4]
// would index before the table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

TEST(IpCidrSet, BinaryFormIsByteExactAndRoundTrips) {
  auto s = Make({"10.0.0.0/25", "10.0.0.128/25", "2001:db8::/32"});
  std::stringstream out;
  ASSERT_TRUE(s.WriteBin(out).has_value());
  EXPECT_EQ(Hex(out.str()),
            "01"
            "0000000000000002"
            "00000000000000000000ffff0a000000"
            "00000000000000000000ffff0a0000ff"
            "20010db8000000000000000000000000"
            "20010db8ffffffffffffffffffffffff");
  auto back = ReadIpCidrSet(out);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(List(**back), List(s));

  // Mapped addresses read back as IPv4.
  auto mapped = Make({"::ffff:10.0.0.0/104"});
  std::stringstream m;
  ASSERT_TRUE(mapped.WriteBin(m).has_value());
  auto v4 = ReadIpCidrSet(m);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(List(**v4), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE((*v4)->IsContain(A("10.1.2.3")));
}

std::string Range(std::string_view first, std::string_view last) {
  auto a = A(first), b = A(last);
  auto fa = a.Is4() ? netip::Addr::V6(a.As16()) : a;  // As16 of IPv4 is mapped
  auto fb = b.Is4() ? netip::Addr::V6(b.As16()) : b;
  return std::string(reinterpret_cast<const char*>(fa.As16().data()), 16) +
         std::string(reinterpret_cast<const char*>(fb.As16().data()), 16);
}

// The count is written high byte first and need not agree with the ranges that follow. Converting
// it to unsigned before the shift turns -1 into eight ff bytes.
std::string Raw(uint8_t version, int64_t count, const std::string& ranges) {
  std::string out(1, static_cast<char>(version));
  for (int i = 7; i >= 0; --i) out += static_cast<char>(static_cast<uint64_t>(count) >> (8 * i));
  return out + ranges;
}

// A stream that ends between ranges gives "EOF", while one cut inside a range, here after 20 of
// its 32 bytes, gives "unexpected EOF". The overlapping case shares just one address, 10.0.0.255.
TEST(IpCidrSet, ReadRefusesBadInput) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::string r1 = Range("10.0.0.0", "10.0.0.255");
  const Case cases[] = {
      {"empty", "", "EOF"},
      {"version 2", Raw(2, 1, r1), "version is invalid"},
      {"count 0", Raw(1, 0, ""), "length is invalid"},
      {"count negative", Raw(1, -1, r1), "length is invalid"},
      {"count beyond the data", Raw(1, int64_t{1} << 60, r1), "EOF"},
      {"cut in a range", Raw(1, 1, r1.substr(0, 20)), "unexpected EOF"},
      {"mixed family", Raw(1, 1, Range("10.0.0.0", "::1")), "ipcidr set is malformed"},
      {"reversed", Raw(1, 1, Range("10.0.0.9", "10.0.0.1")), "ipcidr set is malformed"},
      {"unsorted", Raw(1, 2, Range("10.0.1.0", "10.0.1.9") + r1), "ipcidr set is malformed"},
      {"overlapping", Raw(1, 2, r1 + Range("10.0.0.255", "10.0.1.0")), "ipcidr set is malformed"},
      {"IPv4 after IPv6", Raw(1, 2, Range("::1", "::2") + r1), "ipcidr set is malformed"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.bytes);
    auto r = ReadIpCidrSet(in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // Adjacent ranges search correctly and are accepted.
  std::istringstream in(Raw(1, 3, r1 + Range("10.0.1.0", "10.0.1.9") + Range("::1", "::2")));
  auto ok = ReadIpCidrSet(in);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_TRUE((*ok)->IsContain(A("10.0.1.5")));
}

// The seed is fixed, so a failure can be repeated. Prefix lengths run from 16 to 32 bits, and the
// second octet stays between 0 and 3.
TEST(IpCidrSet, AgreesWithPrefixScan) {
  std::mt19937 rng(99);
  std::vector<netip::Prefix> prefixes;
  IpCidrSet s;
  for (int i = 0; i < 300; ++i) {
    auto p = netip::Prefix(netip::Addr::V4({10, uint8_t(rng() % 4), uint8_t(rng()), uint8_t(rng())}),
                           16 + int(rng() % 17));
    prefixes.push_back(p);
    ASSERT_TRUE(s.AddIpCidr(p).has_value());
  }
  ASSERT_TRUE(s.Merge().has_value());
  // The listed prefixes cover the same addresses.
  IpCidrSet relisted;
  // A failed add returns false and ends the walk, which the list comparison below would then show.
  s.Foreach([&](const netip::Prefix& p) { return relisted.AddIpCidr(p).has_value(); });
  ASSERT_TRUE(relisted.Merge().has_value());
  EXPECT_EQ(List(relisted), List(s));
  for (int i = 0; i < 20000; ++i) {
    // Modulo 5 also yields 10.4.x.x, which no prefix here can cover, so misses are tested as well
    // as hits.
    auto a = netip::Addr::V4({10, uint8_t(rng() % 5), uint8_t(rng()), uint8_t(rng())});
    bool want = false;
    for (const auto& p : prefixes) want |= p.Contains(a);
    ASSERT_EQ(s.IsContain(a), want) << a.ToString();
  }
}

}  // namespace
}  // namespace zarvo::cidr
