// The packet relay over hostile queries, answered by an in-process DNS
// service. Input: two bytes of size limit, one byte choosing the service's
// answer (how many address records, a failure, or bytes that do not
// decode), then the query. A query that decodes must get a reply that
// decodes, carries its id and fits the limit's bound; one that does not
// must fail.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "engine/component/resolver/relay.h"
#include "engine/component/resolver/resolver.h"
#include "lib/dnsmsg/msg.h"

using namespace zarvo;

namespace {

thread_local uint8_t g_mode = 0;

class Service final : public resolver::Service {
 public:
  resolver::Task<Result<std::vector<uint8_t>>> ServeMsg(resolver::Context, std::vector<uint8_t> wire) override {
    if (g_mode == 0xff) co_return Fail(Error("service failed"));
    if (g_mode == 0xfe) co_return std::vector<uint8_t>{1, 2, 3};
    auto q = dnsmsg::Unpack(wire);
    if (!q) abort();  // the relay hands on only what decodes
    dnsmsg::Msg m;
    m.response = true;
    m.rcode = g_mode & 0x0f;
    std::string name = q->question.empty() ? "." : q->question[0].name;
    for (int i = 0; i < (g_mode >> 4) * 8; ++i) {
      m.answer.push_back(
          dnsmsg::RR::Make(name, 60, dnsmsg::A{netip::Addr::V4({10, 0, 0, static_cast<uint8_t>(i)})}));
    }
    co_return dnsmsg::Pack(m);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = [] {
    resolver::EngineDnsService().Store(std::make_shared<Service>());
    return true;
  }();
  (void)installed;
  if (size < 3) return 0;
  size_t limit = ((size_t{data[0]} << 8) | data[1]) % 4097;
  g_mode = data[2];
  std::vector<uint8_t> query(data + 3, data + size);
  auto q = dnsmsg::Unpack(query);

  boost::asio::io_context io;
  std::optional<Result<std::vector<uint8_t>>> got;
  boost::asio::co_spawn(
      io,
      [](std::vector<uint8_t> query, size_t limit,
         std::optional<Result<std::vector<uint8_t>>>* out) -> resolver::Task<void> {
        resolver::Context bg = resolver::Context::Background();
        auto relay = resolver::RelayDnsPacket(bg, std::move(query), limit);
        auto r = co_await std::move(relay);
        out->emplace(std::move(r));
      }(query, limit, &got),
      boost::asio::detached);
  io.run();
  if (!got) abort();
  if (!q) {
    if (*got) abort();
    return 0;
  }
  if (!*got) return 0;  // an answer that cannot be packed
  auto reply = dnsmsg::Unpack(**got);
  if (!reply || reply->id != q->id || !reply->response) abort();
  if (limit > 0) {
    size_t bound = std::max<size_t>(512, std::min(dnsmsg::UDPReplySize(*q), limit));
    if ((*got)->size() > bound) abort();
  }
  return 0;
}
