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

// The userspace stack driven by its owner on one thread (the fuzzer):
// StartDriven opens it without the reading thread, ReadOne then reads one
// packet from the link and handles it on the caller's thread (false once
// the read fails). The initial sequence numbers come from the seed.
class DrivenStack : public Stack {
 public:
  virtual Result<void> StartDriven() = 0;
  virtual bool ReadOne() = 0;
  // Connections in the flow table (half-open ones included).
  virtual size_t Flows() const = 0;
};
std::unique_ptr<DrivenStack> NewDrivenUserspaceStack(StackOptions options, uint32_t iss_seed);

class TunnelStack;
// Packets a tunnel stack has queued for Read, so an owner on one thread
// reads only when Read will not wait (the fuzzer).
size_t TunnelQueued(TunnelStack& stack);

}  // namespace zarvo::netstack
