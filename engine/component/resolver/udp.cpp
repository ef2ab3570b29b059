// A plain DNS-over-UDP client of one nameserver: A and AAAA questions, the
// answers' addresses in the order the server gives them.
#include <random>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/net/udp.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::resolver {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
// Applies to one exchange. LookupIP makes two in turn, so it can take about twice as long when the
// server stays silent.
constexpr auto kQueryTimeout = std::chrono::seconds(5);

const Error& ErrMalformed() {
  static const Error e("dns: malformed answer");
  return e;
}

// Each thread has its own generator, so no lock is needed; the cast keeps the low 16 bits, the
// width of a DNS id.
uint16_t NewId() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(rng());
}

// Writes the 12-byte header (id, recursion desired, one question), then the name as
// length-prefixed labels, then type and class IN. "dual.test." loses its final dot and becomes 4
// "dual" 4 "test" 0.
Result<std::vector<uint8_t>> BuildQuery(std::string_view host, uint16_t type, uint16_t id) {
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0,
                            0, 0};
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  size_t start = 0;
  // After the last label start is size + 1, which ends the loop. The <= lets an empty name in
  // once, so it fails on its zero-length label, as "a..b" does.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    size_t len = dot - start;
    // A length byte has six usable bits, because the top two mark a compression pointer; hence the
    // limit of 63.
    if (len == 0 || len > 63) return Fail(Error("dns: invalid name " + std::string(host)));
    q.push_back(static_cast<uint8_t>(len));
    q.insert(q.end(), host.begin() + static_cast<long>(start), host.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
  return q;
}

// Skips a (possibly compressed) name starting at off.
bool SkipName(const std::vector<uint8_t>& m, size_t& off) {
  // A name of the maximum 255 bytes has at most 127 labels and the root, so 128 steps are enough
  // for a valid one.
  for (int guard = 0; guard < 128; ++guard) {
    if (off >= m.size()) return false;
    uint8_t len = m[off];
    // A pointer takes two bytes and ends the name at this place. Its target is not followed, since
    // only the position after the name matters.
    if ((len & 0xc0) == 0xc0) {
      off += 2;
      return off <= m.size();
    }
    if (len & 0xc0) return false;
    // Moves past the length byte and its label. A label running beyond the end is caught by the
    // bounds check of the next round.
    off += 1 + len;
    if (len == 0) return off <= m.size();
  }
  return false;
}

// Reads big-endian without a bounds check; callers must have made sure that off + 1 lies inside
// the message.
uint16_t U16(const std::vector<uint8_t>& m, size_t off) { return static_cast<uint16_t>(m[off] << 8 | m[off + 1]); }

// Walks header, questions and answers with one offset, checking the size before each read. Records
// of another type, such as the CNAMEs leading to an address, are stepped over. An answer without a
// matching record gives an empty list, not an error.
Result<IPs> ParseAnswer(const std::vector<uint8_t>& m, uint16_t id, uint16_t type, const std::string& host) {
  if (m.size() < 12 || U16(m, 0) != id || !(m[2] & 0x80)) return Fail(ErrMalformed());
  int rcode = m[3] & 0x0f;
  // Code 3 means that the name does not exist and is the one case marked as not found; other codes
  // are reported as server failures.
  if (rcode == 3) return Fail(NewDNSError("lookup " + host + ": no such host", host, true));
  if (rcode != 0)
    return Fail(NewDNSError("lookup " + host + ": server failure (rcode " + std::to_string(rcode) + ")", host,
                            false));
  size_t off = 12;
  // A question is a name followed by two bytes of type and two of class.
  for (uint16_t i = 0, n = U16(m, 4); i < n; ++i) {
    if (!SkipName(m, off) || off + 4 > m.size()) return Fail(ErrMalformed());
    off += 4;
  }
  IPs out;
  for (uint16_t i = 0, n = U16(m, 6); i < n; ++i) {
    // After the name come type (2), class (2), TTL (4) and data length (2), ten bytes in all,
    // which puts the length at offset 8.
    if (!SkipName(m, off) || off + 10 > m.size()) return Fail(ErrMalformed());
    uint16_t t = U16(m, off);
    uint16_t rdlen = U16(m, off + 8);
    off += 10;
    if (off + rdlen > m.size()) return Fail(ErrMalformed());
    if (t == type && t == kTypeA && rdlen == 4) {
      out.push_back(netip::Addr::V4({m[off], m[off + 1], m[off + 2], m[off + 3]}));
    } else if (t == type && t == kTypeAAAA && rdlen == 16) {
      std::array<uint8_t, 16> b{};
      std::copy(m.begin() + static_cast<long>(off), m.begin() + static_cast<long>(off + 16), b.begin());
      out.push_back(netip::Addr::V6(b));
    }
    off += rdlen;
  }
  return out;
}

