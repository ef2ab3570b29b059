// The operating system's resolver. getaddrinfo blocks, so it runs on the
// runtime's blocking pool; the caller waits for it or for its context,
// whichever ends first, and a late answer is simply dropped.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "engine/component/resolver/event_queue.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::resolver {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

enum class Family { kAny, kV4, kV6 };

// The io_context is never run: this resolve overload blocks and reports through ec, so the caller
// must be on a thread that may wait. The service is left empty because only the addresses of the
// endpoints are read.
Result<IPs> BlockingLookup(const std::string& host, Family fam) {
  asio::io_context io;
  tcp::resolver res(io);
  boost::system::error_code ec;
  tcp::resolver::results_type r;
  auto flags = tcp::resolver::flags();
  if (fam == Family::kV4) r = res.resolve(tcp::v4(), host, "", flags, ec);
  else if (fam == Family::kV6) r = res.resolve(tcp::v6(), host, "", flags, ec);
  else r = res.resolve(host, "", flags, ec);
  if (ec) {
    Error cause = Error::FromCode(ec, "lookup " + host);
    // Only host_not_found marks the name as missing; a temporary failure of the name service, for
    // example, leaves notFound false. The cause stays attached beneath the new error.
    return Fail(NewDNSError(cause.Text(), host, ec == boost::asio::error::host_not_found, {cause}));
  }
  IPs out;
  for (const auto& e : r) {
    auto a = e.endpoint().address();
    netip::Addr ip;
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      ip = netip::Addr::V4({b[0], b[1], b[2], b[3]});
    } else {
      auto b = a.to_v6().to_bytes();
      std::array<uint8_t, 16> arr{};
      std::copy(b.begin(), b.end(), arr.begin());
      ip = netip::Addr::V6(arr);
    }
    if (fam == Family::kV4 && !ip.Unmap().Is4()) continue;
    if (fam == Family::kV6 && (ip.Is4() || ip.Is4In6())) continue;
    bool dup = false;
    for (const auto& x : out) dup = dup || x == ip;
    if (!dup) out.push_back(ip);
  }
  // The family filter may have removed everything the system gave, so a success holds at least one
  // address.
  if (out.empty()) return Fail(NewDNSError("lookup " + host + ": no such host", host, true));
  return out;
}

struct Event {
  std::optional<Result<IPs>> answer;  // empty: the context ended
};

// The lookup and the end of the context push into one queue, and the first event decides. Both
// callbacks share ownership of the queue, because a blocked getaddrinfo may finish after this
// coroutine is gone.
Task<Result<IPs>> Lookup(Context ctx, std::string host, Family fam) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto q = std::make_shared<detail::EventQueue<Event>>();
  auto reg = ctx.OnDone([q] { q->Push(Event{}); });
  asio::post(async::Runtime::Default().BlockingExecutor(),
             [q, host, fam] { q->Push(Event{BlockingLookup(host, fam)}); });
  auto next = q->Receive();
  std::optional<Event> ev = co_await std::move(next);
  q->Close();
  // An event without an answer came from the context, whose error is returned, with Canceled as
  // the fallback.
  if (ev && ev->answer) co_return std::move(*ev->answer);
  co_return Fail(ctx.Err().value_or(errs::Canceled()));
}

class SystemResolver final : public Resolver {
 public:
  bool Invalid() const override { return true; }
  Task<Result<std::vector<uint8_t>>> ExchangeContext(Context, std::vector<uint8_t>) override {
    co_return Fail(Error("system resolver does not exchange raw messages"));
  }
  Task<Result<IPs>> LookupIP(Context ctx, std::string host) override {
    if (auto ip = netip::ParseAddr(host)) co_return IPs{ip->Unmap()};
    co_return co_await Lookup(ctx, host, Family::kAny);
  }
  Task<Result<IPs>> LookupIPv4(Context ctx, std::string host) override {
    if (auto ip = netip::ParseAddr(host)) {
      if (ip->Unmap().Is4()) co_return IPs{ip->Unmap()};
      co_return Fail(ErrIPVersion());
    }
    co_return co_await Lookup(ctx, host, Family::kV4);
  }
  Task<Result<IPs>> LookupIPv6(Context ctx, std::string host) override {
    if (auto ip = netip::ParseAddr(host)) {
      // A mapped literal belongs to the IPv4 side, so it fails here although it parses as IPv6.
      if (ip->Is6() && !ip->Is4In6()) co_return IPs{*ip};
      co_return Fail(ErrIPVersion());
    }
    co_return co_await Lookup(ctx, host, Family::kV6);
  }
};

}  // namespace

ResolverPtr NewSystemResolver() { return std::make_shared<SystemResolver>(); }

}  // namespace zarvo::resolver
