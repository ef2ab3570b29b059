#include "engine/transport/vmess/protocol/conn.h"

#include <algorithm>
#include <cstring>

#include "engine/transport/vmess/protocol/client.h"

namespace zarvo::vmessproto {

BodyConn::BodyConn(net::ConnPtr c, ConnSetup s)
    : conn_(std::move(c)),
      s_(std::move(s)),
      writer_(s_.write),
      response_read_(s_.response == ResponseForm::kNone) {
  if (response_read_) reader_.emplace(s_.read);
}

Task<Result<void>> BodyConn::Fill(size_t n, bool at_boundary) {
  in_.resize(n);
  while (got_ < n) {
    // A server's first flight is taken first.
    if (input_off_ < s_.input.size()) {
      const size_t k = std::min(n - got_, s_.input.size() - input_off_);
      std::memcpy(in_.data() + got_, s_.input.data() + input_off_, k);
      input_off_ += k;
      got_ += k;
      if (input_off_ == s_.input.size()) {
        s_.input.clear();
        s_.input.shrink_to_fit();
        input_off_ = 0;
      }
      continue;
    }
    auto r = co_await conn_->Read(net::Bytes(in_.data() + got_, n - got_));
    if (!r) {
      if (Is(r.error(), errs::EOF_()) && !(at_boundary && got_ == 0)) co_return Fail(errs::UnexpectedEOF());
      co_return Fail(r.error());
    }
    if (read_stream_) read_stream_->Apply(net::Bytes(in_.data() + got_, *r));
    got_ += *r;
  }
  got_ = 0;
  co_return Result<void>{};
}

Task<Result<void>> BodyConn::ReadResponse() {
  if (s_.response == ResponseForm::kAEAD) {
    auto r = co_await Fill(kAEADResponseLengthSize, false);
    if (!r) co_return Fail(r.error());
    auto len = OpenAEADResponseLength(s_.read.key, s_.read.iv, in_);
    if (!len) co_return Fail(len.error());
    r = co_await Fill(*len, false);
    if (!r) co_return Fail(r.error());
    auto h = OpenAEADResponse(s_.read.key, s_.read.iv, in_);
    if (!h) co_return Fail(h.error());
    if (h->response_auth != s_.response_auth) co_return Fail(ErrResponseMismatch());
  } else {
    if (!read_stream_) read_stream_ = std::make_unique<AesCfb>(s_.read.key, s_.read.iv, false);
    auto r = co_await Fill(4, false);
    if (!r) co_return Fail(r.error());
    if (in_[0] != s_.response_auth) co_return Fail(ErrResponseMismatch());
    const size_t command_len = in_[3];
    if (command_len > 0) {
      r = co_await Fill(command_len, false);
      if (!r) co_return Fail(r.error());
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
  for (;;) {
    if (!pending_.empty()) {
      const size_t n = std::min(buf.size(), pending_.size());
      std::memcpy(buf.data(), pending_.data(), n);
      // A datagram that does not fit is cut, the rest dropped.
      pending_ = s_.packet ? net::ConstBytes() : pending_.subspan(n);
      co_return n;
    }
    if (buf.empty()) co_return 0;
    const size_t need = reader_->Need();
    if (need == 0) {
      // A bare stream: straight into the caller's buffer.
      size_t n;
      if (input_off_ < s_.input.size()) {
        n = std::min(buf.size(), s_.input.size() - input_off_);
        std::memcpy(buf.data(), s_.input.data() + input_off_, n);
        input_off_ += n;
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
    auto r = co_await Fill(need, reader_->AtLength());
    if (!r) co_return Fail(r.error());
    auto f = reader_->Feed(in_);
    if (!f) {
      read_failed_ = f.error();
      co_return Fail(f.error());
    }
    if (!*f) co_return Fail(errs::EOF_());
    pending_ = **f;
  }
}

Task<Result<size_t>> BodyConn::Flush(std::vector<uint8_t> out) {
  auto w = co_await conn_->Write(out);
  if (!w) co_return Fail(w.error());
  co_return out.size();
}

Task<Result<size_t>> BodyConn::Write(net::ConstBytes buf) {
  std::vector<uint8_t> out;
  if (!prefix_sent_) {
    out = std::move(s_.prefix);
    s_.prefix.clear();
    prefix_sent_ = true;
  }
  // An empty datagram would read as the end chunk: it is not sent.
  if (!buf.empty()) {
    const size_t start = out.size();
    writer_.Write(buf, out, s_.packet);
    if (s_.write_stream) s_.write_stream->Apply(net::Bytes(out.data() + start, out.size() - start));
  }
  if (out.empty()) co_return 0;
  auto w = co_await Flush(std::move(out));
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

Task<Result<void>> BodyConn::CloseWrite() {
  if (!ended_) {
    ended_ = true;
    std::vector<uint8_t> out;
    if (!prefix_sent_) {
      out = std::move(s_.prefix);
      s_.prefix.clear();
      prefix_sent_ = true;
    }
    const size_t start = out.size();
    writer_.WriteEnd(out);
    if (s_.write_stream) s_.write_stream->Apply(net::Bytes(out.data() + start, out.size() - start));
    if (!out.empty()) {
      auto w = co_await Flush(std::move(out));
      if (!w) co_return Fail(w.error());
    }
  }
  auto r = co_await conn_->CloseWrite();
  co_return r;
}

}  // namespace zarvo::vmessproto
