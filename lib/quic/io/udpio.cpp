#include "lib/quic/io/udpio.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/hop.h"

namespace zarvo::quicio {

namespace asio = boost::asio;
using udp = asio::ip::udp;

platform::UdpPeer PeerOf(const netip::AddrPort& a, bool socket_v6) {
  platform::UdpPeer p;
  p.port = a.port();
  netip::Addr ip = a.addr();
  if (!socket_v6) ip = ip.Unmap();
  if (ip.Is4() && !socket_v6) {
    auto b = ip.As4();
    std::copy(b.begin(), b.end(), p.ip.begin());
    return p;
  }
  p.v6 = true;
  if (ip.Is4()) {
    auto b = ip.As4();
    p.ip[10] = p.ip[11] = 0xff;
    std::copy(b.begin(), b.end(), p.ip.begin() + 12);
  } else {
    p.ip = ip.As16();
  }
  return p;
}

netip::AddrPort AddrPortOf(const platform::UdpPeer& p) {
  if (p.v6) return netip::AddrPort(netip::Addr::V6(p.ip), p.port);
  return netip::AddrPort(netip::Addr::V4({p.ip[0], p.ip[1], p.ip[2], p.ip[3]}), p.port);
}

namespace {

// Datagram by datagram through the packet connection's own WriteTo (a
// wrapped connection, or a system without batch calls). The connection is
// written on its own executor only: a sender shared on another one hands
// each batch there and waits for it (the batch stays the caller's until
// then).
class PacketSender final : public Sender {
 public:
  explicit PacketSender(net::PacketConnPtr pc, bool hop = false) : pc_(std::move(pc)), hop_(hop) {}
  // The caller keeps d until the send is done.
  net::Task<void> Send(const OutDatagrams& d) override {
    std::vector<std::pair<net::ConstBytes, netip::AddrPort>> items;
    items.reserve(d.items.size());
    for (const auto& it : d.items)
      items.emplace_back(net::ConstBytes(d.bytes.data() + it.offset, it.size), it.to);
    if (hop_) return SendThere(pc_, std::move(items));
    return SendEach(pc_, std::move(items));
  }
  std::shared_ptr<Sender> ShareOn(const net::Executor& ex) override {
    if (ex == pc_->GetExecutor()) return nullptr;
    return std::make_shared<PacketSender>(pc_, true);
  }

 private:
  static net::Task<void> SendThere(net::PacketConnPtr pc,
                                   std::vector<std::pair<net::ConstBytes, netip::AddrPort>> items) {
    auto there = pc->GetExecutor();
    auto op = async::On(there, SendEach(std::move(pc), std::move(items)));
    co_await std::move(op);
  }

  static net::Task<void> SendEach(net::PacketConnPtr pc,
                                  std::vector<std::pair<net::ConstBytes, netip::AddrPort>> items) {
    for (const auto& [bytes, to] : items) {
      auto op = pc->WriteTo(bytes, netip::Destination(to));
      (void)co_await std::move(op);
    }
  }

  net::PacketConnPtr pc_;
  const bool hop_;
};

// sendmmsg on a plain UDP socket, runs of equal-sized datagrams to one peer
// as one segmented item. Either the UDP connection's own socket (on its
// executor) or a handle of its own on another executor; the switch that
// the kernel refused segmentation is shared by every handle of the socket.
class BatchSender final : public Sender {
 public:
  BatchSender(std::shared_ptr<net::UdpConn> conn, std::shared_ptr<std::atomic<bool>> gso)
      : conn_(std::move(conn)), v6_(conn_->LocalAddr().addr().Is6()), gso_(std::move(gso)) {}
  BatchSender(std::unique_ptr<udp::socket> own, bool v6, std::shared_ptr<std::atomic<bool>> gso)
      : own_(std::move(own)), v6_(v6), gso_(std::move(gso)) {}
  ~BatchSender() override = default;

  // The caller keeps d until the send is done.
  net::Task<void> Send(const OutDatagrams& d) override { return SendItems(Items(d)); }

  net::Task<void> SendItems(std::vector<platform::UdpSendItem> items) {
    size_t at = 0;
    while (at < items.size()) {
      auto o = platform::SendBatch(Socket().native_handle(), std::span(items).subspan(at));
      at += o.sent;
      if (at >= items.size()) break;
      if (o.would_block) {
        auto wait = Socket().async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        auto [ec] = co_await std::move(wait);
        if (ec) co_return;  // closed
        continue;
      }
      if (o.segmentation_refused) {
        // Nothing of the refused item left: it and every later run go
        // again unsegmented, and this socket segments no more.
        gso_->store(false, std::memory_order_relaxed);
        Unsegment(items, at);
        continue;
      }
      ++at;  // this one is lost
    }
  }

  std::shared_ptr<Sender> ShareOn(const net::Executor& ex) override {
    auto fd = platform::DuplicateSocket(Socket().native_handle());
    if (!fd) return nullptr;
    auto s = std::make_unique<udp::socket>(ex);
    boost::system::error_code ec;
    s->assign(v6_ ? udp::v6() : udp::v4(), static_cast<udp::socket::native_handle_type>(*fd), ec);
    if (ec) {
      platform::CloseSocket(*fd);
      return nullptr;
    }
    return std::make_shared<BatchSender>(std::move(s), v6_, gso_);
  }

