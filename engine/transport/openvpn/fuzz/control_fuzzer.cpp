// Control packets from a peer: the decoder under no protection, tls-auth
// and tls-crypt on any bytes, then the control channel's read loop over a
// sequence of packets (raw bytes, or records built from the input and
// protected with the server's key so that they reach the checks behind the
// authentication) on a manual replay clock. Never a crash; the channel
// delivers the server's messages once each and in order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

#include "engine/transport/openvpn/control.h"
#include "engine/transport/openvpn/protect.h"

using namespace zarvo;
using namespace zarvo::openvpn;

namespace {

const SessionID kClient = {1, 1, 1, 1, 1, 1, 1, 1};
const SessionID kServer = {2, 2, 2, 2, 2, 2, 2, 2};

std::vector<uint8_t> Key() {
  std::vector<uint8_t> k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 31 + 7);
  return k;
}

// The server's packets, then the end of the link.
class ScriptIO final : public ControlIO {
 public:
  std::deque<std::vector<uint8_t>> in;
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  async::Task<Result<Packet>> ReadPacket(async::Context) override {
    if (in.empty()) co_return Fail(errs::EOF_());
    auto p = std::move(in.front());
    in.pop_front();
    co_return p;
  }
  async::Task<Result<void>> WritePacket(async::Context, ConstBytes) override { co_return Result<void>(); }
  async::Task<Result<void>> WritePacketAllowActiveStop(async::Context, ConstBytes) override {
    co_return Result<void>();
  }
};

async::Task<void> Drive(std::shared_ptr<ControlChannel> ch) {
  auto ctx = async::Context::Background();
  (void)co_await ch->SendReset(ctx);
  uint32_t next = 0;
  for (;;) {
    auto p = co_await ch->read(ctx, false);
    if (!p) break;
    if (p->LocalSession != ch->RemoteSessionID() || p->MessageID != next) std::abort();
    ++next;
    (void)co_await ch->SendAck(ctx);
  }
  for (const auto& p : ch->ReadAll())
    if (p.MessageID != next++) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto key = Key();
  static const std::shared_ptr<const ControlCryptor> client[] = {nullptr, *NewTLSAuth(key, "1", "SHA1"),
                                                                 *NewTLSCrypt(key, true)};
  static const std::shared_ptr<const ControlCryptor> server[] = {nullptr, *NewTLSAuth(key, "0", "SHA1"),
                                                                 *NewTLSCrypt(key, false)};
  const size_t form = data[0] % 3;
  const ConstBytes rest(data + 1, size - 1);
  if (auto d = DecodeControlPacket(client[form].get(), rest); d && d->Packet.AckIDs.size() > kMaxAcks) std::abort();

  auto io = std::make_shared<ScriptIO>();
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  uint32_t packet_id = 0, packet_time = 100;
  // Records: a mode byte, then either a length and raw bytes, or eight
  // bytes that describe one protected packet.
  for (size_t at = 1; at < size;) {
    const uint8_t mode = data[at++];
    if (mode & 1) {
      const size_t n = std::min<size_t>(size - at, mode >> 1);
      io->in.emplace_back(data + at, data + at + n);
      at += n;
      continue;
    }
    if (size - at < 8) break;
    const uint8_t* b = data + at;
    at += 8;
    ControlPacket p;
    p.Opcode = static_cast<Opcode>(b[0] % 12);
    if (!IsControlOpcode(p.Opcode)) p.Opcode = Opcode::P_CONTROL_V1;
    p.KeyID = b[1] % 3;
    p.LocalSession = b[2] % 5 == 0 ? SessionID{} : b[2] % 5 == 1 ? kClient : kServer;
    p.MessageID = b[3] % 24;
    for (uint8_t i = 0; i < b[4] % 9; ++i) p.AckIDs.push_back((b[4] + i) % 16);
    if (!p.AckIDs.empty()) p.AckRemoteSession = b[2] & 0x80 ? kServer : kClient;
    p.Payload.assign(b[5] % 40, b[5]);
    // Packet ids go on, repeat or step back; the time now and then moves.
    packet_id = b[6] & 0x80 ? packet_id - (b[6] & 0x3f) : packet_id + 1 + (b[6] & 0x3f);
    if (b[7] & 1) packet_time += (b[7] >> 1) % 3;
    if (b[7] & 2) packet_time -= 1;
    if (auto wire = p.Encode(server[form].get(), packet_id, packet_time)) io->in.push_back(std::move(*wire));
  }
  // Steps of 0 to 16 s, so slots expire now and then.
  auto calls = std::make_shared<int>(0);
  auto clock = [now, calls] {
    *now += std::chrono::seconds((*calls)++ % 17);
    return *now;
  };
  auto ch = std::make_shared<ControlChannel>(io, client[form], kClient, clock, clock);
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, Drive(ch), boost::asio::detached);
  ctx.run();
  return 0;
}
