#include "engine/common/errors/errors.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace zarvo {
namespace {

const Error& ErrSentinel() {
  static const Error e("socks5: bad version");
  return e;
}

TEST(Errors, WrappingPrintsAndKeepsCauseReachable) {
  Error inner = ErrSentinel();
  Error mid = Errorf("handshake {}: {}", "1.2.3.4:1080", inner);
  Error outer = Errorf("dial: {}", mid);
  EXPECT_EQ(outer.Text(), "dial: handshake 1.2.3.4:1080: socks5: bad version");
  EXPECT_TRUE(Is(outer, ErrSentinel()));
  EXPECT_TRUE(Is(outer, mid));
  // Same text, other identity: no match.
  EXPECT_FALSE(Is(outer, Error("socks5: bad version")));
  // %v-style (text only) does not wrap.
  Error flat = Errorf("dial: {}", inner.Text());
  EXPECT_FALSE(Is(flat, ErrSentinel()));
}

TEST(Errors, JoinPrintsOnePerLineInOrder) {
  EXPECT_FALSE(Join({}).has_value());
  auto j = Join({Error("dial 1.1.1.1: refused"), ErrSentinel(), Error("dial ::1: timeout")});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Text(), "dial 1.1.1.1: refused\nsocks5: bad version\ndial ::1: timeout");
  EXPECT_TRUE(Is(*j, ErrSentinel()));
  auto one = Join({ErrSentinel()});
  EXPECT_EQ(one->Text(), "socks5: bad version");
  EXPECT_TRUE(Is(*one, ErrSentinel()));
}

TEST(Errors, SystemCodesPrintLikeGoAndMatch) {
  Error e = Error::FromErrno(ECONNREFUSED);
  EXPECT_EQ(e.Text(), "connection refused");
  EXPECT_TRUE(Is(e, std::errc::connection_refused));
  Error op = Error::FromCode(std::error_code(ECONNRESET, std::system_category()), "read tcp");
  EXPECT_EQ(op.Text(), "read tcp: connection reset by peer");
  EXPECT_TRUE(Is(Errorf("relay: {}", op), std::errc::connection_reset));
  EXPECT_FALSE(Is(op, std::errc::connection_refused));
  // Asio's end of stream is the EOF sentinel.
  EXPECT_TRUE(Is(Error::FromCode(boost::system::error_code(boost::asio::error::eof)), errs::EOF_()));
  EXPECT_EQ(Error::FromCode(boost::system::error_code(boost::asio::error::eof)).Text(), "EOF");
}

struct OpError {
  std::string op;
  int port;
};

TEST(Errors, PayloadFoundThroughChain) {
  Error base = Error::WithPayload("dial tcp: refused", OpError{"dial", 80});
  Error wrapped = Errorf("proxy: {}", base);
  const OpError* p = As<OpError>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->op, "dial");
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Errors, ResultCarriesValueOrError) {
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return Fail(Error("negative"));
    return v * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  ASSERT_FALSE(parse(-1));
  EXPECT_EQ(parse(-1).error().Text(), "negative");
  EXPECT_EQ(fmt::format("{}", parse(-1).error()), "negative");
}

}  // namespace
}  // namespace zarvo
