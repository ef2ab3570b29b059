// The binding control step and the pieces around it, without a network.
#include <gtest/gtest.h>

#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/internal.h"
#include "engine/component/iface/iface.h"
#include "engine/log/log.h"

namespace zarvo::dialer {
namespace {

TEST(BindControl, OnlyGlobalUnicastDestinationsAreBound) {
  // An invalid raw socket: a step that touches it fails, one that does
  // nothing succeeds.
  auto step = bindControl({5, "eth0"}, {});
  struct Case {
    const char* address;
    bool touched;
  };
  const Case cases[] = {
      {"127.0.0.1:80", false},     {"[::1]:80", false},         {"169.254.1.1:80", false},
      {"[fe80::1]:80", false},     {"224.0.0.251:5353", false}, {"[ff02::fb]:5353", false},
      {"255.255.255.255:67", false}, {"0.0.0.0:0", false},
      {"192.168.1.10:80", true},   {"10.0.0.1:443", true},      {"[fd00::1]:80", true},
      {"8.8.8.8:53", true},        {":53", true},  // a wildcard listen address does not parse
  };
  for (const auto& c : cases) {
    auto r = step(async::Context::Background(), "tcp4", c.address, sockopt::RawConn());
    EXPECT_EQ(!r, c.touched) << c.address;
  }
}

TEST(BindControl, UnknownInterfaceAndAddrNotFound) {
  sockopt::SocketDialer d;
  EXPECT_EQ(bindIfaceToDialer("no-such-if0", d, "tcp", {}).error().Text(), "interface not found");
  EXPECT_FALSE(d.Control);
  auto lo = LookupLocalAddrFromIfaceName("lo", "tcp4", {}, 80);
  ASSERT_TRUE(lo) << lo.error().Text();
  EXPECT_EQ(lo->ToString(), "127.0.0.1:80");
  EXPECT_EQ(LookupLocalAddrFromIfaceName("lo", "ip4", {}, 80).error().Text(), "addr not found");
  // Fallback binding of a dial leaves non-global destinations alone.
  sockopt::SocketDialer f;
  ASSERT_TRUE(fallbackBindIfaceToDialer("lo", f, "tcp4", *netip::ParseAddr("127.0.0.1")));
  EXPECT_FALSE(f.LocalAddr);
}

TEST(RoutingMark, WarningIsPrintedOnce) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetOutput([&](std::string_view line) {
    std::lock_guard lk(mu);
    if (line.find("Routing mark") != std::string_view::npos) lines.emplace_back(line);
  });
  printMarkWarn();
  printMarkWarn();
  log::SetOutput(log::DiscardWriter());
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Routing mark on socket is not supported on current platform"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::dialer
