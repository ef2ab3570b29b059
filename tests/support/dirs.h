// The folders a test binary reads from, compiled into each binary built by
// zarvo_package, so that it finds them whatever folder it runs in (ctest's,
// a developer's shell, a debugger's).
#pragma once

namespace zarvo::testing {

// The tests/ folder of the package this binary tests, in the source tree:
// where its recorded data lives.
const char* TestDataDir();
// The build folder (programs are in its bin/).
const char* BuildDir();

}  // namespace zarvo::testing
