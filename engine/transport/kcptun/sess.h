// KCP sessions over a datagram socket, as the kcptun peers run them: each
// packet is [cipher header][FEC header][KCP segments]; a client session
// owns its socket and reads it; a listener reads a socket it does not own
// and hands each packet to the session of its sender, making a session for
// a new sender. KCP has no close: a session ends when it is closed or its
// socket fails, and the peer notices by its multiplexer's keep-alive.
//
// A session's KCP state is guarded by one lock; the timer loop flushes it
// every interval, the writer task sends what it queued. Streams may be used
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/kcptun/crypt.h"
#include "engine/transport/kcptun/fec.h"
#include "engine/transport/kcptun/kcp.h"

namespace zarvo::kcptun {

using net::Task;
class KcpListener;

class UDPSession final : public net::Conn, public std::enable_shared_from_this<UDPSession> {
 public:
  // A client session: it owns the socket (closing the session closes it)
  // and reads it, taking datagrams from `remote` only.
  static std::shared_ptr<UDPSession> Dial(uint32_t conv, int data_shards, int parity_shards,
                                          std::shared_ptr<BlockCrypt> block, net::PacketConnPtr pc,
                                          netip::AddrPort remote);

  UDPSession(uint32_t conv, int data_shards, int parity_shards, std::shared_ptr<BlockCrypt> block,
             net::PacketConnPtr pc, bool own, netip::AddrPort remote, std::weak_ptr<KcpListener> l);
  ~UDPSession() override;

  Task<Result<size_t>> Read(net::Bytes p) override;
  Task<Result<size_t>> Write(net::ConstBytes p) override;
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  netip::AddrPort RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override { return ex_; }

  void SetStreamMode(bool on);
  void SetWriteDelay(bool on);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWindowSize(int sndwnd, int rcvwnd);
  bool SetMtu(int mtu);
  void SetACKNoDelay(bool on);
  uint32_t Conv() const { return conv_; }
  // Closed, or its socket failed.
  bool Ended() const { return ended_.first.Done(); }
  const async::Context& EndedContext() const { return ended_.first; }

  // A datagram for this session (the listener's path; the client's read
  // loop calls it too). The bytes are decrypted in place.
  void PacketInput(std::span<uint8_t> data);

 private:
  friend class KcpListener;
  void Start();
  void KcpInput(std::span<const uint8_t> data);
  void Output(std::span<uint8_t> packet);
  void NotifyIO();
  void End(const Error& e);
  uint32_t NowMs() const;

  static Task<void> UpdateLoop(std::weak_ptr<UDPSession> w, async::Context ctx);
  static Task<void> ReadLoop(std::shared_ptr<UDPSession> s);
  static Task<void> SendLoop(std::shared_ptr<UDPSession> s);

  const uint32_t conv_;
  std::shared_ptr<BlockCrypt> block_;
  net::PacketConnPtr pc_;
  const bool own_;
  const netip::AddrPort remote_;
  std::weak_ptr<KcpListener> listener_;
  net::Executor ex_;
  const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  size_t header_size_ = 0;

  mutable std::mutex mu_;
  KCP kcp_;
  std::optional<FecEncoder> fec_enc_;
  std::optional<FecDecoder> fec_dec_;
  bool ack_nodelay_ = false;
  bool write_delay_ = false;
  std::vector<uint8_t> rbuf_;  // a message read in part
  size_t rbuf_off_ = 0;
  std::deque<std::vector<uint8_t>> txq_;
  std::optional<Error> cause_;
  bool closed_ = false;

  std::pair<async::Context, async::CancelFunc> ended_;
  async::Notifier io_;  // data to read, room to write, the end
  async::Notifier tx_ready_;
  net::deadline::PipeDeadline read_deadline_;
  net::deadline::PipeDeadline write_deadline_;
};

// Sets the socket's receive and send buffers when pc is (or wraps) a real
// UDP socket; false when there is none to set.
bool SetSocketBuffers(net::PacketConn* pc, int bytes);

// Serves KCP sessions on a socket it does not own.
class KcpListener : public std::enable_shared_from_this<KcpListener> {
 public:
  static std::shared_ptr<KcpListener> Serve(std::shared_ptr<BlockCrypt> block, int data_shards,
                                            int parity_shards, net::PacketConnPtr pc);
  KcpListener(std::shared_ptr<BlockCrypt> block, int data_shards, int parity_shards, net::PacketConnPtr pc);
  ~KcpListener();

  Task<Result<std::shared_ptr<UDPSession>>> Accept();
  // Stops reading the socket and accepting; the socket and the sessions
  // stay.
  void Close();
  netip::AddrPort Addr() const { return pc_->LocalAddr(); }
  size_t Sessions() const;

  // One datagram from `from` (decrypted in place); for the read loop and
  // the fuzz target.
  void PacketInput(std::span<uint8_t> data, netip::AddrPort from);

 private:
  friend class UDPSession;
  void CloseSession(netip::AddrPort remote, const UDPSession* s);
  void Stop(const Error& e);
  static Task<void> Monitor(std::shared_ptr<KcpListener> l);

  std::shared_ptr<BlockCrypt> block_;
  int data_shards_, parity_shards_;
  net::PacketConnPtr pc_;
  mutable std::mutex mu_;
  std::map<netip::AddrPort, std::shared_ptr<UDPSession>> sessions_;
  std::deque<std::shared_ptr<UDPSession>> accepts_;
  std::optional<Error> err_;
  async::Notifier accept_ready_;
  std::pair<async::Context, async::CancelFunc> closed_;
};

}  // namespace zarvo::kcptun
