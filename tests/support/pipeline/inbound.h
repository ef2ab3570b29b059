// A stand-in inbound for tests of the pipeline: hands each accepted
// connection to a tunnel, after a SOCKS5 handshake (the client's target)
// or with a fixed destination (a port forward). Listens on 127.0.0.1 with a
// port chosen by the system.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/constant/adapters.h"

namespace zarvo::pipeline {

class TestInbound {
 public:
  // Flows carry `type`; with `forward` every connection goes there without
  // a handshake. Without it, SOCKS5 UDP ASSOCIATE is served too: the UDP
  // relay listens on the same port (a TestPacketInbound in SOCKS mode), and
  // an association's control connection is held until the client ends it.
  TestInbound(async::Runtime& rt, std::shared_ptr<constant::Tunnel> t, constant::Type type,
              std::optional<netip::AddrPort> forward = std::nullopt);
  ~TestInbound();
  TestInbound(const TestInbound&) = delete;
  TestInbound& operator=(const TestInbound&) = delete;

  uint16_t Port() const;
  // The SOCKS UDP relay's port (the same as Port()); 0 without one.
  uint16_t UDPPort() const;
  std::string Addr() const;
  // The client addresses of the flows handed to the tunnel, in order.
  std::vector<std::string> Sources();
  std::string LastSource();
  // The flows whose tunnel handling has returned (all it logs is logged).
  size_t Ended();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// A command's exit code (-1 when it did not exit normally) and what it
// wrote on standard output.
struct Run {
  int exit = -1;
  std::string out;
};
Run Shell(const std::string& cmd);
// curl -s -m 10 from ClientIP() with the given arguments (each quoted).
Run Curl(const std::vector<std::string>& args);

}  // namespace zarvo::pipeline
