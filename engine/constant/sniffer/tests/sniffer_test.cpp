/*
 * Pins the printed name of each sniffer kind, and the fallback text for numbers past the last
 * kind, such as 3 and 255.
 */
#include "engine/constant/sniffer/sniffer.h"

#include <gtest/gtest.h>

namespace zarvo::constant::sniffer {
namespace {

TEST(SnifferTypeTest, Names) {
  static_assert(String(Type::TLS) == "TLS" && String(Type::HTTP) == "HTTP" && String(Type::QUIC) == "QUIC");
  EXPECT_EQ(static_cast<int>(Type::QUIC), 2);
  EXPECT_EQ(String(static_cast<Type>(3)), "Unknown");
  EXPECT_EQ(String(static_cast<Type>(255)), "Unknown");
}

}  // namespace
}  // namespace zarvo::constant::sniffer
