// The gRPC ("gun") transport: each proxied stream is one bidirectional gRPC
// call over HTTP/2. The client's bytes travel in the request body, the
// server's in the response body, each as a run of gRPC messages holding one
// protobuf bytes field (field 1). The client half keeps a small pool of
// HTTP/2 connections and opens each stream on the least loaded one; the
// server half is an HTTP handler for the protocol servers' listener.
//
// Threading: a stream's reads and writes run on the executor it was dialled
// on (or, server side, the request's); Close and the deadline setters may
// come from any thread. The pool and a transport's stream count are safe
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/component/http/server.h"

namespace zarvo::gun {

using async::Task;

struct Config {
  std::string ServiceName;  // "GunService" when empty
  std::string UserAgent;    // empty: the default below
  std::string Host;         // the HTTP/2 authority
  int PingInterval = 0;     // seconds without traffic before a health ping; 0: none
};

inline constexpr std::string_view kDefaultServiceName = "GunService";
// The client library a call introduces itself as, unless configured.
inline constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";
// 5-byte gRPC prefix, the field tag, and the longest varint.
inline constexpr size_t kFrontHeadroom = 6 + 10;

// "/" + name + "/Tun"; a name that begins with "/" is the whole path.
std::string ServiceNameToPath(std::string_view serviceName);
// The request headers of one call (a fresh copy each time).
http::Header RequestHeaders(const Config& cfg);

// "invalid length": a message whose length varint does not parse.
const Error& ErrInvalidLength();

// Message framing. The header of a message carrying n payload bytes: 0 (not
// compressed), the big-endian length of what follows (1 + varint + n), 0x0A
// (field 1, length-delimited) and n as an unsigned LEB128 varint. Returns the
// header's size (7 to 16 bytes); out holds at least kFrontHeadroom bytes.
size_t UvarintLen(uint64_t v);
size_t EncodeHeader(std::span<uint8_t> out, uint64_t n);

// One direction of a call's body, as a stream sees it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // At least one byte, or an error (errs::EOF_() at the end).
  virtual Task<Result<size_t>> Read(net::Bytes b) = 0;
  // Any thread; a pending read ends with an error.
  virtual void Close() = 0;
};
using BodyReaderPtr = std::shared_ptr<BodyReader>;

class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Writes all of b, or fails.
  virtual Task<Result<size_t>> Write(net::ConstBytes b) = 0;
  // Sends what was written (server: the HTTP response); nothing by default.
  virtual bool CanFlush() const { return false; }
  virtual Task<Result<void>> Flush();
  // Ends the body (client: the request body); any thread.
  virtual bool CanClose() const { return false; }
  virtual Result<void> Close() { return {}; }
};
using BodyWriterPtr = std::shared_ptr<BodyWriter>;

// Reads one unsigned LEB128 varint a byte at a time (at most 10 bytes; an
// overflow or a stream that ends inside it is an error).
Task<Result<uint64_t>> ReadUVariant(std::function<Task<Result<uint8_t>>()> readByte);

// What initialisation yields: the reader of the peer's messages and the
// addresses of the HTTP connection it runs on.
struct InitResult {
  BodyReaderPtr reader;
  netip::AddrPort local, remote;
};
using InitFn = std::function<Task<Result<InitResult>>()>;

// One gun stream.
class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  struct Options {
    InitFn init;
    BodyWriterPtr writer;
    std::function<void()> closer;   // a further thing to close, optional
    std::function<void()> onClose;  // run once at close, optional
  };
  static std::shared_ptr<Conn> New(net::Executor ex, Options o);
  ~Conn() override;

  // Starts initialisation on the stream's executor (the client's request).
  void StartInit();

  Task<Result<size_t>> Read(net::Bytes b) override;
  Task<Result<size_t>> Write(net::ConstBytes b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  netip::AddrPort RemoteAddr() const override;
  // Read, write and general deadlines share one timer; when it fires the
  // stream is closed (both ways). Nothing stops it.
  Result<void> SetReadDeadline(net::Deadline d) override { return SetTimer(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return SetTimer(d); }
  net::Executor GetExecutor() const override { return ex_; }
  size_t FrontHeadroom() const override { return kFrontHeadroom; }

  struct Private;
  Conn(net::Executor ex, Options o);

 private:
  Task<bool> EnsureInit();
  static Task<void> RunInit(std::shared_ptr<Conn> self);
  Task<Result<size_t>> ReadSome(BodyReaderPtr r, net::Bytes b);
  Task<Result<uint8_t>> ReadByte(BodyReaderPtr r);
  Task<Error> WriteError(Error e);
  Result<void> SetTimer(net::Deadline d);

  net::Executor ex_;
  Options o_;
  // closeMutex: orders close against the end of initialisation.
  mutable std::mutex mu_;
  bool init_started_ = false;
  bool init_done_ = false;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};  // closed_, for the write path without the lock
  std::optional<Error> init_err_;
  BodyReaderPtr reader_;
  netip::AddrPort local_, remote_;
  async::Notifier changed_;
  // Reader state, the stream's executor only.
  uint64_t remain_ = 0;
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  std::unique_ptr<Private> timer_;
};

// An HTTP/2 client as a transport needs it: one streamed call. The request
// body is read from `body` until its end; the response body comes back as a
// reader. Local and remote are the HTTP connection's ends.
struct CallRequest {
  async::Context ctx = async::Context::Background();
  std::string method = "POST";
  std::string scheme = "https";
  std::string authority;
  std::string path;
  http::Header header;
  net::ConnPtr body;
};
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Task<Result<InitResult>> RoundTrip(CallRequest req) = 0;
  // Closes every connection; calls in progress fail. Any thread.
  virtual void Close() = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// One HTTP/2 client connection set with its open streams counted.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(RoundTripperPtr rt, Config cfg);
  ~Transport();
  // Opens one stream on ex; set-up errors appear at its first read or write.
  Result<net::ConnPtr> Dial(const net::Executor& ex);
  // Once: ends the private context and closes the HTTP connections.
  std::optional<Error> Close();
  int64_t Count() const { return count_->load(); }

 private:
  RoundTripperPtr rt_;
  Config cfg_;
  std::string path_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  std::once_flag close_once_;
  std::shared_ptr<std::atomic<int64_t>> count_;
};
using TransportPtr = std::shared_ptr<Transport>;
using TransportMaker = std::function<TransportPtr()>;

// The pool of transports of one outbound.
class Client {
 public:
  // All three limits 0: maxConnections becomes 1.
  Client(TransportMaker maker, int maxConnections, int minStreams, int maxStreams);
  // One stream on the transport the pool picks (made when needed).
  Result<net::ConnPtr> Dial(const net::Executor& ex);
  Task<Result<net::ConnPtr>> Dial();
  // Closes every transport and empties the pool; the errors joined.
  std::optional<Error> Close();
  size_t Transports() const;

 private:
  mutable std::mutex mu_;
  int maxConnections_, minStreams_, maxStreams_;
  std::vector<TransportPtr> transports_;
  TransportMaker maker_;
};
std::shared_ptr<Client> NewClient(TransportMaker maker, int maxConnections, int minStreams, int maxStreams);

// Server half: gRPC calls to the service's path become streams handed to
// `handler`; every other request goes to `fallback`.
using ConnHandler = std::function<Task<void>(net::ConnPtr)>;
http::Handler NewServerHandler(std::string serviceName, ConnHandler handler, http::Handler fallback);

}  // namespace zarvo::gun
