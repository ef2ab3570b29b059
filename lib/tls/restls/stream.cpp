#include "lib/tls/restls/stream.h"

#include <algorithm>
#include <cstring>

#include "engine/common/async/runtime.h"
#include "engine/common/net/relay.h"
#include "lib/tls/tlsengine/conn.h"

namespace zarvo::tlsengine::restls {

namespace {

// A client gives up after this many records it could not verify: the real
// site's own records after the handshake (tickets, its close) are a few.
constexpr unsigned kMaxSkipped = 32;

}  // namespace

Stream::Stream(StreamSettings s) : s_(std::move(s)) {
  if (!s_.rand) s_.rand = SystemRandom();
  sent_ = s_.sent;
  wmu_ = s_.write_lock ? s_.write_lock : std::make_shared<async::Mutex>();
  in_ = std::move(s_.input);
  s_.input.clear();
}

Stream::~Stream() = default;

Task<Result<std::vector<uint8_t>>> Stream::ReadRecord() {
  for (;;) {
    size_t avail = in_.size() - in_pos_;
    if (avail >= 5) {
      size_t len = size_t{in_[in_pos_ + 3]} << 8 | in_[in_pos_ + 4];
      if (avail >= 5 + len) {
        std::vector<uint8_t> rec(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_),
                                 in_.begin() + static_cast<std::ptrdiff_t>(in_pos_ + 5 + len));
        in_pos_ += 5 + len;
        co_return rec;
      }
    }
    if (in_pos_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
      in_pos_ = 0;
    }
    size_t at = in_.size();
    in_.resize(at + 16384 + 512);
    auto n = co_await s_.raw->Read(net::Bytes(in_.data() + at, in_.size() - at));
    if (!n) {
      in_.resize(at);
      if (Is(n.error(), errs::EOF_()) && !in_.empty()) co_return Fail(errs::UnexpectedEOF());
      co_return Fail(n.error());
    }
    in_.resize(at + *n);
  }
}

