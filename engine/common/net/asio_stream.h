// Presents one of our connections as an Asio AsyncReadStream/AsyncWriteStream,
// so Boost.Beast (HTTP, WebSocket) and other Asio-based code run over any
// stream of the engine, a proxied one included. Each operation runs as a
// small coroutine on the connection's executor.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::net {

// The error code for an Error, for Asio callers: its system code when it has
// one, asio's eof for EOF, operation_aborted for closed/cancelled, timed_out
// for a passed deadline.
boost::system::error_code ToErrorCode(const Error& e);

class AsioStream {
 public:
  using executor_type = Executor;
  explicit AsioStream(ConnPtr conn) : conn_(std::move(conn)) {}

  executor_type get_executor() const { return conn_->GetExecutor(); }
  Conn& conn() const { return *conn_; }
  // The full error behind the last failed operation (the code loses text).
  const std::optional<Error>& last_error() const { return last_error_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    namespace asio = boost::asio;
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if ((b = *it).size() > 0) break;
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, asio::mutable_buffer b) { Start(std::move(handler), ReadSome(conn_, b)); },
        token, b);
  }

  // Several pieces (Beast hands a message head over as many) go out as one
  // write, up to kGatherLimit bytes: one send where there would be several.
  static constexpr size_t kGatherLimit = 64 * 1024;

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    namespace asio = boost::asio;
    asio::const_buffer b;
    size_t pieces = 0, total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer x = *it;
      if (x.size() == 0) continue;
      if (pieces++ == 0) b = x;
      total += x.size();
      if (total >= kGatherLimit) break;
    }
    if (pieces > 1) {
      std::vector<uint8_t> v(std::min(total, kGatherLimit));
      asio::buffer_copy(asio::buffer(v), buffers);
      return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
          [this](auto handler, std::vector<uint8_t> v) { Start(std::move(handler), WriteOwned(conn_, std::move(v))); },
          token, std::move(v));
    }
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, asio::const_buffer b) { Start(std::move(handler), WriteSome(conn_, b)); }, token,
        b);
  }

 private:
  boost::system::error_code Record(const Error& e) {
    last_error_ = e;
    return ToErrorCode(e);
  }

  // The operations hold the connection themselves: the caller keeps only the
  // buffer's memory alive until the handler runs, as Asio asks.
  static Task<Result<size_t>> ReadSome(ConnPtr c, boost::asio::mutable_buffer b) {
    if (b.size() == 0) co_return size_t{0};
    co_return co_await c->Read(Bytes(static_cast<uint8_t*>(b.data()), b.size()));
  }
  static Task<Result<size_t>> WriteOwned(ConnPtr c, std::vector<uint8_t> v) {
    co_return co_await c->Write(ConstBytes(v.data(), v.size()));
  }
  static Task<Result<size_t>> WriteSome(ConnPtr c, boost::asio::const_buffer b) {
    if (b.size() == 0) co_return size_t{0};
    co_return co_await c->Write(ConstBytes(static_cast<const uint8_t*>(b.data()), b.size()));
  }

  // Runs op on the connection's executor and completes the handler on its
  // own executor with (error_code, bytes).
  template <class Handler>
  void Start(Handler handler, Task<Result<size_t>> op) {
    namespace asio = boost::asio;
    auto ex = get_executor();
    asio::co_spawn(ex, std::move(op),
                   [this, ex, h = std::move(handler)](std::exception_ptr, Result<size_t> r) mutable {
                     // The error is recorded where the handler runs (the
                     // caller's executor, which reads last_error), not on the
                     // connection's.
                     auto hex = asio::get_associated_executor(h, ex);
                     asio::dispatch(hex, [this, h = std::move(h), r = std::move(r)]() mutable {
                       boost::system::error_code ec;
                       size_t n = 0;
                       if (r) n = *r;
                       else ec = Record(r.error());
                       std::move(h)(ec, n);
                     });
                   });
  }

  ConnPtr conn_;
  std::optional<Error> last_error_;
};

}  // namespace zarvo::net
