#include "engine/transport/vmess/protocol/conn.h"

#include <algorithm>
#include <cstring>

#include "engine/transport/vmess/protocol/client.h"

namespace zarvo::vmessproto {

namespace {

// How far a read from below goes ahead: several full chunks per call.
constexpr size_t kReadAhead = 64 * 1024;
// The most payload sealed into the write buffer before it goes out: large
// writes leave in a few big writes, and the buffer stays bounded.
constexpr size_t kWriteBatch = 8 * kMaxChunkPayload;

}  // namespace

BodyConn::BodyConn(net::ConnPtr c, ConnSetup s)
    : conn_(std::move(c)),
      s_(std::move(s)),
      writer_(s_.write),
      response_read_(s_.response == ResponseForm::kNone) {
  if (response_read_) reader_.emplace(s_.read);
  // A server's first flight is read first.
  if (!s_.input.empty()) {
    in_cap_ = std::max(kReadAhead, s_.input.size());
    in_.reset(new uint8_t[in_cap_]);
    std::memcpy(in_.get(), s_.input.data(), s_.input.size());
    in_end_ = s_.input.size();
    s_.input = {};
  }
}

Task<Result<void>> BodyConn::Fill(size_t n, bool at_boundary) {
  const size_t have = in_end_ - in_start_;
  if (have >= n) co_return Result<void>{};
  if (in_cap_ - in_start_ < n) {
    // Too little room behind the unread bytes: move them to the front of
    // a buffer large enough (the uninitialised rest is overwritten by reads).
    if (in_cap_ < n || in_cap_ < kReadAhead) {
      const size_t cap = std::max(n, kReadAhead);
      std::unique_ptr<uint8_t[]> b(new uint8_t[cap]);
      if (have > 0) std::memcpy(b.get(), in_.get() + in_start_, have);
      in_ = std::move(b);
      in_cap_ = cap;
    } else if (have > 0) {
      std::memmove(in_.get(), in_.get() + in_start_, have);
    }
    in_start_ = 0;
    in_end_ = have;
  }
  while (in_end_ - in_start_ < n) {
    // The header's cipher stream may stop where the body starts: under it
    // nothing past what is needed is read (and deciphered).
    const size_t room = read_stream_ ? n - (in_end_ - in_start_) : in_cap_ - in_end_;
    net::Bytes dst(in_.get() + in_end_, room);
    auto r = co_await conn_->Read(dst);
    if (!r) {
      if (Is(r.error(), errs::EOF_()) && !(at_boundary && in_end_ == in_start_))
        co_return Fail(errs::UnexpectedEOF());
      co_return Fail(r.error());
    }
    if (read_stream_) read_stream_->Apply(dst.first(*r));
    in_end_ += *r;
  }
  co_return Result<void>{};
}

net::Bytes BodyConn::Take(size_t n) {
  net::Bytes b(in_.get() + in_start_, n);
  in_start_ += n;
  return b;
}

Task<Result<void>> BodyConn::ReadResponse() {
  if (s_.response == ResponseForm::kAEAD) {
    auto r = co_await Fill(kAEADResponseLengthSize, false);
    if (!r) co_return Fail(r.error());
    auto len = OpenAEADResponseLength(s_.read.key, s_.read.iv, Take(kAEADResponseLengthSize));
    if (!len) co_return Fail(len.error());
    r = co_await Fill(*len, false);
    if (!r) co_return Fail(r.error());
    auto h = OpenAEADResponse(s_.read.key, s_.read.iv, Take(*len));
    if (!h) co_return Fail(h.error());
    if (h->response_auth != s_.response_auth) co_return Fail(ErrResponseMismatch());
  } else {
    if (!read_stream_) read_stream_ = std::make_unique<AesCfb>(s_.read.key, s_.read.iv, false);
    auto r = co_await Fill(4, false);
    if (!r) co_return Fail(r.error());
    auto head = Take(4);
    if (head[0] != s_.response_auth) co_return Fail(ErrResponseMismatch());
    const size_t command_len = head[3];
    if (command_len > 0) {
      r = co_await Fill(command_len, false);
      if (!r) co_return Fail(r.error());
      Take(command_len);
    }
    // Only a legacy-security body goes on in the header's cipher stream.
    if (s_.read.security != Security::kLegacy) read_stream_.reset();
  }
  co_return Result<void>{};
}

Task<Result<size_t>> BodyConn::Read(net::Bytes buf) {
  if (read_failed_) co_return Fail(*read_failed_);
  if (!response_read_) {
    auto r = co_await ReadResponse();
    if (!r) {
      // An interrupted read (a deadline) may go on; a bad header may not.
      if (!Is(r.error(), errs::DeadlineExceeded())) read_failed_ = r.error();
      co_return Fail(r.error());
    }
    response_read_ = true;
    reader_.emplace(s_.read);
  }
  if (buf.empty()) co_return 0;
  if (read_eof_ && pending_.empty()) co_return Fail(errs::EOF_());
  size_t done = 0;
  for (;;) {
    if (!pending_.empty()) {
      const size_t n = std::min(buf.size() - done, pending_.size());
      std::memcpy(buf.data() + done, pending_.data(), n);
      done += n;
      // A datagram that does not fit is cut, the rest dropped; one
      // datagram per read.
      pending_ = s_.packet ? net::ConstBytes() : pending_.subspan(n);
      if (s_.packet || done == buf.size()) co_return done;
    }
    const size_t need = reader_->Need();
    if (need == 0) {
      // A bare stream: what is buffered, else straight into the caller's buffer.
      const size_t have = in_end_ - in_start_;
      size_t n;
      if (have > 0) {
        n = std::min(buf.size(), have);
        std::memcpy(buf.data(), in_.get() + in_start_, n);
        in_start_ += n;
      } else {
        auto r = co_await conn_->Read(buf);
        if (!r) co_return Fail(r.error());
        n = *r;
        if (read_stream_) read_stream_->Apply(buf.first(n));
      }
      auto f = reader_->Feed(buf.first(n));
      if (!f) co_return Fail(f.error());
      co_return n;
    }
    // Whole chunks already read are opened without waiting; a caller that
    // has some payload gets it before the next wait.
    if (in_end_ - in_start_ < need) {
      if (done > 0) co_return done;
      auto r = co_await Fill(need, reader_->AtLength());
      if (!r) co_return Fail(r.error());
    }
    // A payload that fits in what is left of the caller's buffer is
    // opened straight into it.
    const bool at_length = reader_->AtLength();
    auto f = reader_->Feed(Take(need), at_length || s_.packet ? net::Bytes() : buf.subspan(done));
    if (!f) {
      read_failed_ = f.error();
      co_return Fail(f.error());
    }
    if (!*f) {
      // The end chunk: every later read is EOF without reading below.
      read_eof_ = true;
      if (done > 0) co_return done;
      co_return Fail(errs::EOF_());
    }
    const net::ConstBytes got = **f;
    if (!at_length && !got.empty() && got.data() == buf.data() + done) {
      done += got.size();
      if (done == buf.size()) co_return done;
      continue;
    }
    pending_ = got;
  }
}

Task<Result<size_t>> BodyConn::Write(net::ConstBytes buf) {
  // A datagram rides in one chunk: one larger than a chunk carries is
  // refused whole, never cut.
  if (s_.packet && buf.size() > writer_.MaxPacket())
    co_return Fail(Errorf("vmess: a datagram of {} bytes does not fit in one chunk ({} at most)", buf.size(),
                          writer_.MaxPacket()));
  net::ConstBytes prefix;
  if (!prefix_sent_) {
    prefix = s_.prefix;
    prefix_sent_ = true;
  }
  const size_t total = buf.size();
  // An empty datagram would read as the end chunk: it is not sent (a
  // pending prefix goes alone).
  do {
    const size_t n = s_.packet ? buf.size() : std::min(buf.size(), kWriteBatch);
    const size_t cap = prefix.size() + writer_.MaxWriteSize(n, s_.packet);
    if (wcap_ < cap) {
      wbuf_.reset(new uint8_t[cap]);
      wcap_ = cap;
    }
    uint8_t* out = wbuf_.get();
    if (!prefix.empty()) std::memcpy(out, prefix.data(), prefix.size());
    size_t at = prefix.size();
    if (n > 0) {
      const size_t k = writer_.WriteTo(buf.first(n), net::Bytes(out + at, wcap_ - at), s_.packet);
      if (s_.write_stream) s_.write_stream->Apply(net::Bytes(out + at, k));
      at += k;
    }
    buf = s_.packet ? net::ConstBytes() : buf.subspan(n);
    prefix = {};
    if (at == 0) break;
    auto w = co_await conn_->Write(net::ConstBytes(out, at));
    if (!w) co_return Fail(w.error());
  } while (!buf.empty());
  if (!s_.prefix.empty()) s_.prefix = {};
  co_return total;
}

Task<Result<void>> BodyConn::CloseWrite() {
  if (!ended_) {
    ended_ = true;
    std::vector<uint8_t> out;
    if (!prefix_sent_) {
      out = std::move(s_.prefix);
      s_.prefix = {};
      prefix_sent_ = true;
    }
    const size_t start = out.size();
    writer_.WriteEnd(out);
    if (s_.write_stream) s_.write_stream->Apply(net::Bytes(out.data() + start, out.size() - start));
    if (!out.empty()) {
      net::ConstBytes bytes(out);
      auto w = co_await conn_->Write(bytes);
      if (!w) co_return Fail(w.error());
    }
  }
  auto r = co_await conn_->CloseWrite();
  co_return r;
}

}  // namespace zarvo::vmessproto
