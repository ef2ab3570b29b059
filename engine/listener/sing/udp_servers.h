// The listener of the QUIC servers: one server per UDP socket. AddrList
// reports the sockets in the order they were added; Close closes the
// servers first, then the sockets.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/constant/listener.h"

namespace zarvo::sing {

template <class Server>
class UdpServersListener final : public constant::MultiAddrListener {
 public:
  explicit UdpServersListener(std::string config) : config_(std::move(config)) {}
  ~UdpServersListener() override { (void)Close(); }
  std::vector<netip::AddrPort> AddrList() const override {
    std::lock_guard lk(mu_);
    std::vector<netip::AddrPort> out;
    for (const auto& s : sockets_) out.push_back(s->LocalAddr());
    return out;
  }
  Result<void> Close() override {
    std::lock_guard lk(mu_);
    for (auto& s : servers_) s->Close();
    servers_.clear();
    for (auto& s : sockets_) s->Close();
    sockets_.clear();
    return {};
  }
  std::string Config() const override { return config_; }
  void Add(net::PacketConnPtr pc, std::shared_ptr<Server> s) {
    std::lock_guard lk(mu_);
    sockets_.push_back(std::move(pc));
    servers_.push_back(std::move(s));
  }

 private:
  std::string config_;
  mutable std::mutex mu_;
  std::vector<net::PacketConnPtr> sockets_;
  std::vector<std::shared_ptr<Server>> servers_;
};

}  // namespace zarvo::sing
