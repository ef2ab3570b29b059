// Pieces the HTTP/2 client and server share (package-internal): the
// session's writer, and a stream's body buffers with their flow control.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/notifier.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"

namespace zarvo::http {

using async::Task;

// HTTP/2 error code names as RST_STREAM and GOAWAY carry them.
std::string H2CodeName(uint32_t code);
// "http2: <nghttp2's text>".
Error H2LibError(int code);

// A header block for nghttp2: the names and values are owned here and stay
// put while nva points at them.
struct H2Headers {
  std::deque<std::string> keep;
  std::vector<nghttp2_nv> nva;
  void Add(std::string_view name, std::string_view value) {
    const std::string& n = keep.emplace_back(name);
    const std::string& v = keep.emplace_back(value);
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
};

// What one stream has to send as its body: the bytes of the current write
// and whether the end was asked for. nghttp2's data source pulls from it.
struct H2Outbox {
  std::vector<uint8_t> buf;
  size_t off = 0;
  bool wantEnd = false, endSent = false;
  // Sent as a HEADERS frame after the body's last DATA, which then leaves
  // the stream open for them.
  std::optional<H2Headers> trailers;

  bool Taken() const { return off >= buf.size(); }
  // The data source's read: bytes copied, 0 with the EOF flag once the end
  // was asked for and everything is taken, or NGHTTP2_ERR_DEFERRED. *moved
  // is set when a write was taken whole or the end went out.
  ssize_t Pull(uint8_t* out, size_t len, uint32_t* flags, bool* moved);
};

// A stream as both sides see it; the session's executor only.
struct H2StreamBase {
  int32_t id = 0;
  // Received body bytes not read yet (from inOff).
  std::vector<uint8_t> in;
  size_t inOff = 0;
  bool remoteEnded = false;
  // nghttp2 closed the stream, or the connection ended.
  bool closed = false;
  // Nobody reads or writes it any more (reset by us, handler done):
  // received bytes are dropped and their window handed back at once.
  bool discard = false;
  bool windowReturned = false;
  std::optional<Error> err;
  H2Outbox out;
  async::Notifier ev;
};

// An nghttp2 session over one of our connections, with automatic window
// updates off: a stream's window is handed back as its reader takes bytes.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(net::ConnPtr conn) : conn_(std::move(conn)), ex_(conn_->GetExecutor()) {}
  virtual ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Ends the connection: every open stream fails with err.
  virtual void Shutdown(const Error& err) = 0;
  virtual H2StreamBase* FindBase(int32_t id) = 0;

  // Starts the writer unless it runs (it picks up what was queued).
  void Kick();
  // Sends whatever the session has queued, until nothing is left. One
  // writer at a time; a failed write ends the session.
  static Task<void> Flush(std::shared_ptr<H2Session> self);

  // Reads the body as it arrives: errs::EOF_() at its end.
  Task<Result<size_t>> ReadIn(std::shared_ptr<H2StreamBase> s, net::Bytes buf);
  // Hands data to the stream's data source; done once nghttp2 took it all.
  Task<Result<size_t>> WriteOut(std::shared_ptr<H2StreamBase> s, std::vector<uint8_t> data);
  // Ends the stream's body; done once the end went out.
  Task<Result<void>> EndOut(std::shared_ptr<H2StreamBase> s);
  // The stream's unread bytes no longer hold the connection's window (it is
  // over, or nobody will read them).
  void ReturnWindow(H2StreamBase& s);

 protected:
  // The callbacks every session sets: data source, received DATA.
  static ssize_t OnReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user);
  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user);
  static H2Session& Of(void* p) { return *static_cast<H2Session*>(p); }

  net::ConnPtr conn_;
  net::Executor ex_;
  nghttp2_session* session_ = nullptr;
  bool writing_ = false, dead_ = false;
};

}  // namespace zarvo::http
