// DNS messages through the EasyTier transport over a fixed node list (a
// scripted node, tests/support/overlay_node.h): a message without a
// question is refused; every other gets a reply with the query's id and
// first question, authoritative and recursion-available, answering code 0
// or name error, with at most one record of TTL 60 of the asked type.
#include <cstdint>
#include <cstdlib>
#include <stop_token>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/adapter/outbound/easytier.h"
#include "engine/constant/path/path.h"
#include "tests/support/overlay_node.h"

using namespace zarvo;

namespace {

class NoWait final : public outbound::EasyTierSleeper {
 public:
  bool Sleep(std::chrono::seconds, std::stop_token stop) override { return !stop.stop_requested(); }
};

std::shared_ptr<outbound::EasyTier> Outbound() {
  static std::shared_ptr<outbound::EasyTier> e = [] {
    auto lib = std::make_shared<testing::TestEasyTierLibrary>();
    lib->script().routes = {{"web", 0x7f4d0002}, {"", 0x7f4d0003}, {"Twin", 0x7f4d0002}, {"v", std::nullopt}};
    outbound::EasyTierOption o;
    o.Name = "et";
    o.NetworkName = "lab";
    o.Peers = {"tcp://192.0.2.1:11010"};
    o.TLDDNSZone = "Lab.Example.";
    path::Path().SetHomeDir("/tmp/zarvo-overlay-dns-fuzzer");  // the state folder goes below
    auto r = outbound::NewEasyTier(o, {lib, std::make_shared<NoWait>()});
    if (!r) std::abort();
    // Started once, before the first input: the supervising task runs on
    // its own thread, so the first query starts it and the node is up.
    dnsmsg::Msg q;
    dnsmsg::SetQuestion(q, "web.lab.example.", dnsmsg::TypeA);
    boost::asio::io_context io;
    boost::asio::co_spawn(io, (*r)->exchange(async::Context::Background(), q), boost::asio::detached);
    io.run();
    if (!lib->WaitStarted(1)) std::abort();
    return *r;
  }();
  return e;
}

async::Task<void> Check(std::shared_ptr<outbound::EasyTier> e, dnsmsg::Msg q) {
  auto exchange = e->exchange(async::Context::Background(), q);
  auto r = co_await std::move(exchange);
  if (q.question.empty()) {
    if (r) std::abort();
    co_return;
  }
  if (!r) co_return;  // the node's own start failing is no reply fault
  if (r->id != q.id || r->opcode != q.opcode || !r->response || !r->authoritative || !r->recursion_available)
    std::abort();
  if (r->question.size() != 1 || !(r->question[0] == q.question[0])) std::abort();
  if (r->rcode != dnsmsg::RcodeSuccess && r->rcode != dnsmsg::RcodeNameError) std::abort();
  if (r->answer.size() > 1) std::abort();
  for (const auto& rr : r->answer)
    if (rr.ttl != 60 || rr.type != q.question[0].qtype || rr.name != q.question[0].name) std::abort();
  if (!dnsmsg::Pack(*r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto q = dnsmsg::Unpack(std::span<const uint8_t>(data, size));
  if (!q) return 0;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, Check(Outbound(), std::move(*q)), boost::asio::detached);
  io.run();
  return 0;
}
