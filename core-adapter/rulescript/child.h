// The script child: the core's own program started with an internal
// switch, once per evaluation. It reads one request on its standard input,
// runs it in SpiderMonkey (interpreter only, no WebAssembly, shared memory
// or clock, a bare standard global) and writes one reply frame on its
// standard output. Only this process ever starts the JavaScript engine.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::coreadapter::rulescript {

// The child's whole life; its exit code (0 once a frame went out).
int RunScriptChild();

// The same evaluation of one request (kind byte and text) in a fresh,
// equally bounded context of this process, as the reply frame's bytes.
// For the benchmark that weighs the child against it: the core never
// starts the engine in its own process.
std::string EvaluateInThisProcess(std::string_view request);

}  // namespace zarvo::coreadapter::rulescript
