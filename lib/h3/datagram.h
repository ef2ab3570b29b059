// HTTP datagrams and capsules: datagrams ride on QUIC DATAGRAM frames with
// the request stream's quarter stream id in front; capsules (type, length,
// value as QUIC varints) ride in the DATA frames of a request stream. The
// parser, the demultiplexer and the queues need no I/O.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"

namespace zarvo::h3 {

constexpr uint64_t kCapsuleDatagram = 0x00;
// Quarter stream ids above this name no QUIC stream.
constexpr uint64_t kMaxQuarterStreamID = (uint64_t{1} << 60) - 1;
// A capsule longer than this is refused (a datagram never needs more).
constexpr uint64_t kMaxCapsuleLength = 1 << 20;

struct Capsule {
  uint64_t type = 0;
  std::vector<uint8_t> value;
};

std::vector<uint8_t> EncodeCapsule(uint64_t type, net::ConstBytes value);

// Splits the bytes of a request stream's body into capsules.
class CapsuleParser {
 public:
  void Feed(net::ConstBytes data);
  // The next whole capsule, nothing while one is incomplete;
  // H3_DATAGRAM_ERROR for a length over kMaxCapsuleLength.
  Result<std::optional<Capsule>> Next();
  // The body ended: H3_DATAGRAM_ERROR when a capsule was cut short.
  Result<void> End() const;

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

// The datagrams received for one request stream, oldest first; the oldest
// go when more than `limit` wait.
class DatagramQueue {
 public:
  explicit DatagramQueue(size_t limit = 256) : limit_(limit) {}
  void Push(std::vector<uint8_t> d);
  // No more datagrams come (the stream or the connection ended).
  void Close(Error why);
  // The next datagram, or the closing error once the queue is empty.
  async::Task<Result<std::vector<uint8_t>>> Pop();
  // The same, ending early with ctx.
  async::Task<Result<std::vector<uint8_t>>> Pop(async::Context ctx);
  uint64_t Overflowed() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<uint8_t>> q_;
  std::optional<Error> closed_;
  size_t limit_;
  uint64_t overflowed_ = 0;
  async::Notifier changed_;
};

// An HTTP datagram for stream id (a client-initiated bidirectional stream).
std::vector<uint8_t> EncodeHTTPDatagram(uint64_t stream_id, net::ConstBytes payload);

// Routes received HTTP datagrams to the queues of their request streams.
class DatagramDemux {
 public:
  // server: which end we are. A client knows every request stream (it
  // opens them all), so a datagram for a stream above the highest one it
  // registered is H3_ID_ERROR; a server drops datagrams for streams it has
  // not seen yet, unless they lie beyond the client's stream limit
  // (H3_ID_ERROR).
  explicit DatagramDemux(bool server) : server_(server) {}
  void Register(uint64_t stream_id, std::shared_ptr<DatagramQueue> q);
  void Unregister(uint64_t stream_id);
  // One QUIC datagram. Connection errors: no quarter stream id or one
  // above kMaxQuarterStreamID (H3_DATAGRAM_ERROR), a stream the peer could
  // not have opened (H3_ID_ERROR). Datagrams for closed or unknown streams
  // are dropped and counted. client_streams (a server's check): how many
  // bidirectional streams the client may open now; a quarter stream id at
  // or past it names a stream it cannot have.
  Result<void> Dispatch(net::ConstBytes datagram, uint64_t client_streams = ~uint64_t{0});
  uint64_t Dropped() const;
  // Closes every registered queue (the connection ended).
  void CloseAll(const Error& why);

 private:
  bool server_;
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<DatagramQueue>> streams_;
  std::optional<uint64_t> highest_;  // client: the highest stream registered
  uint64_t dropped_ = 0;
};

}  // namespace zarvo::h3
