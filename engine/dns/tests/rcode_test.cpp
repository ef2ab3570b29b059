/*
 * Checks the client that answers each query with a fixed response code chosen by name, with no
 * server set up for it. One table pairs the accepted names with their codes and checks that the
 * reply keeps the query's id and question; a second test covers names that are refused when the
 * client is made.
 */
#include "engine/dns/rcode.h"

#include <gtest/gtest.h>

#include "tests/support/coro.h"

namespace zarvo::dns {
namespace {

TEST(RCodeClient, AnswersEveryCodeWithoutTraffic) {
  const std::pair<const char*, int> table[] = {{"success", 0},         {"format_error", 1},    {"server_failure", 2},
                                               {"name_error", 3},      {"not_implemented", 4}, {"refused", 5}};
  for (const auto& [name, code] : table) {
    auto c = NewRCodeClient(name);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ((*c)->Address(), std::string("rcode://") + name);
    EXPECT_TRUE(IsRCodeClient(**c));
    Msg q;
    dnsmsg::SetQuestion(q, "example.com.", dnsmsg::TypeA);
    q.id = 4660;
    // Copied before the exchange, so the reply's question is compared with what was asked.
    const Msg before = q;
    auto r = testing::Await([](ClientPtr c, Msg q) -> Task<Result<Msg>> {
      auto bg = Context::Background();
      co_return co_await c->ExchangeContext(bg, std::move(q));
    }(*c, q));
    ASSERT_TRUE(r) << name;
    EXPECT_TRUE(r->response);
    EXPECT_EQ(r->rcode, code);
    EXPECT_EQ(r->id, 4660);
    EXPECT_EQ(r->question, before.question);
    EXPECT_FALSE(q.response);  // the caller's query is untouched
  }
}

TEST(RCodeClient, RefusesUnknownNames) {
  // "Refused" differs from the accepted "refused" by its capital alone, so names are matched by
  // exact case. The empty name fails too, leaving nothing after the colon in the error.
  for (const char* name : {"nxdomain", "", "Refused"}) {
    auto c = NewRCodeClient(name);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), std::string("unsupported RCode type: ") + name);
  }
}

}  // namespace
}  // namespace zarvo::dns
