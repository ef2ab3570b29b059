// Pieces the XHTTP client and server share (package-internal): the
// connection object over a writer and a reader, and a one-way pipe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "engine/common/async/notifier.h"
#include "engine/common/httputils/httputils.h"
#include "engine/component/http/body_pipe.h"
#include "engine/transport/xhttp/xhttp.h"

namespace zarvo::xhttp {

// Whether the calling thread runs ex (false when that cannot be told).
inline bool OnExecutor(const net::Executor& ex) {
  if (auto* e = ex.target<boost::asio::io_context::executor_type>()) return e->running_in_this_thread();
  return false;
}

// The upload side of a connection.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Task<Result<size_t>> Write(net::ConstBytes b) = 0;
  // Any thread.
  virtual std::optional<Error> Close() = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// The one-way pipe of request bodies.
using Pipe = http::BodyPipe;

// The write end of a Pipe as a Writer whose Close ends the body.
class PipeWriter final : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Task<Result<size_t>> Write(net::ConstBytes b) override { return p_->Write(b); }
  std::optional<Error> Close() override { return p_->CloseWriteEnd(); }

 private:
  std::shared_ptr<Pipe> p_;
};

// The stream handed to the outbound or the server's connection handler.
class XConn final : public net::Conn, public std::enable_shared_from_this<XConn> {
 public:
  XConn(net::Executor ex, WriterPtr w, http::BodyReaderPtr r, std::function<void()> onClose,
        std::shared_ptr<httputils::NetAddr> addr);
  ~XConn() override;
  Task<Result<size_t>> Read(net::Bytes b) override;
  Task<Result<size_t>> Write(net::ConstBytes b) override;
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  netip::AddrPort RemoteAddr() const override;
  // All three act on one timer that closes the whole connection.
  Result<void> SetReadDeadline(net::Deadline d) override { return SetTimer(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return SetTimer(d); }
  net::Executor GetExecutor() const override { return ex_; }

 private:
  Result<void> SetTimer(net::Deadline d);
  net::Executor ex_;
  WriterPtr w_;
  http::BodyReaderPtr r_;
  std::function<void()> onClose_;
  std::shared_ptr<httputils::NetAddr> addr_;
  std::once_flag once_;
  net::deadline::CloseTimer timer_;
};

}  // namespace zarvo::xhttp
