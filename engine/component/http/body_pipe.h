// A one-way in-memory pipe: what the write end takes, the read end (a
// request body) hands out. Writes wait while the pipe holds a full buffer.
// The streamed uploads of the HTTP-borne transports write into one while
// the round tripper reads it as the request body.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/async/notifier.h"
#include "engine/component/http/roundtrip.h"

namespace zarvo::http {

class BodyPipe : public BodyReader, public std::enable_shared_from_this<BodyPipe> {
 public:
  static constexpr size_t kCapacity = 64 << 10;
  // Reader side.
  Task<Result<size_t>> Read(net::Bytes b) override;
  void Close() override;  // the read end: later writes fail
  // Writer side.
  Task<Result<size_t>> Write(net::ConstBytes b);
  // Writer::Close: the reader sees the end of the body.
  std::optional<Error> CloseWriteEnd();
  // Later writes fail with "io: read/write on closed pipe"; the reader sees err.
  void CloseWithError(Error err);
  // For tests: the bytes the pipe keeps (read ones not yet dropped too).
  size_t Held() {
    std::lock_guard lk(mu_);
    return buf_.size();
  }

 private:
  std::mutex mu_;
  async::Notifier changed_;
  std::string buf_;
  size_t pos_ = 0;
  bool writeClosed_ = false, readClosed_ = false;
  std::optional<Error> writeErr_;
};

}  // namespace zarvo::http
