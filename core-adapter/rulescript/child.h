// The script child: the core's own program started with an internal
// switch, once per evaluation. It reads one request on its standard input,
// runs it in SpiderMonkey (interpreter only, no WebAssembly, shared memory
// or clock, a bare standard global) and writes one reply frame on its
// standard output. Only this process ever starts the JavaScript engine.
#pragma once

namespace zarvo::coreadapter::rulescript {

// The child's whole life; its exit code (0 once a frame went out).
int RunScriptChild();

}  // namespace zarvo::coreadapter::rulescript
