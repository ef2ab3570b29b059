/*
 * Builds DNS clients from nameserver entries and asks a list of them in parallel. Transform makes
 * the clients through NewClientOfKind and has RewrapClient lay the option wrappers over them, so a
 * query passes the wrappers before it reaches the transport. BatchExchange runs AskOne for the
 * clients under a common time limit and takes a good reply. The DHCP and system kinds are handed
 * BatchForKinds and a maker of plain UDP clients, so their queries come back through the same
 * batch.
 */
#include "engine/dns/exchange.h"

#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "engine/common/picker/picker.h"
#include "engine/dns/cache.h"
#include "engine/dns/dhcp_client.h"
#include "engine/dns/doh.h"
#include "engine/dns/doq.h"
#include "engine/dns/overlay.h"
#include "engine/dns/rcode.h"
#include "engine/dns/system_client.h"
#include "engine/dns/log.h"
#include "engine/log/log.h"

namespace zarvo::dns {

namespace {

// One matching question is enough, so a message with several questions is blocked as a whole.
bool HasType(const std::set<uint16_t>& types, const Msg& m) {
  for (const auto& q : m.question)
    if (types.contains(q.qtype)) return true;
  return false;
}

void RemoveTypes(const std::set<uint16_t>& types, std::vector<dnsmsg::RR>& rrs) {
  std::erase_if(rrs, [&](const dnsmsg::RR& rr) { return types.contains(rr.type); });
}

}  // namespace

// Replies are filtered too, because a permitted question can bring disabled records along, such as
// AAAA records in the additional section of an MX reply.
Task<Result<Msg>> ClientWithDisableTypes::ExchangeContext(Context ctx, Msg query) {
  if (HasType(types_, query)) co_return HandleMsgWithEmptyAnswer(query);
  auto ex = c_->ExchangeContext(std::move(ctx), std::move(query));
  auto reply = co_await std::move(ex);
  if (!reply) co_return reply;
  RemoveTypes(types_, reply->answer);
  RemoveTypes(types_, reply->ns);
  RemoveTypes(types_, reply->extra);
  co_return reply;
}

Task<Result<Msg>> ClientWithEdns0Subnet::ExchangeContext(Context ctx, Msg query) {
  // query is this call's own copy already.
  dnsmsg::SetClientSubnet(query, prefix_.addr(), prefix_.bits(), override_);
  auto ex = c_->ExchangeContext(std::move(ctx), std::move(query));
  co_return co_await std::move(ex);
}

// A missing or empty "ecs" returns the client as it is. An unreadable one does too, with a
// warning, so a typo costs the option but not the nameserver.
ClientPtr WrapClientWithEdns0Subnet(ClientPtr c, const Params& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return c;
  netip::Prefix prefix;
  if (auto p = netip::ParsePrefix(it->second)) {
    prefix = *p;
  } else if (auto a = netip::ParseAddr(it->second)) {
    prefix = netip::Prefix(a->WithZone(""), a->BitLen());
  } else {
    log::Warnln("DNS [%s] config with invalid ecs: %s", c->Address(), it->second);
    return c;
  }
  log::Debugln("DNS [%s] config with ecs: %s", c->Address(), prefix.ToString());
  auto ov = params.find("ecs-override");
  const bool override = ov != params.end() && ov->second == "true";
  return std::make_shared<ClientWithEdns0Subnet>(std::move(c), prefix, override);
}

// Collects the types in a set, so naming one twice, as with "disable-ipv4" and "disable-qtype-1",
// does no harm. With nothing to disable, the client is returned without a wrapper.
ClientPtr WrapClientWithDisableTypes(ClientPtr c, const Params& params) {
  std::set<uint16_t> types;
  auto flag = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
  };
  if (flag("disable-ipv4")) types.insert(dnsmsg::TypeA);
  if (flag("disable-ipv6")) types.insert(dnsmsg::TypeAAAA);
  constexpr std::string_view prefix = "disable-qtype-";
  for (const auto& [key, value] : params) {
    if (!key.starts_with(prefix) || value != "true") continue;
    std::string_view num = std::string_view(key).substr(prefix.size());
    uint16_t t = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), t);
    // The whole rest of the key must be a number that fits 16 bits: "disable-qtype-65" gives 65,
    // while "disable-qtype-65x", "disable-qtype-65536" and an empty rest are passed over without a
    // message.
    if (ec != std::errc() || end != num.data() + num.size() || num.empty()) continue;
    if (dnsmsg::KnownType(t)) types.insert(t);
  }
  if (types.empty()) return c;
  return std::make_shared<ClientWithDisableTypes>(std::move(c), std::move(types));
}

// Peeling first keeps repeated calls from stacking wrappers. Unwrap returns a shared_ptr of its
// own, so the inner client survives when the assignment drops its wrapper. With disabled types
// outermost, a blocked question is answered before the subnet code runs.
ClientPtr RewrapClient(ClientPtr c, const Params& params) {
  while (auto* w = dynamic_cast<WrappingClient*>(c.get())) c = w->Unwrap();
  c = WrapClientWithEdns0Subnet(std::move(c), params);
  return WrapClientWithDisableTypes(std::move(c), params);
}

bool IsBareFixedCodeClient(const ClientPtr& c) {
  return c && dynamic_cast<const WrappingClient*>(c.get()) == nullptr && c->Address().starts_with("rcode://");
}