  void Close() override {
    boost::system::error_code ec;
    if (own_) own_->close(ec);
  }

  bool Segmenting() const override { return gso_->load(std::memory_order_relaxed); }

 private:
  udp::socket& Socket() { return conn_ ? conn_->Socket() : *own_; }

  std::vector<platform::UdpSendItem> Items(const OutDatagrams& d) const {
    std::vector<platform::UdpSendItem> out;
    out.reserve(d.items.size());
    const bool gso = Segmenting();
    const size_t n = d.items.size();
    for (size_t i = 0; i < n;) {
      const auto& first = d.items[i];
      size_t j = i + 1, total = first.size;
      // A run: the same peer, every datagram as large as the first but the
      // last, which may be shorter.
      if (gso && first.size > 0 && first.size <= 0xffff) {
        while (j < n && j - i < platform::kMaxSegments && d.items[j].to == first.to &&
               d.items[j].size <= first.size && d.items[j - 1].size == first.size &&
               total + d.items[j].size <= platform::kMaxSegmentedBytes) {
          total += d.items[j].size;
          ++j;
        }
      }
      platform::UdpSendItem it;
      it.data = d.bytes.data() + first.offset;
      it.size = total;
      it.to = PeerOf(first.to, v6_);
      it.segment = j - i > 1 ? static_cast<uint16_t>(first.size) : 0;
      out.push_back(it);
      i = j;
    }
    return out;
  }

  static void Unsegment(std::vector<platform::UdpSendItem>& items, size_t from) {
    std::vector<platform::UdpSendItem> out(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(from));
    for (size_t i = from; i < items.size(); ++i) {
      const auto& it = items[i];
      if (it.segment == 0) {
        out.push_back(it);
        continue;
      }
      for (size_t off = 0; off < it.size; off += it.segment) {
        platform::UdpSendItem part = it;
        part.data = it.data + off;
        part.size = std::min<size_t>(it.segment, it.size - off);
        part.segment = 0;
        out.push_back(part);
      }
    }
    items = std::move(out);
  }

  std::shared_ptr<net::UdpConn> conn_;
  std::unique_ptr<udp::socket> own_;
  bool v6_;
  std::shared_ptr<std::atomic<bool>> gso_;
};

// The first slots are small (a path's datagrams fit in 2 KiB); a larger
// datagram (truncated, so lost) makes the reader take whole ones from then.
constexpr size_t kSlot = 2048, kSlots = 32, kLargeSlot = 65536, kLargeSlots = 4;

}  // namespace

std::shared_ptr<Sender> Sender::For(const net::PacketConnPtr& pc, bool gso) {
  auto udp = platform::UdpBatchAvailable() ? std::dynamic_pointer_cast<net::UdpConn>(pc) : nullptr;
  if (!udp) return std::make_shared<PacketSender>(pc);
  return std::make_shared<BatchSender>(std::move(udp), std::make_shared<std::atomic<bool>>(gso));
}

Receiver::Receiver(net::PacketConnPtr pc)
    : pc_(std::move(pc)),
      udp_(platform::UdpBatchAvailable() ? std::dynamic_pointer_cast<net::UdpConn>(pc_) : nullptr),
      slot_(udp_ ? kSlot : kLargeSlot),
      count_(udp_ ? kSlots : 1),
      buf_(slot_ * count_),
      got_(count_),
      from_(count_) {}

net::Task<Result<size_t>> Receiver::Next() {
  if (!udp_) {
    auto op = pc_->ReadFrom(buf_);
    auto r = co_await std::move(op);
    if (!r) co_return Fail(r.error());
    got_[0].size = std::min(r->size, buf_.size());
    from_[0] = r->from.ToAddrPort();
    co_return size_t{1};
  }
  // A socket that always has more would keep this loop from ever giving
  // the executor back: after a read that did not wait, the other work
  // queued there goes first.
  if (yield_) {
    yield_ = false;
    auto ex = co_await asio::this_coro::executor;
    auto turn = asio::post(ex, asio::use_awaitable);
    co_await std::move(turn);
  }
  for (;;) {
    if (grow_) {
      grow_ = false;
      slot_ = kLargeSlot;
      count_ = kLargeSlots;
      buf_.assign(slot_ * count_, 0);
      got_.resize(count_);
      from_.resize(count_);
    }
    if (!udp_->Socket().is_open()) co_return Fail(errs::Closed());
    auto n = platform::ReceiveBatch(udp_->Socket().native_handle(), buf_.data(), slot_, got_);
    if (!n) co_return Fail(n.error());
    size_t kept = 0;
    bool truncated = false;
    for (size_t i = 0; i < *n; ++i) {
      if (got_[i].truncated) {
        truncated = true;
        continue;
      }
      if (kept != i) {
        std::memmove(buf_.data() + kept * slot_, buf_.data() + i * slot_, got_[i].size);
        got_[kept] = got_[i];
      }
      from_[kept] = AddrPortOf(got_[kept].from);
      ++kept;
    }
    if (truncated && slot_ < kLargeSlot) grow_ = true;
    if (kept > 0) {
      yield_ = true;
      co_return kept;
    }
    if (*n > 0) continue;  // all truncated: read again, in whole-size slots
    auto wait = udp_->WaitReadable();
    auto r = co_await std::move(wait);
    if (!r) co_return Fail(r.error());
  }
}

}  // namespace zarvo::quicio
