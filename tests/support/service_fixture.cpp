/*
 * Writes the script file, starts the Python server and waits for it to report its port through a
 * file. The caller gets a fixture only when both the start and the wait succeed.
 */
#include "tests/support/service_fixture.h"

#include <unistd.h>

#include <fstream>

#include "tests/support/wait.h"

namespace zarvo::testing {

std::optional<ServiceFixture> StartServiceFixture(const std::string& root, const std::string& dir,
                                                  const std::string& script_json, const std::string& cert,
                                                  const std::string& key, const std::string& bind) {
  ServiceFixture f;
  f.script = dir + "/fixture-script.json";
  f.log = dir + "/fixture-requests.log";
  // Removed before the start, or a file left in dir by an earlier run could be read as the new
  // server's port.
  const std::string port_file = dir + "/fixture.port";
  ::unlink(port_file.c_str());
  { std::ofstream(f.script) << script_json; }
  std::vector<std::string> argv = {"python3",     root + "/tests/support/service_fixture.py",
                                   "--port-file", port_file,
                                   "--script",    f.script,
                                   "--log",       f.log};
  argv.insert(argv.end(), {"--bind", bind});
  // The key is passed only along with a certificate; a key alone is ignored.
  if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
  auto peer = Peer::Start(argv, dir + "/fixture.out");
  if (!peer) return std::nullopt;
  if (!AwaitPortFile(port_file, *peer, &f.port)) return std::nullopt;
  f.peer.emplace(std::move(*peer));
  return f;
}

}  // namespace zarvo::testing