class UdpResolver final : public Resolver {
 public:
  explicit UdpResolver(netip::AddrPort server) : server_(server) {}

  bool Invalid() const override { return true; }

  // The time limit sits inside the binding to ctx, so the exchange ends at whichever comes first:
  // the answer, the limit or cancellation.
  Task<Result<std::vector<uint8_t>>> ExchangeContext(Context ctx, std::vector<uint8_t> query) override {
    auto exchange = Exchange(server_, std::move(query));
    auto limited = async::Timeout(kQueryTimeout, std::move(exchange));
    co_return co_await async::Bind(ctx, std::move(limited));
  }

  Task<Result<IPs>> LookupIPv4(Context ctx, std::string host) override {
    if (auto ip = netip::ParseAddr(host)) {
      if (ip->Unmap().Is4()) co_return IPs{ip->Unmap()};
      co_return Fail(ErrIPVersion());
    }
    co_return co_await Query(ctx, host, kTypeA);
  }

  Task<Result<IPs>> LookupIPv6(Context ctx, std::string host) override {
    if (auto ip = netip::ParseAddr(host)) {
      // A mapped address counts as IPv4 here, so it is refused rather than returned.
      if (ip->Is6() && !ip->Is4In6()) co_return IPs{*ip};
      co_return Fail(ErrIPVersion());
    }
    co_return co_await Query(ctx, host, kTypeAAAA);
  }

  Task<Result<IPs>> LookupIP(Context ctx, std::string host) override {
    if (auto ip = netip::ParseAddr(host)) co_return IPs{ip->Unmap()};
    auto v4 = co_await Query(ctx, host, kTypeA);
    auto v6 = co_await Query(ctx, host, kTypeAAAA);
    // One family failing is tolerated and the other's addresses are returned, IPv4 first. When
    // both fail, the IPv4 error is the one reported.
    if (!v4 && !v6) co_return Fail(v4.error());
    IPs out = v4 ? *v4 : IPs{};
    if (v6) out.insert(out.end(), v6->begin(), v6->end());
    co_return out;
  }

 private:
  // Uses a fresh socket for each query and closes it on each return path. The query must hold at
  // least its two id bytes, which are compared with the reply.
  static Task<Result<std::vector<uint8_t>>> Exchange(netip::AddrPort server, std::vector<uint8_t> query) {
    auto ex = co_await boost::asio::this_coro::executor;
    // The local address must be of the server's family; port 0 lets the system choose a free one.
    netip::AddrPort local(server.addr().Is4() ? netip::Addr::V4Unspecified() : netip::Addr::V6Unspecified(), 0);
    auto conn = net::UdpConn::Listen(ex, local);
    if (!conn) co_return Fail(conn.error());
    auto c = *conn;
    auto w = co_await c->WriteTo(query, server);
    if (!w) {
      c->Close();
      co_return Fail(w.error());
    }
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto d = co_await c->ReadFrom(buf);
      if (!d) {
        c->Close();
        co_return Fail(d.error());
      }
      // Datagrams from another sender or with another id are ignored and the wait goes on. The
      // loop has no limit of its own and relies on the one in ExchangeContext.
      if (d->from != server || d->size < 2 || buf[0] != query[0] || buf[1] != query[1]) continue;
      buf.resize(d->size);
      c->Close();
      co_return buf;
    }
  }

  // The id is kept beside the query because ParseAnswer checks it once more. A failed exchange is
  // wrapped with the host name.
  Task<Result<IPs>> Query(Context ctx, std::string host, uint16_t type) {
    uint16_t id = NewId();
    auto q = BuildQuery(host, type, id);
    if (!q) co_return Fail(q.error());
    auto answer = co_await ExchangeContext(ctx, std::move(*q));
    if (!answer) co_return Fail(Errorf("lookup {}: {}", host, answer.error()));
    co_return ParseAnswer(*answer, id, type, host);
  }

  netip::AddrPort server_;
};

}  // namespace

ResolverPtr NewUdpResolver(netip::AddrPort server) { return std::make_shared<UdpResolver>(server); }

}  // namespace zarvo::resolver
