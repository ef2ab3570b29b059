// The home folder of the executor tests (cache file, UI folders): one for
// the whole binary, since the cache file is opened once per process.
#pragma once

#include "engine/constant/path/path.h"
#include "tests/support/peers.h"

namespace zarvo::executor {

inline zarvo::testing::TempDir& Home() {
  static zarvo::testing::TempDir* d = [] {
    auto* t = new zarvo::testing::TempDir();
    path::Path().SetHomeDir(t->path());
    return t;
  }();
  return *d;
}

}  // namespace zarvo::executor
