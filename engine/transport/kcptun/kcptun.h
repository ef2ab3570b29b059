// kcptun client and server: KCP sessions (with FEC and the packet cipher),
// Snappy framing on each unless NoComp, an smux session on top; every smux
// stream is one proxied connection.
//
// The client keeps Conn sessions to one server and opens each stream on the
// next in turn, renewing a session that ended or passed its expiry; with
// AutoExpire a scavenger closes aged sessions ScavengeTTL seconds later.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/transport/kcptun/config.h"
#include "engine/transport/kcptun/sess.h"
#include "engine/transport/smux/session.h"

namespace zarvo::kcptun {

struct DialResult {
  net::PacketConnPtr conn;
  netip::AddrPort addr;
};
// Opens a datagram socket towards the server and names the server.
using DialFunc = std::function<Task<Result<DialResult>>(async::Context ctx)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Copies the config, fills the defaults and builds the cipher.
  static std::shared_ptr<Client> New(Config config, std::string_view default_key = kDefaultKey);
  Client(Config config, std::string_view default_key);
  ~Client();

  Task<Result<net::ConnPtr>> OpenStream(async::Context ctx, DialFunc dial);
  // Ends the scavenger; open sessions stay. OpenStream fails afterwards
  // ("use of closed network connection").
  void Close();

  const Config& config() const { return config_; }
  // For tests: the slot the next stream goes to and a slot's session.
  uint16_t RoundRobin() const { return rr_; }
  std::shared_ptr<smux::Session> SlotSession(size_t i) const;

 private:
  struct TimedSession {
    std::shared_ptr<smux::Session> session;
    std::chrono::steady_clock::time_point expiry;
  };
  Task<Result<std::shared_ptr<smux::Session>>> CreateConn(async::Context ctx, DialFunc dial);
  Task<void> QueueScavenge(TimedSession ts);
  static Task<void> Scavenger(async::Context ctx, std::shared_ptr<Client> self, Config cfg);

  Config config_;
  std::shared_ptr<BlockCrypt> block_;
  std::pair<async::Context, async::CancelFunc> ctx_;
  bool set_up_ = false;
  uint16_t numconn_ = 0;
  std::vector<TimedSession> muxes_;
  uint16_t rr_ = 0;
  async::Mutex conn_mu_;
  std::mt19937_64 rng_{std::random_device{}()};

  std::mutex scav_mu_;
  std::deque<TimedSession> scav_q_;  // at most 128
  async::Notifier scav_changed_;
};

// Carries each smux stream of every KCP session to the handler.
class Server {
 public:
  using Handler = std::function<Task<void>(net::ConnPtr)>;
  explicit Server(Config config, std::string_view default_key = kDefaultKey);
  // Serves the socket (not owned: it stays open) until the KCP listener
  // fails or ctx ends; returns why.
  Task<Error> Serve(net::PacketConnPtr pc, Handler handler,
                    async::Context ctx = async::Context::Background());
  const Config& config() const { return config_; }

 private:
  Config config_;
  std::shared_ptr<BlockCrypt> block_;
};

}  // namespace zarvo::kcptun
