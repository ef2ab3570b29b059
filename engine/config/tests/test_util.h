// Helpers shared by the tests of this package.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "engine/common/netip/netip.h"

namespace zarvo::config::testutil {

// An address literal; a bad one fails the test instead of being read.
inline netip::Addr IP(std::string_view s) {
  auto a = netip::ParseAddr(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a ? *a : netip::Addr();
}

}  // namespace zarvo::config::testutil
