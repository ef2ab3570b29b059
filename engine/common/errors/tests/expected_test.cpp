// The stand-in expected is what the clang (fuzz) build uses instead of
// std::expected; GCC never picks it, so it is checked here directly.
//
// GCC 12 at -O1 takes the inactive union member for uninitialised in the
// inlined copies (a known false positive it also shows for std::variant);
// the state must be set before the library headers where it is reported.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "engine/common/errors/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo {
namespace {

template <class T>
using Ex = zarvo::expected<T, Error>;
using Unex = zarvo::unexpected<Error>;

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

static_assert(!std::is_copy_constructible_v<Ex<std::unique_ptr<int>>>);
static_assert(std::is_nothrow_move_constructible_v<Ex<std::unique_ptr<int>>>);
static_assert(std::is_copy_assignable_v<Ex<std::string>>);
static_assert(std::is_convertible_v<const char*, Ex<std::string>>);
static_assert(!std::is_convertible_v<int, Ex<std::vector<int>>>);  // explicit like std

TEST(Expected, ValueAndErrorPaths) {
  Ex<std::string> v = "abc";
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "abc");
  EXPECT_EQ(v->size(), 3u);
  EXPECT_EQ(v.value_or("x"), "abc");

  Ex<std::string> e = Unex(Error("boom"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "boom");
  EXPECT_EQ(e.value_or("x"), "x");
  EXPECT_THROW((void)e.value(), zarvo::bad_expected_access<Error>);

  Ex<std::vector<int>> in(std::in_place, {1, 2, 3});
  EXPECT_EQ(in->size(), 3u);
  Ex<int> u(zarvo::unexpect, "made in place");
  EXPECT_EQ(u.error().Text(), "made in place");
}

TEST(Expected, AssignmentSwitchesBetweenValueAndError) {
  Ex<std::string> x = "one";
  const Error err("bad");
  x = Unex(err);
  ASSERT_FALSE(x);
  EXPECT_TRUE(x.error().SameAs(err));
  x = std::string("two");
  EXPECT_EQ(*x, "two");
  Ex<std::string> y = Unex(Error("other"));
  x = y;
  EXPECT_FALSE(x);
  y = Ex<std::string>("three");
  x = std::move(y);
  EXPECT_EQ(*x, "three");
  x.emplace(2, 'z');
  EXPECT_EQ(*x, "zz");
  Ex<std::string> z = Unex(Error("z"));
  swap(x, z);
  EXPECT_FALSE(x);
  EXPECT_EQ(*z, "zz");
}

TEST(Expected, MoveOnlyAndConvertingValues) {
  Ex<std::unique_ptr<Base>> p = std::make_unique<Derived>();
  auto q = std::move(p);
  ASSERT_TRUE(q);
  EXPECT_NE(dynamic_cast<Derived*>(q->get()), nullptr);
  std::vector<Ex<std::unique_ptr<int>>> many;
  many.emplace_back(std::make_unique<int>(4));
  many.emplace_back(Unex(Error("no")));
  many.reserve(16);  // relocates by move
  EXPECT_EQ(**many[0], 4);
  EXPECT_FALSE(many[1]);

  zarvo::expected<int, Error> small = 7;
  zarvo::expected<long, Error> wide = small;
  EXPECT_EQ(*wide, 7);
  std::optional<Ex<std::string>> opt;
  opt = Ex<std::string>("o");
  EXPECT_EQ(**opt, "o");
}

TEST(Expected, VoidSpecialisation) {
  Ex<void> ok;
  EXPECT_TRUE(ok);
  EXPECT_NO_THROW(ok.value());
  Ex<void> bad = Unex(Error("v"));
  EXPECT_FALSE(bad.has_value());
  EXPECT_THROW(bad.value(), zarvo::bad_expected_access<Error>);
  ok = bad;
  EXPECT_EQ(ok.error().Text(), "v");
  ok.emplace();
  EXPECT_TRUE(ok);
}

TEST(Expected, MonadicAndComparison) {
  Ex<int> two = 2;
  auto r = two.and_then([](int v) -> Ex<std::string> { return std::string(v, 'a'); })
               .transform([](const std::string& s) { return s.size() * 10; });
  EXPECT_EQ(*r, 20u);
  Ex<int> none = Unex(Error("none"));
  auto n = none.transform([](int v) { return v + 1; });
  EXPECT_EQ(n.error().Text(), "none");
  EXPECT_EQ(none.or_else([](const Error&) -> Ex<int> { return 9; }).value(), 9);
  auto te = none.transform_error([](const Error& e) { return e.Text(); });
  EXPECT_EQ(te.error(), "none");

  zarvo::expected<int, int> a = 1, b = 1, c = zarvo::unexpected(1);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a == 1);
  EXPECT_TRUE(c == zarvo::unexpected(1));
}

}  // namespace
}  // namespace zarvo
