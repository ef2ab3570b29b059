// mekya: an mKCP connection carried in ordinary HTTPS requests. The client
// posts the mKCP packets it has to send as the bodies of POSTs; the server
// streams the packets it has to send back in the responses. Every request of
// one connection carries the same random session id in "X-Session-ID".
//
// Client: NewClient builds the HTTP round tripper (HTTP/1.1 or HTTP/2,
// chosen by what each TLS connection negotiated) over a caller's dial
// function; each Dial opens one session and runs the mKCP client over it.
// Server: Listen serves HTTP on an accepting listener (TLS is the caller's)
// and hands out the mKCP connections of the sessions through Accept.
//
// Threading: a client and a listener may be used from any thread. A dialled
// connection's reads and writes run on the executor Dial ran on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/transport/mkcp/config.h"

namespace zarvo::mekya {

using async::Task;
using Clock = std::chrono::steady_clock;

// The settings of both halves; values arrive as configured (no defaults
// here; the mKCP settings take mKCP's own).
struct Config {
  mkcp::Config KCP;                        // "kcp"
  std::string URL;                         // "url" (client)
  int H2PoolSize = 0;                      // "h2-pool-size" (client): HTTP/2 transports used in turn
  int MaxWriteDelay = 0;                   // "max-write-delay" (client), ms a batch may wait
  int MaxRequestSize = 0;                  // "max-request-size" (client), bytes; <= 0: no bound
  int PollingIntervalInitial = 0;          // "polling-interval-initial" (client), ms
  int MaxWriteSize = 0;                    // "max-write-size" (server), bytes per response; <= 0: no bound
  int MaxWriteDurationMs = 0;              // "max-write-duration-ms" (server)
  int MaxSimultaneousWriteConnection = 0;  // "max-simultaneous-write-connection" (server); <= 0: no bound
  int PacketWritingBuffer = 0;             // "packet-writing-buffer" (server), packets queued to send
};

// ---- packet bundles ----

// The longest packet a bundle carries (its length is 2 bytes).
inline constexpr size_t kMaxPacket = 65535;

// Appends one bundle (2-byte big-endian length, then the packet) to out; a
// longer packet fails with "short buffer" and appends nothing.
Result<void> WritePacketBundle(std::string& out, net::ConstBytes packet);

// Cuts a byte stream into bundles, fed as it arrives.
class BundleDecoder {
 public:
  void Feed(net::ConstBytes b);
  // The next complete packet, if one is buffered.
  bool Next(std::string& packet);
  // At the end of the stream: nothing when it ended between bundles, else
  // the error of a short read ("EOF" with a length and no packet byte yet,
  // "unexpected EOF" otherwise).
  std::optional<Error> End() const;
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// ---- client ----

// Opens one new (TLS) connection to the server.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(async::Context)>;

// Checks the URL: "mekya: empty url", its parse error, "mekya: unsupported
// url scheme %q" (an empty scheme becomes "https"), "mekya: empty url host".
Result<std::string> NormalizeURL(std::string_view raw);

// A polling interval below this counts as this, so an idle session never
// posts back to back.
inline constexpr std::chrono::milliseconds kMinPollingInterval{10};
// A response's time when max-write-duration-ms is 0 or less: a response
// of no time would carry nothing, so a server left at its zero values
// would never answer.
inline constexpr std::chrono::milliseconds kDefaultWriteDuration{1000};

class AlpnAwareRoundTripper;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(async::Context ctx, DialFunc dial, Config cfg);
  ~Client();
  // One session and an mKCP connection over it. Fails with the client's or
  // ctx's error once ended.
  Task<Result<net::ConnPtr>> Dial(async::Context ctx);
  // Ends every session and closes the HTTP connections. Once; never fails.
  void Close();
  const std::string& URL() const { return url_; }
  const std::shared_ptr<AlpnAwareRoundTripper>& RoundTripper() const { return rt_; }

 private:
  Client() = default;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  Config cfg_;
  std::string url_;
  std::shared_ptr<AlpnAwareRoundTripper> rt_;
  std::once_flag closed_;
};
Result<std::shared_ptr<Client>> NewClient(async::Context ctx, DialFunc dial, Config cfg);

// ---- server ----

struct ServerOptions {
  // A session without any request for this long is closed and removed.
  Clock::duration sessionIdle = std::chrono::seconds(120);
  // Sessions at most; a new id beyond it is answered 500 "mekya: too many
  // sessions".
  size_t maxSessions = 4096;
  // The clock the idle check reads (tests pass a manual one).
  std::function<Clock::time_point()> now;
  // How often the idle check runs; zero: an eighth of sessionIdle.
  Clock::duration sweepEvery = Clock::duration::zero();
};

class Listener final : public net::Listener, public std::enable_shared_from_this<Listener> {
 public:
  // Serves HTTP/1.1, HTTP/2 over TLS and cleartext HTTP/2 on outer. Fails
  // for refused mKCP settings; nothing is started then. The end of ctx
  // closes the listener.
  static Result<std::shared_ptr<Listener>> Listen(async::Context ctx, std::shared_ptr<net::Listener> outer,
                                                  Config cfg, ServerOptions opts = {});
  ~Listener() override;

  // The next mKCP connection; the closed-connection error once closed. Its
  // remote address is that of the request that opened the session.
  Task<Result<net::ConnPtr>> Accept() override;
  // Closes the HTTP server, the mKCP listener, the session table and the
  // outer listener, in this order. Runs once.
  void Close() override;
  netip::AddrPort Addr() const override;

  // Live sessions; closes those idle past ServerOptions::sessionIdle and
  // says how many. For tests and the idle task.
  size_t Sessions() const;
  size_t SweepIdle();
  // Responses streaming now, over all sessions.
  size_t Responses() const;

  struct State;

 private:
  Listener() = default;
  std::shared_ptr<State> st_;
};

Result<std::shared_ptr<Listener>> Listen(async::Context ctx, std::shared_ptr<net::Listener> outer, Config cfg,
                                         ServerOptions opts = {});

}  // namespace zarvo::mekya
