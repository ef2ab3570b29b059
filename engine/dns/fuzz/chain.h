// A full answer chain for the fuzz targets: a hosts table, fake-IP pools,
// the mapping, and a resolver whose upstream is an in-process client
// answering from the question (address records, a CNAME, SERVFAIL,
// REFUSED or an oversized answer, chosen by the name's length).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdlib>
#include <optional>

#include "engine/component/resolver/table.h"
#include "engine/dns/server.h"

namespace zarvo::dns::fuzz {

class Upstream final : public Client {
 public:
  std::string Address() const override { return "fuzz://upstream"; }
  Task<Result<Msg>> ExchangeContext(Context, Msg q) override {
    Msg r;
    dnsmsg::SetReply(r, q);
    if (q.question.empty()) co_return r;
    const auto& qq = q.question[0];
    switch (qq.name.size() % 6) {
      case 0:
        r.rcode = dnsmsg::RcodeServerFailure;
        break;
      case 1:
        r.rcode = dnsmsg::RcodeRefused;
        break;
      case 2:
        r.answer.push_back(dnsmsg::RR::Make(qq.name, 30, dnsmsg::CNAME{"target.fuzz."}));
        [[fallthrough]];
      default:
        for (size_t i = 0; i < (qq.name.size() % 5) * 12 + 1; ++i) {
          if (qq.qtype == dnsmsg::TypeAAAA) {
            std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
            b[15] = static_cast<uint8_t>(i);
            r.answer.push_back(dnsmsg::RR::Make(qq.name, static_cast<uint32_t>(i), dnsmsg::AAAA{netip::Addr::V6(b)}));
          } else {
            r.answer.push_back(dnsmsg::RR::Make(
                qq.name, static_cast<uint32_t>(i), dnsmsg::A{netip::Addr::V4({192, 0, 2, static_cast<uint8_t>(i)})}));
          }
        }
    }
    co_return r;
  }
};

// Services for the modes normal, fake-ip and redir-host, IPv6 off and on.
inline const std::array<ServicePtr, 6>& Services() {
  static const std::array<ServicePtr, 6> all = [] {
    trie::DomainTrie<resolver::HostValue> t;
    (void)t.Insert("hosts.fuzz", *resolver::NewHostValue({"10.0.0.1", "fd00::1"}));
    (void)t.Insert("+.alias.fuzz", *resolver::NewHostValueByDomain("elsewhere.fuzz"));
    resolver::EngineHosts().Store(std::make_shared<const resolver::Hosts>(std::move(t)));
    std::array<ServicePtr, 6> out;
    for (int i = 0; i < 6; ++i) {
      const bool ipv6 = i % 2;
      auto mode = static_cast<constant::DNSMode>(i / 2);
      Resolvers r{NewResolverWithClients({std::make_shared<Upstream>()}, ipv6, "", 512)};
      auto pool = *fakeip::New(*netip::ParsePrefix("198.18.0.0/24"), 64, false);
      auto pool6 = *fakeip::New(*netip::ParsePrefix("fc00::/120"), 64, false);
      auto e = NewEnhancer(ipv6, mode, pool, pool6, {}, 60, true);
      out[i] = NewService(r, e);
    }
    return out;
  }();
  return all;
}

// Runs t to its end on a private loop.
template <class T>
T RunToEnd(Task<T> t) {
  boost::asio::io_context io;
  std::optional<T> got;
  boost::asio::co_spawn(
      io,
      [](Task<T> t, std::optional<T>* out) -> Task<void> {
        auto v = co_await std::move(t);
        out->emplace(std::move(v));
      }(std::move(t), &got),
      boost::asio::detached);
  io.run();
  if (!got) abort();
  return std::move(*got);
}

}  // namespace zarvo::dns::fuzz
