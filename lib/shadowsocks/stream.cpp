#include "lib/shadowsocks/stream.h"

#include <algorithm>
#include <cstring>

#include "lib/shadowsocks/protocol.h"
#include "lib/socksaddr/socksaddr.h"

namespace zarvo::shadowsocks {

namespace {
Error OpenFailed(const Error& cause) { return Errorf("shadowsocks: {}", cause); }
}  // namespace

StreamConn::StreamConn(net::ConnPtr c, const Suite& s, Clock now, bool client)
    : conn_(std::move(c)), suite_(&s), now_(std::move(now)), client_(client) {
  // A client learns the server's salt first; a server is made with the
  // client's salt and request read already.
  if (client_)
    Expect(In::kSalt, suite_->key_size);
  else
    Expect(In::kLength, 2 + kTagSize);
}

std::shared_ptr<StreamConn> StreamConn::Client(net::ConnPtr c, const Suite& s,
                                               std::vector<std::vector<uint8_t>> keys, Clock now,
                                               const netip::Destination& dst) {
  auto sc = std::make_shared<StreamConn>(std::move(c), s, std::move(now), true);
  sc->keys_ = std::move(keys);
  // A destination without a SOCKS form (a name over 255 bytes) fails the
  // first write rather than going out as some other name.
  if (auto a = socksaddr::Append(sc->request_, dst); !a) sc->bad_destination_ = a.error();
  return sc;
}

std::shared_ptr<StreamConn> StreamConn::Server(net::ConnPtr c, const Suite& s, std::vector<uint8_t> key,
                                               Clock now, Sealer reader, std::vector<uint8_t> payload,
                                               std::vector<uint8_t> request_salt) {
  auto sc = std::make_shared<StreamConn>(std::move(c), s, std::move(now), false);
  sc->keys_.push_back(std::move(key));
  sc->r_ = std::move(reader);
  sc->rbuf_ = std::move(payload);
  sc->request_salt_ = std::move(request_salt);
  return sc;
}

void StreamConn::AppendChunks(std::vector<uint8_t>& out, net::ConstBytes data) {
  size_t max = MaxChunk(suite_->kind);
  while (!data.empty()) {
    size_t n = std::min(max, data.size());
    uint8_t len[2] = {uint8_t(n >> 8), uint8_t(n)};
    size_t at = out.size();
    out.resize(at + 2 + kTagSize + n + kTagSize);
    w_.Seal(out.data() + at, len);
    w_.Seal(out.data() + at + 2 + kTagSize, data.first(n));
    data = data.subspan(n);
  }
}

Result<void> StreamConn::StartClientWrite(std::vector<uint8_t>& out, net::ConstBytes data) {
  const auto& user = keys_.back();
  std::vector<uint8_t> salt(suite_->key_size);
  RandomBytes(salt);
  auto w =
      MakeSealer(*suite_, suite_->kind == Kind::k2022 ? SessionSubkey(user, salt) : AeadSubkey(user, salt));
  if (!w) return Fail(w.error());
  w_ = std::move(*w);
  out = salt;
  if (suite_->kind == Kind::kAead) {
    std::vector<uint8_t> first = request_;
    first.insert(first.end(), data.begin(), data.end());
    AppendChunks(out, first);
    return {};
  }
  // Identity headers: each key names the next one, sealed under a key
  // derived from it and the salt.
  for (size_t i = 0; i + 1 < keys_.size(); ++i) {
    auto sub = IdentitySubkey(keys_[i], salt);
    auto id = UserHash(keys_[i + 1]);
    uint8_t enc[16];
    AesBlock(sub, id.data(), enc, true);
    out.insert(out.end(), enc, enc + 16);
  }
  // The variable header takes as much of the payload as fits; a request
  // without payload is padded so its size tells nothing.
  std::vector<uint8_t> var = request_;
  size_t room = 0xFFFF - var.size() - 2;
  size_t take = std::min(room, data.size());
  uint16_t pad = 0;
  if (take == 0) {
    uint8_t r[2];
    RandomBytes(r);
    pad = uint16_t(1 + (size_t(r[0] << 8 | r[1]) % kMaxPadding));
  }
  PutU16(var, pad);
  var.resize(var.size() + pad);
  if (pad) RandomBytes(std::span(var).last(pad));
  var.insert(var.end(), data.begin(), data.begin() + take);
  std::vector<uint8_t> fixed{kTypeRequest};
  PutU64(fixed, UnixSeconds(now_));
  PutU16(fixed, uint16_t(var.size()));
  size_t at = out.size();
  out.resize(at + fixed.size() + kTagSize + var.size() + kTagSize);
  w_.Seal(out.data() + at, fixed);
  w_.Seal(out.data() + at + fixed.size() + kTagSize, var);
  AppendChunks(out, data.subspan(take));
  request_salt_ = std::move(salt);
  return {};
}

Result<void> StreamConn::StartServerWrite(std::vector<uint8_t>& out, net::ConstBytes data) {
  std::vector<uint8_t> salt(suite_->key_size);
  RandomBytes(salt);
  const auto& key = keys_.back();
  auto w =
      MakeSealer(*suite_, suite_->kind == Kind::k2022 ? SessionSubkey(key, salt) : AeadSubkey(key, salt));
  if (!w) return Fail(w.error());
  w_ = std::move(*w);
  out = salt;
  if (suite_->kind == Kind::kAead) {
    AppendChunks(out, data);
    return {};
  }
  size_t take = std::min<size_t>(0xFFFF, data.size());
  std::vector<uint8_t> fixed{kTypeResponse};
  PutU64(fixed, UnixSeconds(now_));
  fixed.insert(fixed.end(), request_salt_.begin(), request_salt_.end());
  PutU16(fixed, uint16_t(take));
  size_t at = out.size();
  out.resize(at + fixed.size() + kTagSize + take + kTagSize);
  w_.Seal(out.data() + at, fixed);
  w_.Seal(out.data() + at + fixed.size() + kTagSize, data.first(take));
  AppendChunks(out, data.subspan(take));
  return {};
}

Task<Result<size_t>> StreamConn::Write(net::ConstBytes buf) {
  std::vector<uint8_t> out;
  if (client_ && !wrote_ && bad_destination_) co_return Fail(*bad_destination_);
  if (suite_->kind == Kind::kNone) {
    if (wrote_ || !client_) {
      if (buf.empty()) co_return 0;
      co_return co_await conn_->Write(buf);
    }
    out = request_;
    out.insert(out.end(), buf.begin(), buf.end());
  } else if (!wrote_) {
    // A server has nothing to say before its first payload.
    if (!client_ && buf.empty()) co_return 0;
    auto r = client_ ? StartClientWrite(out, buf) : StartServerWrite(out, buf);
    if (!r) co_return Fail(r.error());
  } else {
    if (buf.empty()) co_return 0;
    AppendChunks(out, buf);
  }
  wrote_ = true;
  auto w = co_await conn_->Write(out);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

void StreamConn::Expect(In what, size_t n) {
  in_what_ = what;
  in_need_ = n;
  in_got_ = 0;
}

namespace {
// Past this, the buffer of a chunk handed out in parts is given back once
// used up, so an idle stream keeps no chunk-sized buffer.
constexpr size_t kKeptBuffer = 1024;

// The error of a read that ended inside what it was reading.
Error Cut(const Error& e) { return Is(e, errs::EOF_()) ? errs::UnexpectedEOF() : e; }
}  // namespace

Task<Result<void>> StreamConn::FillInput() {
  if (in_.size() < in_need_) in_.resize(in_need_);
  while (in_got_ < in_need_) {
    auto r = co_await conn_->Read(std::span(in_).subspan(in_got_, in_need_ - in_got_));
    if (!r) {
      // The stream may end between chunks, not inside one.
      if (in_got_ > 0 || in_what_ == In::kPayload) co_return Fail(Cut(r.error()));
      co_return Fail(r.error());
    }
    in_got_ += *r;
  }
  co_return Result<void>{};
}

Task<Result<void>> StreamConn::ReadChunk(bool header_only) {
  for (;;) {
    if (header_only && in_what_ == In::kPayload) co_return Result<void>{};
    if (auto f = co_await FillInput(); !f) co_return Fail(f.error());
    const net::Bytes in = Input();
    std::optional<Error> bad;
    switch (in_what_) {
      case In::kSalt: {
        const auto& key = keys_.back();
        auto r =
            MakeSealer(*suite_, suite_->kind == Kind::k2022 ? SessionSubkey(key, in) : AeadSubkey(key, in));
        if (!r) {
          bad = r.error();
          break;
        }
        r_ = std::move(*r);
        if (suite_->kind == Kind::k2022)
          Expect(In::kResponse, 1 + 8 + suite_->key_size + 2 + kTagSize);
        else
          Expect(In::kLength, 2 + kTagSize);
        continue;
      }
      case In::kResponse: {
        if (auto o = r_.Open(in.data(), in); !o) {
          bad = OpenFailed(o.error());
          break;
        }
        // The header carries the length of the first chunk.
        auto n = ParseResponseFixed(in.first(in.size() - kTagSize), request_salt_, now_);
        if (!n) {
          bad = n.error();
          break;
        }
        Expect(In::kPayload, *n + kTagSize);
        continue;
      }
      case In::kLength: {
        if (auto o = r_.Open(in.data(), in); !o) {
          bad = OpenFailed(o.error());
          break;
        }
        size_t n = GetU16(in.data());
        if (n > MaxChunk(suite_->kind)) {
          bad = Errorf("shadowsocks: chunk of {} bytes", n);
          break;
        }
        Expect(In::kPayload, n + kTagSize);
        continue;
      }
      case In::kPayload: {
        if (auto o = r_.Open(in.data(), in); !o) {
          bad = OpenFailed(o.error());
          break;
        }
        // The payload's buffer goes out with it; the next header gets a
        // small one.
        rbuf_ = std::move(in_);
        in_ = {};
        rbuf_.resize(in_need_ - kTagSize);
        roff_ = 0;
        Expect(In::kLength, 2 + kTagSize);
        co_return Result<void>{};
      }
    }
    read_failed_ = *bad;
    co_return Fail(*bad);
  }
}

Task<Result<size_t>> StreamConn::ReadPayloadInto(net::Bytes buf) {
  const size_t need = in_need_;
  size_t got = 0;
  while (got < need) {
    auto r = co_await conn_->Read(buf.subspan(got, need - got));
    if (!r) {
      // What came stays for the next read, which goes on from there.
      if (got > 0) {
        in_.resize(need);
        std::memcpy(in_.data(), buf.data(), got);
        in_got_ = got;
      }
      co_return Fail(Cut(r.error()));
    }
    got += *r;
  }
  if (auto o = r_.Open(buf.data(), buf.first(need)); !o) {
    read_failed_ = OpenFailed(o.error());
    co_return Fail(*read_failed_);
  }
  Expect(In::kLength, 2 + kTagSize);
  co_return need - kTagSize;
}

Task<Result<void>> StreamConn::WaitReadReady() {
  if (suite_->kind == Kind::kNone || roff_ < rbuf_.size() || read_failed_) co_return Result<void>{};
  co_return co_await ReadChunk(true);
}

Task<Result<size_t>> StreamConn::Read(net::Bytes buf) {
  if (buf.empty()) co_return 0;
  if (suite_->kind == Kind::kNone && roff_ >= rbuf_.size()) co_return co_await conn_->Read(buf);
  while (roff_ >= rbuf_.size()) {
    if (read_failed_) co_return Fail(*read_failed_);
    if (auto h = co_await ReadChunk(true); !h) co_return Fail(h.error());
    // A buffer that holds the chunk whole takes it in place.
    if (in_got_ == 0 && buf.size() >= in_need_) {
      auto n = co_await ReadPayloadInto(buf);
      if (!n) co_return Fail(n.error());
      if (*n > 0) co_return *n;
      continue;
    }
    if (auto c = co_await ReadChunk(false); !c) co_return Fail(c.error());
  }
  size_t n = std::min(buf.size(), rbuf_.size() - roff_);
  std::memcpy(buf.data(), rbuf_.data() + roff_, n);
  roff_ += n;
  if (roff_ == rbuf_.size() && rbuf_.capacity() > kKeptBuffer) {
    rbuf_ = {};
    roff_ = 0;
  }
  co_return n;
}

}  // namespace zarvo::shadowsocks
