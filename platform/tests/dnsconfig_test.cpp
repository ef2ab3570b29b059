/*
 * Checks how resolv.conf text becomes a list of nameserver addresses. A table of strings covers
 * the parser alone, then a temporary file covers the reading around it, including the error for a
 * path that does not exist.
 */
#include "platform/dnsconfig.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zarvo::platform {
namespace {

TEST(ResolvConf, NameserverEntries) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  };
  // Rejected lines are skipped without failing the parse, so a text with no usable entry gives an
  // empty list. A zone needs a name: "fe80::1%" is dropped, "fe80::1%eth0" kept. The site-local
  // filter is narrower than fec0::/10, since fec1::1 stays.
  const std::vector<Case> cases = {
      {"plain", "nameserver 192.0.2.53\nnameserver 2001:db8::53\n", {"192.0.2.53", "2001:db8::53"}},
      {"zones kept", "nameserver fe80::1%eth0\nnameserver fe80::2%12\n", {"fe80::1%eth0", "fe80::2%12"}},
      {"comments and other keywords",
       "# nameserver 192.0.2.1\n; nameserver 192.0.2.2\nsearch example.test\noptions ndots:2\ndomain x.test\n"
       "nameserver 192.0.2.3 # trailing\n",
       {"192.0.2.3"}},
      {"blanks, tabs, CRLF and no final newline", "  nameserver\t192.0.2.4\r\n\nnameserver 192.0.2.5",
       {"192.0.2.4", "192.0.2.5"}},
      {"once each, in order", "nameserver 192.0.2.6\nnameserver 192.0.2.7\nnameserver 192.0.2.6\n",
       {"192.0.2.6", "192.0.2.7"}},
      {"not addresses", "nameserver dns.example.test\nnameserver 192.0.2\nnameserver\nnameserver fe80::1%\n", {}},
      {"site-local resolvers left out", "nameserver fec0:0:0:ffff::1\nnameserver fec1::1\n", {"fec1::1"}},
      {"keyword is exact", "Nameserver 192.0.2.8\nnameservers 192.0.2.9\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseResolvConf(c.text), c.want) << c.what;
}

TEST(ResolvConf, ReadsTheGivenFile) {
  char tmpl[] = "/tmp/zarvo-resolv-XXXXXX";
  // Replaces the X's in place, hence the writable array, and creates the file.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string path = tmpl;
  {
    // The inner scope closes the stream, which flushes the text before it is read.
    std::ofstream f(path);
    f << "nameserver 127.0.0.53\noptions edns0\n";
  }
  auto r = ReadResolvConf(path);
  // Removed before the assertions, so a failed one leaves no file behind; the same path then
  // serves as the missing file.
  std::remove(path.c_str());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, std::vector<std::string>{"127.0.0.53"});

  auto missing = ReadResolvConf(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace zarvo::platform
