#include "lib/shadowsocks/stream.h"

#include <algorithm>
#include <cstring>

#include "lib/shadowsocks/protocol.h"
#include "lib/socksaddr/socksaddr.h"

namespace zarvo::shadowsocks {

namespace {
Error OpenFailed(const Error& cause) { return Errorf("shadowsocks: {}", cause); }
}  // namespace

std::shared_ptr<StreamConn> StreamConn::Client(net::ConnPtr c, const Suite& s, std::vector<std::vector<uint8_t>> keys,
                                               Clock now, const netip::Destination& dst) {
  auto sc = std::make_shared<StreamConn>(std::move(c), s, std::move(now), true);
  sc->keys_ = std::move(keys);
  // A destination without a SOCKS form (a name over 255 bytes) fails the
  // first write rather than going out as some other name.
  if (auto a = socksaddr::Append(sc->request_, dst); !a) sc->bad_destination_ = a.error();
  return sc;
}

std::shared_ptr<StreamConn> StreamConn::Server(net::ConnPtr c, const Suite& s, std::vector<uint8_t> key, Clock now,
                                               Sealer reader, std::vector<uint8_t> payload,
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
  auto w = MakeSealer(*suite_, suite_->kind == Kind::k2022 ? SessionSubkey(user, salt) : AeadSubkey(user, salt));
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
  auto w = MakeSealer(*suite_, suite_->kind == Kind::k2022 ? SessionSubkey(key, salt) : AeadSubkey(key, salt));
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

Task<Result<void>> StreamConn::StartClientRead() {
  std::vector<uint8_t> salt(suite_->key_size);
  if (auto r = co_await net::ReadFull(conn_, salt); !r) co_return Fail(r.error());
  const auto& key = keys_.back();
  auto r = MakeSealer(*suite_, suite_->kind == Kind::k2022 ? SessionSubkey(key, salt) : AeadSubkey(key, salt));
  if (!r) co_return Fail(r.error());
  r_ = std::move(*r);
  if (suite_->kind != Kind::k2022) co_return Result<void>{};
  std::vector<uint8_t> fixed(1 + 8 + suite_->key_size + 2 + kTagSize);
  if (auto rr = co_await net::ReadFull(conn_, fixed); !rr) co_return Fail(rr.error());
  if (auto o = r_.Open(fixed.data(), fixed); !o) co_return Fail(OpenFailed(o.error()));
  auto n = ParseResponseFixed(std::span(fixed).first(fixed.size() - kTagSize), request_salt_, now_);
  if (!n) co_return Fail(n.error());
  pending_len_ = *n;
  co_return Result<void>{};
}

Task<Result<void>> StreamConn::ReadChunk() {
  size_t n;
  if (pending_len_) {
    n = *pending_len_;
    pending_len_.reset();
  } else {
    uint8_t len[2 + kTagSize];
    if (auto r = co_await net::ReadFull(conn_, len); !r) co_return Fail(r.error());
    if (auto o = r_.Open(len, len); !o) co_return Fail(OpenFailed(o.error()));
    n = GetU16(len);
    if (n > MaxChunk(suite_->kind)) co_return Fail(Errorf("shadowsocks: chunk of {} bytes", n));
  }
  rbuf_.resize(n + kTagSize);
  roff_ = 0;
  if (auto r = co_await net::ReadFull(conn_, rbuf_); !r)
    co_return Fail(errs::EOF_().SameAs(r.error()) ? errs::UnexpectedEOF() : r.error());
  if (auto o = r_.Open(rbuf_.data(), rbuf_); !o) co_return Fail(OpenFailed(o.error()));
  rbuf_.resize(n);
  co_return Result<void>{};
}

Task<Result<size_t>> StreamConn::Read(net::Bytes buf) {
  if (buf.empty()) co_return 0;
  if (suite_->kind == Kind::kNone && roff_ >= rbuf_.size()) co_return co_await conn_->Read(buf);
  while (roff_ >= rbuf_.size()) {
    if (!r_) {
      if (auto s = co_await StartClientRead(); !s) co_return Fail(s.error());
    }
    if (auto c = co_await ReadChunk(); !c) co_return Fail(c.error());
  }
  size_t n = std::min(buf.size(), rbuf_.size() - roff_);
  std::memcpy(buf.data(), rbuf_.data() + roff_, n);
  roff_ += n;
  co_return n;
}

}  // namespace zarvo::shadowsocks
