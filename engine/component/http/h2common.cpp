#include "engine/component/http/h2common.h"

#include <algorithm>
#include <iterator>

#include "engine/common/text/format.h"

namespace zarvo::http {

std::string H2CodeName(uint32_t code) {
  static constexpr const char* kH2CodeNames[] = {"NO_ERROR",
                                                 "PROTOCOL_ERROR",
                                                 "INTERNAL_ERROR",
                                                 "FLOW_CONTROL_ERROR",
                                                 "SETTINGS_TIMEOUT",
                                                 "STREAM_CLOSED",
                                                 "FRAME_SIZE_ERROR",
                                                 "REFUSED_STREAM",
                                                 "CANCEL",
                                                 "COMPRESSION_ERROR",
                                                 "CONNECT_ERROR",
                                                 "ENHANCE_YOUR_CALM",
                                                 "INADEQUATE_SECURITY",
                                                 "HTTP_1_1_REQUIRED"};
  if (code < std::size(kH2CodeNames)) return kH2CodeNames[code];
  return text::Sprintf("unknown error code 0x%x", code);
}

Error H2LibError(int code) { return Error(std::string("http2: ") + nghttp2_strerror(code)); }

ssize_t H2Outbox::Pull(uint8_t* out, size_t len, uint32_t* flags, bool* moved) {
  size_t avail = buf.size() - off;
  if (avail > 0) {
    size_t n = std::min(avail, len);
    std::memcpy(out, buf.data() + off, n);
    off += n;
    if (off == buf.size()) {
      buf.clear();
      off = 0;
      *moved = true;
    }
    return static_cast<ssize_t>(n);
  }
  if (wantEnd) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (trailers) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    endSent = true;
    *moved = true;
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

void H2Session::Kick() {
  if (writing_ || dead_) return;
  async::Spawn(ex_, Flush(shared_from_this()));
}

Task<void> H2Session::Flush(std::shared_ptr<H2Session> self) {
  if (self->writing_ || self->dead_) co_return;
  self->writing_ = true;
  for (;;) {
    std::vector<uint8_t> out;
    while (out.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        self->writing_ = false;
        self->Shutdown(H2LibError(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      out.insert(out.end(), data, data + n);
    }
    if (out.empty() || self->dead_) break;
    auto w = co_await self->conn_->Write(out);
    if (!w) {
      self->writing_ = false;
      self->Shutdown(w.error());
      co_return;
    }
  }
  self->writing_ = false;
}

Task<Result<size_t>> H2Session::ReadIn(std::shared_ptr<H2StreamBase> s, net::Bytes buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    uint64_t g = s->ev.Generation();
    if (s->discard) co_return Fail(errs::Closed());
    if (s->inOff < s->in.size()) {
      size_t n = std::min(buf.size(), s->in.size() - s->inOff);
      std::memcpy(buf.data(), s->in.data() + s->inOff, n);
      s->inOff += n;
      if (s->inOff == s->in.size()) {
        s->in.clear();
        s->inOff = 0;
      }
      if (!s->windowReturned && !dead_) {
        nghttp2_session_consume(session_, s->id, n);
        Kick();
      }
      co_return n;
    }
    if (s->remoteEnded) co_return Fail(errs::EOF_());
    if (s->err) co_return Fail(*s->err);
    if (s->closed) co_return Fail(errs::UnexpectedEOF());
    if (!co_await s->ev.Wait(g)) co_return Fail(errs::Canceled());
  }
}

Task<Result<size_t>> H2Session::WriteOut(std::shared_ptr<H2StreamBase> s, std::vector<uint8_t> data) {
  const size_t n = data.size();
  if (n == 0) co_return size_t{0};
  bool handed = false;
  for (;;) {
    uint64_t g = s->ev.Generation();
    if (handed && s->out.Taken()) co_return n;
    if (s->err) co_return Fail(*s->err);
    if (s->closed || s->discard || dead_ || (!handed && s->out.wantEnd)) co_return Fail(errs::Closed());
    if (!handed && s->out.Taken()) {
      s->out.buf = std::move(data);
      s->out.off = 0;
      handed = true;
      nghttp2_session_resume_data(session_, s->id);
      Kick();
      continue;
    }
    if (!co_await s->ev.Wait(g)) co_return Fail(errs::Canceled());
  }
}

Task<Result<void>> H2Session::EndOut(std::shared_ptr<H2StreamBase> s) {
  if (!s->out.wantEnd && !s->out.endSent && !s->closed && !dead_) {
    s->out.wantEnd = true;
    nghttp2_session_resume_data(session_, s->id);
    Kick();
  }
  for (;;) {
    uint64_t g = s->ev.Generation();
    if (s->out.endSent) co_return Result<void>{};
    if (s->err) co_return Fail(*s->err);
    if (s->closed || s->discard || dead_) co_return Fail(errs::Closed());
    if (!co_await s->ev.Wait(g)) co_return Fail(errs::Canceled());
  }
}

void H2Session::ReturnWindow(H2StreamBase& s) {
  if (s.windowReturned) return;
  s.windowReturned = true;
  size_t unread = s.in.size() - s.inOff;
  if (s.discard) {
    s.in.clear();
    s.inOff = 0;
  }
  if (unread > 0 && !dead_) {
    nghttp2_session_consume_connection(session_, unread);
    Kick();
  }
}

ssize_t H2Session::OnReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source*, void* user) {
  H2StreamBase* s = Of(user).FindBase(id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  bool moved = false;
  ssize_t n = s->out.Pull(buf, length, flags, &moved);
  if ((*flags & NGHTTP2_DATA_FLAG_NO_END_STREAM) && s->out.trailers) {
    // nghttp2 copies the fields; the trailers end the stream.
    const H2Headers t = std::move(*s->out.trailers);
    s->out.trailers.reset();
    if (int rv = nghttp2_submit_trailer(session, id, t.nva.data(), t.nva.size()); rv != 0)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (moved) s->ev.Notify();
  return n;
}

int H2Session::OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                      void* user) {
  H2StreamBase* s = Of(user).FindBase(id);
  if (!s || s->discard) {
    // Nobody reads it: the window is handed back at once.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  // The reader takes bytes from the front and the buffer is only reset when
  // it catches up: drop what was read once it outweighs what was not, so a
  // reader that stays a little behind does not keep the whole body.
  if (s->inOff > 0 && s->inOff >= s->in.size() - s->inOff) {
    s->in.erase(s->in.begin(), s->in.begin() + static_cast<std::ptrdiff_t>(s->inOff));
    s->inOff = 0;
  }
  s->in.insert(s->in.end(), data, data + len);
  s->ev.Notify();
  return 0;
}

}  // namespace zarvo::http
