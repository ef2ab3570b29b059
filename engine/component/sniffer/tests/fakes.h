// Stand-ins of the UDP road's pieces the sniffers touch: a sender that
// records what reaches the session, and a datagram.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "engine/constant/adapters.h"
#include "engine/constant/metadata.h"

namespace zarvo::sniff::testing {

using async::Task;
using constant::Metadata;
using constant::MetadataPtr;

// Records what reaches the session.
class Recorder final : public constant::PacketSender {
 public:
  void AddMapping(const Metadata&, const Metadata&) override { ++mappings; }
  void Close() override { ++closes; }
  // Reports success and leaves the metadata untouched, so any change a test sees comes from the
  // code under test.
  Task<Result<void>> DoSniff(MetadataPtr) override {
    ++sniffs;
    co_return Result<void>{};
  }
  Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  netip::Addr RestoreReadFrom(const netip::Addr& from) const override { return from; }
  void Send(constant::PacketAdapterPtr p) override {
    // Guards sent against senders on other threads; a test reading it while sends may still run
    // must hold mu too. The counters are atomic and need no lock.
    std::lock_guard lk(mu);
    auto d = p->Data();
    // Copies the bytes before Drop, after which the packet's data need not be valid.
    sent.emplace_back(d.begin(), d.end());
    p->Drop();
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  std::atomic<int> mappings{0}, closes{0}, sniffs{0};
};

class Datagram final : public constant::UDPPacket {
 public:
  explicit Datagram(std::vector<uint8_t> b) : b_(std::move(b)) {}
  // A view into b_, valid while the datagram lives; Drop frees nothing.
  net::ConstBytes Data() const override { return b_; }
  void Drop() override {}
  constant::NetAddr LocalAddr() const override { return netip::AddrPort(*netip::ParseAddr("10.0.0.2"), 5000); }
  // Reports the full length as written but sends nothing.
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort) override { co_return b.size(); }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace zarvo::sniff::testing
