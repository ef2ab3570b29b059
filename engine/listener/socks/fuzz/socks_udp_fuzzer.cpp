// SOCKS5 datagrams from a client with a live association: decoded and
// handed to the tunnel, or dropped; a relayed one has its destination and
// its payload inside the datagram.
#include <cstdint>
#include <cstdlib>

#include "engine/adapter/inbound/listen.h"
#include "engine/listener/socks/socks.h"

using namespace zarvo;

namespace {

class Recorder final : public constant::Tunnel {
 public:
  async::Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    c->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    if (!m->Valid() || m->Type != constant::Type::SOCKS5 || m->SrcPort != 1000) std::abort();
    if (p->Data().size() > size) std::abort();
    p->Drop();
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  size_t size = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto pc = *inbound::ListenConfig().ListenPacketNow("udp", "127.0.0.1:0");
  static bool once = (socks::AddAssociation(pc->LocalAddr().port(), *netip::ParseAddr("127.0.0.2")), true);
  (void)once;
  static auto t = std::make_shared<Recorder>();
  t->size = size;
  net::packet::PooledDatagram d;
  pool::Block block(size ? size : 1);
  std::memcpy(block.data(), data, size);
  d.data = net::Bytes(block.data(), size);
  d.release = net::packet::Release(block.Release());
  d.from = netip::AddrPort(*netip::ParseAddr("127.0.0.2"), 1000);
  socks::HandleSocksUDP(pc, t, std::move(d), {});
  return 0;
}