Task<Result<void>> Stream::Handle(std::vector<uint8_t> rec) {
  if (rec[0] == 0x15) {
    // The peer's TLS alert (its close_notify in TLS 1.2, or the site's,
    // sent on at the close): the end of the stream.
    eof_ = true;
    co_return Result<void>{};
  }
  if (rec[0] != 0x17) co_return Fail(Errorf("restls: unexpected record type {}", rec[0]));
  const std::vector<uint8_t> none;
  const bool first = recvd_ == 0;
  const std::vector<uint8_t>& fin = s_.server && first ? s_.finished : none;
  bool tagChecked = false;
  if (!s_.server) {
    // Records that do not verify are the real site's, relayed by the
    // server and counted by it: count them and go on.
    if (!TagMatches(s_.recv, recvd_, fin, rec)) {
      ++recvd_;
      if (++skipped_ > kMaxSkipped) co_return Fail(ErrBadTag());
      co_return Result<void>{};
    }
    tagChecked = true;
  }
  auto o = OpenRecord(s_.recv, recvd_, fin, rec, tagChecked);
  if (!o) {
    // TLS 1.3: once records flowed, what does not verify is the client's
    // real close_notify.
    if (s_.server && s_.tls13 && (sent_ > 0 || recvd_ > 0) && Is(o.error(), ErrBadTag())) {
      eof_ = true;
      co_return Result<void>{};
    }
    co_return Fail(o.error());
  }
  ++recvd_;
  awaiting_ = false;
  if (o->response) owed_ += *o->response;
  if (!o->data.empty()) {
    if (plain_pos_ == plain_.size()) {
      plain_.clear();
      plain_pos_ = 0;
    }
    plain_.insert(plain_.end(), o->data.begin(), o->data.end());
  }
  CheckSiteHalfClose();
  if (owed_ > 0 && !writing_) {
    auto r = co_await SendOwed();
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

Task<Result<void>> Stream::Pump() {
  auto self = shared_from_this();
  pumping_ = true;
  auto rec = co_await ReadRecord();
  Result<void> r;
  if (!rec)
    r = Fail(rec.error());
  else
    r = co_await Handle(std::move(*rec));
  // A passed read deadline or a cancelled read ends only this read (the
  // servers cut a waiting read short that way); a partial record stays
  // buffered.
  const bool passing = !r && (Is(r.error(), errs::DeadlineExceeded()) || Is(r.error(), errs::Canceled()));
  if (!r && !err_ && !passing) {
    err_ = r.error();
    // A client that fails verification, or sends an unknown command, gets
    // no answer: the connection is dropped.
    if (s_.server) Close();
  }
  if (!r && Is(r.error(), errs::EOF_())) {
    err_.reset();
    eof_ = true;
  }
  pumping_ = false;
  changed_.Notify();
  co_return r;
}

Task<Result<size_t>> Stream::Read(net::Bytes buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (plain_pos_ < plain_.size()) {
      size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
      std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
      plain_pos_ += n;
      co_return n;
    }
    if (err_) co_return Fail(*err_);
    if (eof_) co_return Fail(errs::EOF_());
    if (!s_.server && !first_sent_ && !writing_) {
      // The server opens its inner side on our first record: a reader
      // that would wait for a server-first protocol sends it now.
      auto w = co_await SendOwed();
      if (!w) co_return Fail(w.error());
    }
    if (pumping_) {
      uint64_t gen = changed_.Generation();
      if (!pumping_) continue;
      auto wait = changed_.Wait(gen);
      bool woke = co_await std::move(wait);
      if (!woke) co_return Fail(errs::Canceled());
      continue;
    }
    auto p = co_await Pump();
    if (!p && plain_pos_ == plain_.size()) {
      if (eof_) co_return Fail(errs::EOF_());
      co_return Fail(p.error());
    }
  }
}

Task<Result<size_t>> Stream::SendOne(net::ConstBytes data) {
  const ScriptLine* line = s_.script ? s_.script->Line(sent_) : nullptr;
  size_t take = 0, pad = 0;
  std::optional<uint8_t> response;
  if (line) {
    size_t t = s_.script->Draw(*line, s_.rand);
    take = std::min(t, data.size());
    pad = t - take;
    response = line->response;
  } else {
    take = std::min(data.size(), kMaxBody);
    size_t least = static_cast<size_t>(std::max(s_.min_record_len, 0)) + Uniform(s_.rand, 100);
    least = std::min(least, kMaxBody);
    if (take < least) pad = least - take;
  }
  std::vector<uint8_t> padding(pad);
  if (pad > 0) s_.rand(padding);
  const std::vector<uint8_t> none;
  const std::vector<uint8_t>& fin = !s_.server && !first_sent_ ? s_.finished : none;
  std::vector<uint8_t> rec;
  SealRecord(s_.send, sent_, fin, data.first(take), padding, response, rec);
  ++sent_;
  first_sent_ = true;
  if (owed_ > 0) --owed_;
  if (response && *response > 0) awaiting_ = true;
  CheckSiteHalfClose();
  auto w = co_await WriteRaw(std::move(rec));
  if (!w) co_return Fail(w.error());
  co_return take;
}

Task<Result<void>> Stream::SendOwed() {
  auto self = shared_from_this();
  auto hold = co_await wmu_->Hold();
  if (!hold) co_return Fail(errs::Canceled());
  if (write_closed_) co_return Result<void>{};
  // The client's first record goes out even with nothing to carry.
  if (!s_.server && !first_sent_ && owed_ == 0) {
    auto r = co_await SendOne({});
    if (!r) co_return Fail(r.error());
  }
  while (owed_ > 0) {
    auto r = co_await SendOne({});
    if (!r) co_return Fail(r.error());
  }
  co_return Result<void>{};
}

Task<Result<void>> Stream::WriteRaw(std::vector<uint8_t> bytes) {
  auto w = co_await s_.raw->Write(bytes);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<size_t>> Stream::Write(net::ConstBytes buf) {
  auto self = shared_from_this();
  if (write_closed_) co_return Fail(errs::Closed());
  writing_ = true;
  size_t off = 0;
  Result<size_t> out = buf.size();
  bool once = false;
  while (off < buf.size() || !once) {
    // After a record that asked for an answer, wait for the peer's.
    while (awaiting_ && owed_ == 0 && !err_ && !eof_) {
      if (pumping_) {
        uint64_t gen = changed_.Generation();
        if (!pumping_) continue;
        auto wait = changed_.Wait(gen);
        bool woke = co_await std::move(wait);
        if (!woke) {
          writing_ = false;
          co_return Fail(errs::Canceled());
        }
        continue;
      }
      auto p = co_await Pump();
      if (!p && !err_ && !eof_) {
        // A read deadline passed while we waited for the peer's answer.
        writing_ = false;
        co_return Fail(p.error());
      }
    }
    if (err_) {
      out = Fail(*err_);
      break;
    }
    auto hold = co_await wmu_->Hold();
    if (!hold) {
      out = Fail(errs::Canceled());
      break;
    }
    auto n = co_await SendOne(buf.subspan(off));
    hold.Release();
    if (!n) {
      out = Fail(n.error());
      break;
    }
    off += *n;
    once = true;
  }
  writing_ = false;
  if (out && owed_ > 0) {
    auto r = co_await SendOwed();
    if (!r) co_return Fail(r.error());
  }
  co_return out;
}

Task<Result<void>> Stream::Relay(std::vector<uint8_t> record) {
  auto self = shared_from_this();
  auto hold = co_await wmu_->Hold();
  if (!hold) co_return Fail(errs::Canceled());
  if (s_.send.gcm && record.size() >= 13) PutBe64(sent_ + 1, record.data() + 5);
  ++sent_;
  CheckSiteHalfClose();
  co_return co_await WriteRaw(std::move(record));
}

void Stream::CheckSiteHalfClose() {
  if (!s_.server || !s_.site || site_half_closed_ || sent_ + recvd_ <= 5) return;
  site_half_closed_ = true;
  // The real site answers with its own close, which is held for ours.
  async::Spawn(s_.raw->GetExecutor(), net::CloseWrite(s_.site));
}

Task<Result<void>> Stream::CloseWrite() {
  auto self = shared_from_this();
  auto hold = co_await wmu_->Hold();
  if (!hold) co_return Fail(errs::Canceled());
  if (write_closed_) co_return Result<void>{};
  write_closed_ = true;
  if (s_.server) {
    // The real site's short records (its close_notify) go first.
    std::vector<uint8_t> out;
    for (auto& r : held_) {
      if (s_.send.gcm && r.size() >= 13) PutBe64(sent_ + 1, r.data() + 5);
      ++sent_;
      out.insert(out.end(), r.begin(), r.end());
    }
    held_.clear();
    if (!out.empty()) {
      auto w = co_await WriteRaw(std::move(out));
      if (!w) co_return w;
    }
    co_return co_await s_.raw->CloseWrite();
  }
  // The client ends with its real TLS close_notify.
  if (s_.tls) co_return co_await s_.tls->CloseWrite();
  co_return co_await s_.raw->CloseWrite();
}

void Stream::Close() {
  s_.raw->Close();
  if (s_.site) s_.site->Close();
}

}  // namespace zarvo::tlsengine::restls
