/*
 * Launches the Python ShadowsocksR server with a command line built from the options, then holds
 * the caller until the server has reported its port through a file in dir.
 */
#include "tests/support/ssr_peer.h"

#include <unistd.h>

#include <fstream>

#include "tests/support/wait.h"

namespace zarvo::testing {

std::optional<Peer> StartSsrServer(const std::string& root, const std::string& dir, const SsrServerOptions& o,
                                   uint16_t* port) {
  // A file left by an earlier server in the same dir could be read as this one's answer, so it
  // goes before the start.
  const std::string port_file = dir + "/ssr.port";
  ::unlink(port_file.c_str());
  std::vector<std::string> argv = {"python3",     root + "/tests/support/ssr_server.py",
                                   "--password",  o.password,
                                   "--method",    o.method,
                                   "--obfs",      o.obfs,
                                   "--protocol",  o.protocol,
                                   "--port-file", port_file};
  // An empty parameter is left out together with its flag, not passed as an empty argument.
  if (!o.obfs_param.empty()) argv.insert(argv.end(), {"--obfs-param", o.obfs_param});
  if (!o.protocol_param.empty()) argv.insert(argv.end(), {"--protocol-param", o.protocol_param});
  if (o.udp) argv.push_back("--udp");
  auto peer = Peer::Start(argv, dir + "/ssr.log");
  if (!peer) return std::nullopt;
  // The server writes the file (by rename) once it accepts.
  if (!AwaitPortFile(port_file, *peer, port)) return std::nullopt;
  return peer;
}

}  // namespace zarvo::testing