namespace {

// The plain UDP clients the DHCP and system kinds ask through.
UdpClientMaker PlainUdpMaker(resolver::ResolverPtr r) {
  return [r](std::string addr, std::string proxyName) {
    return NewClient(std::move(addr), r, "udp", {}, nullptr, std::move(proxyName));
  };
}

// Drops the cacheable flag, since the kinds that use it expect a plain message.
Task<Result<Msg>> BatchForKinds(Context ctx, Msg query, std::vector<ClientPtr> clients) {
  auto batch = BatchExchange(std::move(ctx), std::move(clients), std::move(query));
  auto r = co_await std::move(batch);
  if (!r) co_return Fail(r.error());
  co_return std::move(r->msg);
}

}  // namespace

// The order of the tests matters: a dhcp entry whose interface is "system" must reach the system
// client before the general dhcp case. Moving r in several branches is fine, as each of them
// returns.
Result<ClientPtr> NewClientOfKind(const NameServer& ns, resolver::ResolverPtr r) {
  const std::string& net = ns.Net;
  if (net == "tls") return NewDoTClient(ns.Addr, std::move(r), ns.Params, ns.ProxyAdapter, ns.ProxyName);
  if (net == "https") return NewDoHClient(ns.Addr, std::move(r), ns.PreferH3, ns.Params, ns.ProxyAdapter, ns.ProxyName);
  if (net == "rcode") return NewRCodeClient(ns.Addr);
  // A dhcp address keeps the entry's fragment ("eth0#proxy"): the interface
  // is the name before it.
  const std::string iface = net == "dhcp" ? ns.Addr.substr(0, ns.Addr.find('#')) : std::string();
  if (net == "system" || (net == "dhcp" && iface == "system"))
    return NewSystemClient({.makeUdp = PlainUdpMaker(std::move(r)), .batch = BatchForKinds});
  if (net == "dhcp")
    return NewDhcpClient({.ifaceName = iface, .makeUdp = PlainUdpMaker(std::move(r)), .batch = BatchForKinds});
  if (net == "tailscale") return NewTailscaleDnsClient(ns.Addr);
  if (net == "easytier") return NewEasyTierDnsClient(ns.Addr);
  if (net == "quic") return NewDoQClient(ns.Addr, std::move(r), ns.Params, ns.ProxyAdapter, ns.ProxyName);
  // ---- everything else is plain UDP or TCP ----
  return NewClient(ns.Addr, std::move(r), net, ns.Params, ns.ProxyAdapter, ns.ProxyName);
}

// Skipped entries leave no gap, so the result can be shorter than servers and its positions need
// not match.
std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r) {
  std::vector<ClientPtr> out;
  out.reserve(servers.size());
  for (const auto& ns : servers) {
    auto c = NewClientOfKind(ns, r);
    if (!c) {
      log::Errorln("[DNS] skip nameserver %s://%s: %s", ns.Net, ns.Addr, c.error().Text());
      continue;
    }
    out.push_back(RewrapClient(std::move(*c), ns.Params));
  }
  return out;
}

const Error& ErrAllFailed() {
  static const Error e("all DNS requests failed");
  return e;
}

namespace {

// Turns SERVFAIL and REFUSED into errors so that they cannot win the batch. Other codes count as
// answers, NXDOMAIN among them.
Task<Result<std::optional<Msg>>> AskOne(Context ctx, ClientPtr c, Msg query, std::string domain,
                                        std::string qtype) {
  if (DebugOn()) log::Debugln("[DNS] resolve %s %s from %s", domain, qtype, c->Address());
  auto ex = c->ExchangeContext(std::move(ctx), std::move(query));
  auto reply = co_await std::move(ex);
  if (!reply) co_return Fail(reply.error());
  if (reply->rcode == dnsmsg::RcodeServerFailure || reply->rcode == dnsmsg::RcodeRefused)
    co_return Fail(Error("server failure: " + dnsmsg::RcodeToString(reply->rcode)));
  if (DebugOn()) log::Debugln("[DNS] %s --> %s from %s", domain, MsgToLogString(*reply), c->Address());
  co_return std::optional<Msg>(std::move(*reply));
}

}  // namespace

Task<Result<BatchResult>> BatchExchange(Context ctx, std::vector<ClientPtr> clients, Msg query) {
  if (clients.empty()) co_return Fail(ErrAllFailed());
  // The clients get pctx, which is derived from ctx and adds the time limit.
  auto made = picker::WithTimeout<std::optional<Msg>>(ctx, kEngineDnsTimeout);
  auto picker = std::move(made.first);
  Context pctx = std::move(made.second);
  std::string domain, qtype;
  // Taken from the first question and used only for the debug log; both stay empty when there is
  // none.
  if (!query.question.empty()) {
    domain = std::string(TrimDots(query.question[0].name));
    qtype = dnsmsg::TypeToString(query.question[0].qtype);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  for (const auto& c : clients) {
    // Ends the batch without waiting for the others. In the list udp, rcode, tls, the first has
    // already been handed to the picker, the fixed code supplies the result, and tls is never
    // asked. The reply is marked as not cacheable.
    if (IsBareFixedCodeClient(c)) {
      auto ask = c->ExchangeContext(pctx, query);
      auto reply = co_await std::move(ask);
      picker->Close();
      if (!reply) co_return Fail(reply.error());
      co_return BatchResult{std::move(*reply), false};
    }
    // The lambda is a plain function that copies its captures into AskOne's by-value parameters,
    // so the task does not depend on the lambda staying alive.
    picker->Go(ex, [pctx, c, query, domain, qtype]() { return AskOne(pctx, c, query, domain, qtype); });
  }
  auto wait = picker->Wait();
  std::optional<Msg> got = co_await std::move(wait);
  if (got) co_return BatchResult{std::move(*got), true};
  // Reached only without a good answer; the first recorded error is added to the general text to
  // show a cause.
  if (auto first = picker->Error()) co_return Fail(Errorf("{}, first error: {}", ErrAllFailed(), *first));
  co_return Fail(ErrAllFailed());
}

}  // namespace zarvo::dns
