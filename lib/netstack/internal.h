// Package-only: the UDP and echo path every stack shares, and the
// userspace stack's constructor.
#pragma once

#include <memory>
#include <span>

#include "lib/netstack/packet.h"
#include "lib/netstack/stack.h"

namespace zarvo::netstack {

// Turns UDP datagrams and echo requests read from the link into handler
// calls, and writes replies back into the link. Handle runs on the stack's
// reading thread; writers and ping flows may outlive the stack and fail
// once it is closed.
class DatagramPath {
 public:
  explicit DatagramPath(const StackOptions& opts);
  ~DatagramPath();
  void Handle(std::span<const uint8_t> pkt, const IPPacket& ip);
  void Close();
  // Ping flows held now (bounded).
  size_t PingFlows() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// "gvisor" and "mips" (userspace.cpp).
std::unique_ptr<Stack> NewUserspaceStack(StackOptions options);

}  // namespace zarvo::netstack
