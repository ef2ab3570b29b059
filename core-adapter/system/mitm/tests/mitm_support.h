// What the HTTPS debugging tests share: a scratch data folder with its own
// protection key, and reading the error record of a failed command.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core-adapter/protocol/api_error.h"
#include "platform/protect.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter::mitm::testutil {

// A data folder; the sealing key lives beside it for the test's duration.
class DataDir {
 public:
  DataDir() { platform::SetProtectionKeyPath(dir_.File("protect.key")); }
  ~DataDir() { platform::SetProtectionKeyPath(""); }
  const std::string& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  zarvo::testing::TempDir dir_;
};

// "CODE: message" of an API error, or the plain text.
inline std::string ErrorOf(const Error& e) {
  if (const auto* a = protocol::AsAPIError(e)) return a->code + ": " + a->message;
  return e.Text();
}

}  // namespace zarvo::coreadapter::mitm::testutil
