// XHTTP: one proxied byte stream carried in ordinary HTTP requests, so that
// it passes CDNs and reverse proxies that relay neither WebSocket nor gRPC.
// Modes: "stream-one" (one request both ways), "stream-up" (a long GET down,
// a long streaming request up) and "packet-up" (a long GET down, numbered
// short requests up). The client turns each Dial into such requests over a
// round tripper (HTTP/1.1, HTTP/2, HTTP/3); the server handler runs inside
// the engine's HTTP server (HTTP/3 included) and hands each completed
// stream to a connection handler.
//
// Threading: a connection's reads and writes run on the executor it was
// dialled (or served) on; Close and the deadline setters from any thread.
// The client, its reuse managers and the server's sessions are shared by
// many connections and guarded by locks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/component/http/roundtrip.h"
#include "engine/component/http/server.h"
#include "engine/transport/xhttp/config.h"
#include "lib/quic/connection.h"

namespace zarvo::xhttp {

using async::Task;
using TransportMaker = std::function<http::RoundTripperPtr()>;
using Clock = std::chrono::steady_clock;
using NowFunc = std::function<Clock::time_point()>;

// ---- transports (by ALPN) ----

using DialRawFunc = std::function<Task<Result<net::ConnPtr>>(async::Context)>;
// Runs the TLS layer (ALPN "h2" only when forceH2) or returns the stream as
// it is when TLS is off.
using WrapTLSFunc = std::function<Task<Result<net::ConnPtr>>(async::Context, net::ConnPtr, bool forceH2)>;

// Opens the QUIC connection of an HTTP/3 transport with the given settings.
using DialQUICFunc =
    std::function<Task<Result<std::shared_ptr<quicio::Connection>>>(async::Context, quic::ConnectionConfig)>;

// ALPN exactly "h3": HTTP/3 over what quic opens (no peer-opened request
// streams, idle timeout 300 s, keep-alive PINGs every keepAlivePeriod
// seconds: 10 s when 0, none when negative). ALPN exactly "http/1.1":
// HTTP/1.1 with keep-alive. Anything else: HTTP/2 straight over the
// dialled stream, keepAlivePeriod seconds between health pings (0: 45 s,
// negative: none).
Result<http::RoundTripperPtr> NewTransport(DialRawFunc dial, WrapTLSFunc wrap, DialQUICFunc quic,
                                           const std::vector<std::string>& alpn, int keepAlivePeriod);

// The QUIC settings of an HTTP/3 transport for a keep-alive period.
quic::ConnectionConfig H3QuicConfig(int keepAlivePeriod);

// ---- reuse manager ----

class ReuseEntry;
class ReuseManager : public std::enable_shared_from_this<ReuseManager> {
 public:
  // No settings: no manager (and no error).
  static Result<std::shared_ptr<ReuseManager>> New(const ReuseConfig* cfg, TransportMaker maker,
                                                   NowFunc now = {});
  // A lease on a pooled transport; never fails.
  http::RoundTripperPtr GetTransport();
  void Close();
  // For tests.
  size_t Entries();
  int64_t MaxConcurrency() const { return maxConcurrency_; }
  int64_t MaxConnections() const { return maxConnections_; }

 private:
  void CleanupLocked(Clock::time_point now);
  std::shared_ptr<ReuseEntry> PickLocked();

  int64_t maxConcurrency_ = 0, maxConnections_ = 0;
  EntryRanges entry_;
  TransportMaker maker_;
  NowFunc now_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ReuseEntry>> entries_;
};

// ---- client ----

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(std::shared_ptr<const Config> cfg, TransportMaker upload,
                                             TransportMaker download, bool reality);
  ~Client();
  // Returns once the request carrying the download has its connection.
  Task<Result<net::ConnPtr>> Dial(async::Context ctx);
  std::optional<Error> Close();
  const std::string& Mode() const { return mode_; }

  struct Impl;

 private:
  Client() = default;
  std::string mode_;
  std::shared_ptr<Impl> impl_;
};

// ---- server ----

// "packet queue is too large"
const Error& ErrPacketQueueTooLarge();

// Packet-up payloads in sequence order (or the stream-up upload body).
class UploadQueue {
 public:
  struct Packet {
    uint64_t Seq = 0;
    std::string Payload;
    net::ConnPtr Reader;  // a stream-up upload
  };
  explicit UploadQueue(int64_t maxPackets) : maxPackets_(maxPackets) {}
  // Blocks while more than maxPackets payloads wait.
  Task<Result<void>> Push(Packet p);
  Task<Result<size_t>> Read(net::Bytes b);
  void Close();
  size_t Waiting();

 private:
  std::mutex mu_;
  async::Notifier pushed_, popped_;
  std::map<uint64_t, std::string> packets_;
  uint64_t nextSeq_ = 0;
  std::string buf_;
  size_t bufPos_ = 0;
  bool closed_ = false;
  int64_t maxPackets_;
  net::ConnPtr reader_;
};

struct ServerOptions {
  // A session without its download is dropped after this.
  Clock::duration sessionTimeout = std::chrono::seconds(30);
};

using ConnHandler = std::function<Task<void>(net::ConnPtr)>;
// Checks the padding, post size, keep-alive and buffered-posts ranges.
Result<http::Handler> NewServerHandler(Config cfg, ConnHandler handler, http::Handler fallback,
                                       ServerOptions opts = {});

}  // namespace zarvo::xhttp
