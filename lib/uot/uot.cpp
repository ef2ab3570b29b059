#include "lib/uot/uot.h"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/hop.h"
#include "engine/common/buf/buf.h"
#include "lib/socksaddr/socksaddr.h"

namespace zarvo::uot {

namespace {
// The frame address types differ from the SOCKS ones.
constexpr socksaddr::Types kFrameTypes{0, 2, 1};
}  // namespace

const Error& ErrRead() {
  static const Error e("UoT read");
  return e;
}

std::optional<netip::Destination> Sentinel(int version) {
  if (version == kVersion1) return netip::Destination::Name(std::string(kV1Sentinel), 0);
  if (version == kVersion2) return netip::Destination::Name(std::string(kV2Sentinel), 0);
  return std::nullopt;
}

int VersionOf(std::string_view host) {
  if (host == kV1Sentinel) return kVersion1;
  if (host == kV2Sentinel) return kVersion2;
  return 0;
}

Result<std::vector<uint8_t>> EncodeRequest(const Request& r) {
  std::vector<uint8_t> out{uint8_t(r.is_connect ? 1 : 0)};
  if (auto a = socksaddr::Append(out, r.destination); !a) return Fail(a.error());
  return out;
}

Result<Request> ParseRequest(std::span<const uint8_t> in, size_t* used) {
  if (in.empty()) return Fail(socksaddr::ErrShort());
  auto a = socksaddr::Parse(in.subspan(1));
  if (!a) return Fail(a.error());
  *used = 1 + a->size;
  return Request{in[0] != 0, std::move(a->dst)};
}

Task<Result<Request>> ReadRequest(net::ConnPtr c) {
  // Flag, type and the first byte after the type (a name's length), then
  // the rest of the address.
  std::vector<uint8_t> head(3);
  if (auto r = co_await net::ReadFull(c, head); !r) co_return Fail(r.error());
  auto n = socksaddr::SizeFromPrefix(std::span(head).subspan(1));
  if (!n) co_return Fail(n.error());
  size_t have = head.size();
  head.resize(1 + *n);
  auto rest = std::span(head).subspan(have);
  if (auto r = co_await net::ReadFull(c, rest); !r) co_return Fail(r.error());
  size_t used = 0;
  co_return ParseRequest(head, &used);
}

Result<void> AppendPacket(std::vector<uint8_t>& out, std::span<const uint8_t> payload,
                          const netip::Destination& addr, bool connect) {
  if (payload.size() > 0xFFFF) return Fail(Errorf("UoT write: datagram of {} bytes", payload.size()));
  if (!connect) {
    if (auto a = socksaddr::Append(out, addr, kFrameTypes); !a) return a;
  }
  out.push_back(uint8_t(payload.size() >> 8));
  out.push_back(uint8_t(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

Result<PacketHeader> ParsePacketHeader(std::span<const uint8_t> in, bool connect) {
  PacketHeader h;
  if (!connect) {
    auto a = socksaddr::Parse(in, kFrameTypes);
    if (!a) return Fail(a.error());
    h.addr = std::move(a->dst);
    h.size = a->size;
  }
  if (in.size() < h.size + 2) return Fail(socksaddr::ErrShort());
  h.length = uint16_t(in[h.size] << 8 | in[h.size + 1]);
  h.size += 2;
  return h;
}

Conn::Conn(net::ConnPtr stream, std::optional<Request> request, bool lazy_request)
    : stream_(std::move(stream)) {
  if (request) {
    connect_ = request->is_connect;
    peer_ = request->destination;
    if (lazy_request) {
      auto enc = EncodeRequest(*request);
      if (enc) pending_request_ = std::move(*enc);
    }
  }
}

Task<Result<net::Datagram>> Conn::ReadFrom(net::Bytes buf) {
  // The header is read in two steps: type and the byte after it tell the
  // address size.
  std::array<uint8_t, 1 + 1 + 255 + 2 + 2> head;
  size_t have = 0;
  size_t need = 2;
  for (;;) {
    auto part = std::span(head).subspan(have, need - have);
    if (auto r = co_await net::ReadFull(stream_, part); !r) co_return Fail(r.error());
    have = need;
    if (connect_) break;
    auto n = socksaddr::SizeFromPrefix(std::span(head).first(have), kFrameTypes);
    if (!n) co_return Fail(Errorf("UoT read: {}", n.error()));
    if (have == *n + 2) break;
    need = *n + 2;
  }
  auto h = ParsePacketHeader(std::span(head).first(have), connect_);
  if (!h) co_return Fail(Errorf("UoT read: {}", h.error()));
  if (h->length > buf.size()) {
    // Skip the datagram so that the stream stays in step, then report it.
    discard_.resize(h->length);
    if (auto r = co_await net::ReadFull(stream_, discard_); !r) co_return Fail(r.error());
    co_return Fail(Error::Wrapping(ErrRead().Text() + ": " + buf::ErrShortBuffer().Text(),
                                   {ErrRead(), buf::ErrShortBuffer()}));
  }
  if (auto r = co_await net::ReadFull(stream_, buf.first(h->length)); !r) co_return Fail(r.error());
  net::Datagram d;
  d.size = h->length;
  d.from = connect_ ? peer_ : h->addr;
  co_return d;
}

// The stream is written on its own executor only: a writer on another loop
// (a tunnel's answers, a client's many flows) hands its frame over there.
Task<Result<size_t>> Conn::WriteTo(net::ConstBytes buf, netip::Destination to) {
  auto here = co_await boost::asio::this_coro::executor;
  net::Executor own = stream_->GetExecutor();
  auto write = WriteHere(buf, std::move(to));
  if (!own || here == own) co_return co_await std::move(write);
  auto hop = zarvo::async::On(own, std::move(write));
  co_return co_await std::move(hop);
}

Task<Result<size_t>> Conn::WriteHere(net::ConstBytes buf, netip::Destination to) {
  std::vector<uint8_t> frame;
  auto hold = co_await write_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  if (!pending_request_.empty()) frame = std::move(pending_request_), pending_request_.clear();
  if (auto a = AppendPacket(frame, buf, to, connect_); !a) co_return Fail(a.error());
  auto w = co_await stream_->Write(frame);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

std::shared_ptr<Conn> NewClientConn(net::ConnPtr stream, int version, const netip::Destination& destination) {
  if (version == kVersion2)
    return std::make_shared<Conn>(std::move(stream), Request{false, destination}, true);
  return std::make_shared<Conn>(std::move(stream), std::nullopt, false);
}

}  // namespace zarvo::uot
