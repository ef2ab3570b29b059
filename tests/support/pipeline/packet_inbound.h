// A stand-in packet inbound for tests of the UDP road: a UDP socket on
// 127.0.0.1 (port chosen by the system) whose every datagram enters the
// tunnel with a fixed destination, as a port forward does, keyed by the
// client's address. Replies go back from the same socket to the client; the
// source the tunnel names for a reply is recorded.
//
// It counts what the tunnel does with the datagrams: each one handed in must
// be released exactly once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/common/async/runtime.h"
#include "engine/constant/adapters.h"

namespace zarvo::pipeline {

class TestPacketInbound {
 public:
  // Datagrams go to `forward` ("host:port", a name or an IP) and carry
  // `type`. An empty `forward` makes it a SOCKS5 UDP relay instead: each
  // datagram names its destination in a SOCKS UDP header, and a reply is
  // sent with its source encoded the same way. port 0: the system chooses.
  TestPacketInbound(async::Runtime& rt, std::shared_ptr<constant::Tunnel> t, constant::Type type,
                    std::string forward, uint16_t port = 0);
  ~TestPacketInbound();
  TestPacketInbound(const TestPacketInbound&) = delete;
  TestPacketInbound& operator=(const TestPacketInbound&) = delete;

  // 0 when the socket could not be bound.
  uint16_t Port() const;
  std::string Addr() const;

  struct Counts {
    int64_t made = 0;          // handed to the tunnel
    int64_t dropped = 0;       // released once
    int64_t droppedTwice = 0;  // released again: a fault
    int64_t replies = 0;       // written back
  };
  Counts Counted() const;
  // The source the tunnel gave the latest reply.
  std::optional<netip::AddrPort> LastReplySource() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// A datagram made in the test, not read from a socket: counts its release
// and records its replies. For driving HandleUDPPacket directly.
class CountedPacket final : public constant::UDPPacket {
 public:
  struct Tally {
    std::atomic<int64_t> made{0}, dropped{0}, droppedTwice{0}, replies{0};
  };
  CountedPacket(std::shared_ptr<Tally> tally, netip::AddrPort client, std::string payload);
  net::ConstBytes Data() const override;
  void Drop() override;
  constant::NetAddr LocalAddr() const override { return client_; }
  async::Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override;

 private:
  std::shared_ptr<Tally> tally_;
  netip::AddrPort client_;
  std::string payload_;
  std::atomic<bool> dropped_{false};
};

}  // namespace zarvo::pipeline
