// Helpers shared by the QUIC tests.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/tests/test_util.h"
#include "lib/quic/tests/tls_fixture.h"
#include "lib/quic/wire.h"

namespace zarvo::quic::testutil {

using crypto::testing::Hex;
using crypto::testing::ToHex;

inline ConnectionID Cid(std::string_view hex) { return ConnectionID(Hex(hex)); }

// A seed of 32 equal bytes.
inline std::array<uint8_t, 32> SeedOf(uint8_t v) {
  std::array<uint8_t, 32> s{};
  s.fill(v);
  return s;
}

}  // namespace zarvo::quic::testutil
