// Helpers shared by the QUIC tests.
#pragma once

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

}  // namespace zarvo::quic::testutil
