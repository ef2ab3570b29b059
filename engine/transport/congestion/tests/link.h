// A sans-I/O link for the controllers: our QUIC client and server in
// memory on a manual clock, the client's data crossing a bottleneck (a
// rate, a drop-tail queue, seeded random loss, a fixed delay) and the
// server's packets coming back after the same delay. Tests and the
// benchmark install a controller on the client and move bulk data.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "lib/quic/connection.h"
#include "lib/quic/endpoint.h"
#include "lib/quic/tests/tls_fixture.h"

namespace zarvo::congestion::testing {

struct LinkShape {
  uint64_t bits_per_second = 20'000'000;
  quic::Duration rtt = 20 * quic::kMillisecond;  // without queueing, half each way
  double loss = 0;                               // of the client's datagrams, before the queue
  uint64_t seed = 1;
  quic::ByteCount queue_bytes = 0;  // 0: one bandwidth-delay product
};

struct TransferResult {
  uint64_t delivered = 0;  // stream bytes the server read
  quic::Duration elapsed = 0;
  uint64_t dropped = 0;    // client datagrams the link lost (random or queue)
  uint64_t forwarded = 0;  // client datagrams that crossed
  bool completed = false;
  // bits per second of stream data
  double Goodput() const {
    return elapsed > 0 ? static_cast<double>(delivered) * 8e9 / static_cast<double>(elapsed) : 0;
  }
};

class Link {
 public:
  explicit Link(LinkShape shape) : shape_(shape), rng_(shape.seed * 0x9E3779B97F4A7C15u + 1) {
    if (shape_.queue_bytes == 0)
      shape_.queue_bytes = static_cast<quic::ByteCount>(shape_.bits_per_second / 8 *
                                                        static_cast<uint64_t>(shape_.rtt) / 1'000'000'000u);
    for (quic::ConnectionConfig* c : {&client_cfg, &server_cfg}) {
      c->max_stream_window = c->max_connection_window = 64 << 20;
      c->initial_stream_window = c->initial_connection_window = 16 << 20;
      c->stream_send_buffer = 16 << 20;
      c->idle_timeout = 600'000 * quic::kMillisecond;
      c->disable_path_mtu_discovery = true;
    }
  }

  quic::ConnectionConfig client_cfg, server_cfg;
  quic::Time now = 1'000 * quic::kMillisecond;

  bool Handshake() {
    std::array<uint8_t, 32> seed{};
    seed.fill(static_cast<uint8_t>(shape_.seed));
    client_ = quic::Connection::Client(client_cfg, quic::testutil::TestClientTls(), seed, now);
    // The handshake crosses a clean link; loss starts with the transfer.
    const double loss = shape_.loss;
    shape_.loss = 0;
    bool ok =
        RunUntil([&] { return client_->HandshakeConfirmed() && server_ && server_->HandshakeComplete(); },
                 10'000 * quic::kMillisecond);
    shape_.loss = loss;
    return ok;
  }

  quic::Connection& Client() { return *client_; }
  quic::Connection& Server() { return *server_; }

  // Moves `bytes` from the client to the server on a new stream, or as
  // much as fits in `limit` of simulated time (bytes 0: no end).
  TransferResult Transfer(uint64_t bytes, quic::Duration limit) {
    TransferResult r;
    auto id = client_->OpenStream(true);
    if (!id) return r;
    std::vector<uint8_t> chunk(64 * 1024);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> sink(256 * 1024);
    uint64_t written = 0;
    bool fin_sent = false;
    const quic::Time start = now, end = now + limit;
    const uint64_t dropped0 = dropped_, forwarded0 = forwarded_;
    auto pump = [&] {
      while (bytes == 0 || written < bytes) {
        size_t want = chunk.size();
        if (bytes) want = static_cast<size_t>(std::min<uint64_t>(want, bytes - written));
        auto n = client_->StreamWrite(*id, quic::ConstBytes(chunk).first(want));
        if (!n || *n == 0) break;
        written += *n;
      }
      if (bytes && written == bytes && !fin_sent) fin_sent = client_->StreamCloseWrite(*id).has_value();
      while (server_->StreamExists(*id)) {
        auto got = server_->StreamRead(*id, sink);
        if (!got || got->n == 0) {
          if (got && got->fin) r.completed = true;
          break;
        }
        r.delivered += got->n;
        if (got->fin) r.completed = true;
      }
    };
    pump();
    RunUntil(
        [&] {
          pump();
          return r.completed || now >= end;
        },
        limit);
    r.elapsed = now - start;
    r.dropped = dropped_ - dropped0;
    r.forwarded = forwarded_ - forwarded0;
    return r;
  }

 private:
  struct Flight {
    bool to_server;
    std::vector<uint8_t> data;
    std::vector<uint8_t> addr;
  };

  // Uniform in [0, 1) from a fixed generator (splitmix64), the same on
  // every platform.
  double NextUniform() {
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }

  void Forward(std::vector<uint8_t>& buf) {
    const quic::Duration one_way = shape_.rtt / 2;
    if (shape_.loss > 0 && NextUniform() < shape_.loss) {
      ++dropped_;
      return;
    }
    while (!queue_.empty() && queue_.front().first <= now) {
      queued_bytes_ -= queue_.front().second;
      queue_.pop_front();
    }
    const auto size = static_cast<quic::ByteCount>(buf.size());
    if (queued_bytes_ + size > shape_.queue_bytes && !queue_.empty()) {
      ++dropped_;
      return;
    }
    const quic::Duration serialize =
        static_cast<quic::Duration>(static_cast<uint64_t>(size) * 8'000'000'000u / shape_.bits_per_second);
    link_free_ = std::max(link_free_, now) + serialize;
    queue_.emplace_back(link_free_, size);
    queued_bytes_ += size;
    ++forwarded_;
    wire_.emplace(link_free_ + one_way, Flight{true, buf, client_address_});
  }

  void Flush() {
    for (bool from_client : {true, false}) {
      quic::Connection* c = from_client ? client_.get() : server_;
      if (!c) continue;
      while (c->Produce(buf_, now)) {
        if (from_client) {
          Forward(buf_);
        } else {
          wire_.emplace(now + shape_.rtt / 2, Flight{false, buf_, {}});
        }
      }
    }
  }

  void Deliver(Flight& f) {
    if (!f.to_server) {
      client_->Receive(f.data, now);
      return;
    }
    if (!endpoint_) {
      quic::EndpointConfig ec;
      ec.connection = server_cfg;
      ec.tls = quic::testutil::TestServerTls();
      std::array<uint8_t, 32> seed{};
      seed.fill(static_cast<uint8_t>(shape_.seed + 1));
      endpoint_ = std::make_unique<quic::ServerEndpoint>(std::move(ec), seed);
    }
    auto o = endpoint_->Receive(f.data, f.addr, now);
    if (o.kind == quic::ServerEndpoint::Outcome::New) server_ = o.conn;
    if (o.kind == quic::ServerEndpoint::Outcome::Reply)
      wire_.emplace(now + shape_.rtt / 2, Flight{false, std::move(o.reply), {}});
  }

  bool Step() {
    quic::Time next = 0;
    auto take = [&next](quic::Time t) {
      if (t && (!next || t < next)) next = t;
    };
    if (!wire_.empty()) take(wire_.begin()->first);
    if (client_) take(client_->Deadline());
    if (server_) take(server_->Deadline());
    if (!next) return false;
    now = std::max(now, next);
    while (!wire_.empty() && wire_.begin()->first <= now) {
      auto f = std::move(wire_.begin()->second);
      wire_.erase(wire_.begin());
      Deliver(f);
    }
    if (client_ && client_->Deadline() && client_->Deadline() <= now) client_->OnTimeout(now);
    if (server_ && server_->Deadline() && server_->Deadline() <= now) server_->OnTimeout(now);
    Flush();
    return true;
  }

  bool RunUntil(const std::function<bool()>& done, quic::Duration limit) {
    const quic::Time end = now + limit;
    Flush();
    while (!done()) {
      if (now > end || !Step()) return false;
    }
    return true;
  }

  LinkShape shape_;
  uint64_t rng_;
  std::unique_ptr<quic::Connection> client_;
  std::unique_ptr<quic::ServerEndpoint> endpoint_;
  quic::Connection* server_ = nullptr;
  std::multimap<quic::Time, Flight> wire_;
  std::deque<std::pair<quic::Time, quic::ByteCount>> queue_;  // departure, size
  quic::ByteCount queued_bytes_ = 0;
  quic::Time link_free_ = 0;
  uint64_t dropped_ = 0, forwarded_ = 0;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> client_address_ = {127, 0, 0, 1, 0x30, 0x39};
};

}  // namespace zarvo::congestion::testing
