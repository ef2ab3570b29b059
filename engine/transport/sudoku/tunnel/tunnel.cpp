#include "engine/transport/sudoku/tunnel/tunnel.h"

#include <cstring>

#include "engine/common/net/deadline/deadline.h"
#include "engine/common/text/encoding.h"

namespace zarvo::sudokutunnel {

Task<Result<size_t>> PreBufferedConn::Read(net::Bytes p) {
  if (p.empty()) co_return size_t{0};
  if (pos_ < buf_.size()) {
    const size_t n = std::min(p.size(), buf_.size() - pos_);
    std::memcpy(p.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_ = {};
      pos_ = 0;
    }
    co_return n;
  }
  co_return co_await conn_->Read(p);
}

Task<Result<void>> PreBufferedConn::CloseWrite() { return TryCloseWrite(conn_); }

Task<Result<void>> TryCloseWrite(net::ConnPtr c) {
  if (!c) co_return Result<void>{};
  auto r = co_await c->CloseWrite();
  if (!r && Is(r.error(), net::ErrCloseWriteUnsupported())) {
    c->Close();
    co_return Result<void>{};
  }
  co_return r;
}

Result<std::vector<uint8_t>> ParseEarlyDataQuery(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::vector<uint8_t>{};
  auto d = text::RawURLEncoding.DecodeString(value);
  if (!d) return Fail(d.error());
  return std::vector<uint8_t>(d->begin(), d->end());
}

std::string EncodeEarlyData(std::span<const uint8_t> b) { return text::RawURLEncoding.EncodeToString(b); }

Task<Result<net::ConnPtr>> ApplyEarlyHandshakeOrUpgrade(net::ConnPtr c, ClientEarlyHandshakePtr early,
                                                        UpgradeFunc upgrade) {
  std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)> step;
  if (early && early->WrapConn && (!early->Ready || early->Ready())) {
    step = early->WrapConn;
  } else if (upgrade) {
    step = upgrade;
  }
  if (!step) co_return c;
  auto r = co_await step(c);
  if (!r) co_return Fail(r.error());
  co_return *r ? *r : c;
}

}  // namespace zarvo::sudokutunnel
