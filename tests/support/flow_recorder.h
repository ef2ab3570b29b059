// A tunnel for protocol-server tests that keeps every flow's record.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/constant/listener.h"
#include "tests/support/coro.h"

namespace zarvo::testing {

// Streams get "ok" and are closed; datagrams are answered from
// 192.0.2.9:53 with `reply` bytes, or with their own payload when it is 0.
// The association address of every datagram is kept (Keys).
class FlowRecorder final : public constant::Tunnel {
 public:
  size_t reply = 0;
  async::Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      tcp_.push_back(*m);
    }
    const uint8_t ok[] = {'o', 'k'};
    (void)co_await c->Write(ok);
    c->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      udp_.push_back(*m);
      keys_.push_back(p->LocalAddr().String());
    }
    // Replies come from another loop, as the tunnel's do.
    async::Spawn(TestRuntime().ExecutorAt(1), Answer(std::move(p), reply));
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }

  std::vector<constant::Metadata> TCP() {
    std::lock_guard lk(mu_);
    return tcp_;
  }
  std::vector<constant::Metadata> UDP() {
    std::lock_guard lk(mu_);
    return udp_;
  }
  std::vector<std::string> Keys() {
    std::lock_guard lk(mu_);
    return keys_;
  }

 private:
  static async::Task<void> Answer(constant::UDPPacketPtr p, size_t reply) {
    std::vector<uint8_t> data =
        reply ? std::vector<uint8_t>(reply, 'r') : std::vector<uint8_t>(p->Data().begin(), p->Data().end());
    const auto from = *netip::ParseAddrPort("192.0.2.9:53");
    (void)co_await p->WriteBack(data, from);
    p->Drop();
  }
  std::mutex mu_;
  std::vector<constant::Metadata> tcp_, udp_;
  std::vector<std::string> keys_;
};

}  // namespace zarvo::testing
