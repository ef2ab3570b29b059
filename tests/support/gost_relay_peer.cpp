#include "tests/support/gost_relay_peer.h"

#include <unistd.h>

#include <fstream>

#include "tests/support/wait.h"

namespace zarvo::testing {

std::optional<Peer> StartGostRelayServer(const std::string& root, const std::string& dir,
                                         const GostRelayServerOptions& o, uint16_t* port) {
  const std::string port_file = dir + "/gost.port";
  ::unlink(port_file.c_str());
  std::vector<std::string> argv = {"python3", root + "/tests/support/gost_relay_server.py", "--port-file",
                                   port_file};
  for (const auto& u : o.users) argv.insert(argv.end(), {"--user", u});
  if (!o.forward.empty()) argv.insert(argv.end(), {"--forward", o.forward});
  if (o.status >= 0) argv.insert(argv.end(), {"--status", std::to_string(o.status)});
  if (o.reply_features) argv.push_back("--reply-features");
  if (!o.cert.empty()) argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
  auto peer = Peer::Start(argv, dir + "/gost.log");
  if (!peer) return std::nullopt;
  // The server writes the file (by rename) once it accepts.
  if (!AwaitPortFile(port_file, *peer, port)) return std::nullopt;
  return peer;
}

}  // namespace zarvo::testing
