#include <gtest/gtest.h>

#include "engine/component/resolver/resolver.h"

namespace {

// The engine starts with IPv6 lookups off until the settings turn them on;
// these tests exercise both families, as a configuration with "ipv6: true".
class Ipv6On : public ::testing::Environment {
 public:
  void SetUp() override { zarvo::resolver::SetDisableIPv6(false); }
};

const auto* const kIpv6On = ::testing::AddGlobalTestEnvironment(new Ipv6On);

}  // namespace
