/*
 * Checks password verification on a list with a repeated name and an empty password, and the
 * equality helper on texts with zero bytes inside.
 */
#include "engine/component/auth/auth.h"

#include <gtest/gtest.h>

namespace zarvo::auth {
namespace {

TEST(Auth, Verify) {
  EXPECT_EQ(NewAuthenticator({}), nullptr);
  // bob shows that an empty password is a real credential, while the unknown carol is refused with
  // the same one.
  auto a = NewAuthenticator({{"alice", "Secret"}, {"bob", ""}, {"alice", "newer"}});
  ASSERT_NE(a, nullptr);
  struct Case {
    const char* user;
    const char* pass;
    bool ok;
  };
  const Case cases[] = {
      {"alice", "newer", true},   {"alice", "Secret", false},  // the later password wins
      {"alice", "NEWER", false},  {"Alice", "newer", false},   // case matters in both
      {"alice", "newer!", false}, {"alice", "newe", false},    // lengths differ
      {"bob", "", true},          {"carol", "", false},        // unknown user, empty password
      {"carol", "newer", false},  {"carol", "Secret", false},  // another user's password
      {"bob", "newer", false},    {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a->Verify(c.user, c.pass), c.ok) << c.user << "/" << c.pass;
  // The explicit length keeps the zero byte, which the conversion from a literal would drop.
  EXPECT_FALSE(a->Verify(std::string_view("alice\0", 6), "newer"));  // names compare whole
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
  EXPECT_TRUE(AlwaysValid()->Verify("anyone", "anything"));
  EXPECT_TRUE(AlwaysValid()->Users().empty());
}

TEST(Auth, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual("abc", std::string("abc\0", 4)));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("ab", "abc"));
  // Both texts look empty as C strings, but their lengths are 0 and 1.
  EXPECT_FALSE(ConstantTimeEqual("", std::string(1, '\0')));
}

}  // namespace
}  // namespace zarvo::auth
