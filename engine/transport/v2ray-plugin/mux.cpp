#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/common/net/wrappers.h"
#include "engine/common/netip/netip.h"
#include "engine/transport/v2ray-plugin/v2rayplugin.h"

namespace zarvo::v2rayplugin {

using net::Bytes;
using net::ConstBytes;

namespace {

constexpr uint8_t kStatusNew = 0x01;
constexpr uint8_t kStatusKeep = 0x02;
constexpr uint8_t kStatusEnd = 0x03;
constexpr uint8_t kStatusKeepAlive = 0x04;
constexpr uint8_t kOptionNone = 0x00;
constexpr uint8_t kOptionData = 0x01;
// The end frame's write may take this long before the stream is closed
// under it.
constexpr auto kCloseBudget = std::chrono::seconds(1);

void Put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> OpeningFrame(uint16_t id, uint16_t port, const std::string& host, Network network) {
  std::vector<uint8_t> addr;
  if (auto ip = netip::ParseAddr(host); ip && ip->Is4()) {
    addr.push_back(0x01);
    auto b = ip->As4();
    addr.insert(addr.end(), b.begin(), b.end());
  } else if (ip && ip->Is6()) {
    addr.push_back(0x03);
    auto b = ip->As16();
    addr.insert(addr.end(), b.begin(), b.end());
  } else {
    addr.push_back(0x02);
    addr.push_back(static_cast<uint8_t>(std::min<size_t>(host.size(), 255)));
    addr.insert(addr.end(), host.begin(), host.begin() + std::min<size_t>(host.size(), 255));
  }
  std::vector<uint8_t> out;
  Put16(out, 4 + 1 + 2 + addr.size());
  Put16(out, id);
  out.push_back(kStatusNew);
  out.push_back(kOptionNone);
  out.push_back(static_cast<uint8_t>(network));
  Put16(out, port);
  out.insert(out.end(), addr.begin(), addr.end());
  return out;
}

class Mux final : public net::ConnWrapper, public std::enable_shared_from_this<Mux> {
 public:
  Mux(net::ConnPtr c, uint16_t id, std::vector<uint8_t> opening)
      : ConnWrapper(c), rd_(net::BufferedConn::New(std::move(c))), buf_(std::move(opening)), id_(id) {}

  Task<Result<size_t>> Write(ConstBytes d) override {
    // One write below per call: the opening frame (first time only) and the
    // data frames. A 16-bit DLEN carries at most kMaxFrameData bytes, so a
    // longer write becomes several frames.
    const uint16_t id = id_.load(std::memory_order_relaxed);
    std::vector<uint8_t> out = std::move(buf_);
    buf_.clear();
    out.reserve(out.size() + d.size() + kDataHeaderLen * (d.size() / kMaxFrameData + 1));
    size_t at = 0;
    do {
      const size_t n = std::min(kMaxFrameData, d.size() - at);
      Put16(out, 4);
      Put16(out, id);
      out.push_back(kStatusKeep);
      out.push_back(kOptionData);
      Put16(out, n);
      out.insert(out.end(), d.begin() + static_cast<ptrdiff_t>(at),
                 d.begin() + static_cast<ptrdiff_t>(at + n));
      at += n;
    } while (at < d.size());
    auto w = co_await conn_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return d.size();
  }

  Task<Result<size_t>> Read(Bytes b) override {
    if (b.empty()) co_return 0;
    for (;;) {
      if (remain_ == 0) {
        if (auto r = co_await NextDataFrame(); !r) co_return Fail(r.error());
        // A data frame without data: on to the next one.
        if (remain_ == 0) continue;
      }
      auto n = co_await rd_->Read(b.first(std::min(b.size(), remain_)));
      if (!n) co_return Fail(n.error());
      remain_ -= *n;
      co_return *n;
    }
  }

  // The stream has no half-close of its own, and the carrier's (a FIN, a
  // WebSocket Close) would end it with no End frame: the caller closes the
  // whole stream instead, and Close sends the End frame first.
  Task<Result<void>> CloseWrite() override { co_return Fail(net::ErrCloseWriteUnsupported()); }

  void Close() override {
    if (closed_.exchange(true)) return;
    async::Spawn(GetExecutor(), SendEndAndClose(shared_from_this()));
  }

 private:
  // Reads frame headers until one that carries data; remain_ is its DLEN.
  Task<Result<void>> NextDataFrame() {
    for (;;) {
      std::array<uint8_t, 6> h{};  // MDLEN, id, status, option
      if (auto r = co_await net::ReadFull(rd_, Bytes(h).first(2)); !r) co_return Fail(r.error());
      const size_t mdlen = size_t{h[0]} << 8 | h[1];
      if (mdlen > kMaxMetaLen) co_return Fail(ErrInvalidMetaLen());
      if (auto r = co_await net::ReadFull(rd_, Bytes(h).subspan(2)); !r) co_return Fail(Short(r.error()));
      // The session id of what the server sends is the one later writes use.
      id_.store(static_cast<uint16_t>(h[2] << 8 | h[3]), std::memory_order_relaxed);
      const uint8_t status = h[4], option = h[5];
      if (status == kStatusKeepAlive || option != kOptionData) continue;
      std::array<uint8_t, 2> len{};
      if (auto r = co_await net::ReadFull(rd_, len); !r) co_return Fail(Short(r.error()));
      remain_ = size_t{len[0]} << 8 | len[1];
      co_return Result<void>{};
    }
  }

  static Error Short(const Error& e) { return Is(e, errs::EOF_()) ? errs::UnexpectedEOF() : e; }

  static Task<void> SendEndAndClose(std::shared_ptr<Mux> self) {
    // Closing never waits long on a stalled end frame: its write has a
    // deadline, then the stream goes.
    (void)self->conn_->SetWriteDeadline(std::chrono::steady_clock::now() + kCloseBudget);
    const uint16_t id = self->id_.load(std::memory_order_relaxed);
    const std::array<uint8_t, kEndFrameLen> end = {
        0x00, 0x04, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), kStatusEnd, kOptionNone};
    (void)co_await self->conn_->Write(end);
    self->conn_->Close();
  }

  // Reads go through a small buffer: a frame header is three exact reads.
  std::shared_ptr<net::BufferedConn> rd_;
  std::vector<uint8_t> buf_;  // the opening frame until the first write
  std::atomic<uint16_t> id_;
  size_t remain_ = 0;  // data left in the current frame
  std::atomic<bool> closed_{false};
};

}  // namespace

const Error& ErrInvalidMetaLen() {
  static const Error e("invalid metalen");
  return e;
}

net::ConnPtr NewMux(net::ConnPtr conn, uint16_t id, uint16_t port, const std::string& host, Network network) {
  return std::make_shared<Mux>(std::move(conn), id, OpeningFrame(id, port, host, network));
}

}  // namespace zarvo::v2rayplugin
