#include "platform/namedevent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/posix/userfolder.h"
#include "tests/support/peers.h"

namespace zarvo::platform {
namespace {

using namespace std::chrono_literals;

// A name of this run's own, so runs at the same time never meet.
std::string Name(std::string_view stem) {
  return "Local\\zarvo-test-" + std::string(stem) + "-" + std::to_string(::getpid());
}

// The events live in a runtime folder of the test's own (XDG_RUNTIME_DIR),
// not in the user's, which a running core shares; it goes with the test.
class NamedEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  testing::TempDir runtime_;
  std::optional<std::string> saved_;
};

TEST_F(NamedEvents, OpenersSetAndWaitWhatTheCreatorMade) {
  auto created = NamedEvent::Create(Name("pair"));
  ASSERT_TRUE(created) << created.error().Text();
  auto setter = NamedEvent::Open(Name("pair"), NamedEvent::Access::kSet);
  ASSERT_TRUE(setter) << setter.error().Text();
  auto waiter = NamedEvent::Open(Name("pair"), NamedEvent::Access::kWait);
  ASSERT_TRUE(waiter) << waiter.error().Text();

  // Not set yet: a wait without time times out.
  EXPECT_EQ((*created)->Wait(0ms).value_or(true), false);
  EXPECT_EQ((*waiter)->Wait(0ms).value_or(true), false);

  // A wait blocked in another thread wakes on the set.
  Result<bool> woke = false;
  std::thread t([&] { woke = (*waiter)->Wait(60s); });
  ASSERT_TRUE((*setter)->Set());
  t.join();
  ASSERT_TRUE(woke) << woke.error().Text();
  EXPECT_TRUE(*woke);

  // Set stays set, for every handle and every wait; setting again is fine.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*created)->Wait(0ms).value_or(false), true);
    EXPECT_EQ((*waiter)->Wait(0ms).value_or(false), true);
  }
  EXPECT_TRUE((*setter)->Set());
  EXPECT_TRUE((*created)->Set());
}

TEST_F(NamedEvents, AnOpenedEventHasOnlyItsAccess) {
  auto created = NamedEvent::Create(Name("access"));
  ASSERT_TRUE(created) << created.error().Text();
  auto setter = NamedEvent::Open(Name("access"), NamedEvent::Access::kSet);
  auto waiter = NamedEvent::Open(Name("access"), NamedEvent::Access::kWait);
  ASSERT_TRUE(setter && waiter);
  EXPECT_FALSE((*setter)->Wait(0ms));
  EXPECT_FALSE((*waiter)->Set());
  EXPECT_EQ((*created)->Wait(0ms).value_or(true), false);
}

TEST_F(NamedEvents, NamesAreOwnedByTheirCreator) {
  const std::string name = Name("owned");
  EXPECT_FALSE(NamedEvent::Open(name, NamedEvent::Access::kWait)) << "nothing made it yet";
  {
    auto created = NamedEvent::Create(name);
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_FALSE(NamedEvent::Create(name)) << "a second creator of the same name";
    // With the "Local\" namespace or without it, the name is the same.
    EXPECT_TRUE(NamedEvent::Open(name.substr(6), NamedEvent::Access::kSet));
    struct stat st {};
    ASSERT_EQ(::stat(LocalFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // The creator's end removed the name; an opener finds nothing.
  EXPECT_FALSE(NamedEvent::Open(name, NamedEvent::Access::kSet));
  EXPECT_FALSE(NamedEvent::Open(name, NamedEvent::Access::kWait));
}

TEST_F(NamedEvents, AnOpenerWhoseCreatorWentCannotSet) {
  const std::string name = Name("gone");
  auto created = NamedEvent::Create(name);
  ASSERT_TRUE(created);
  auto waiter = NamedEvent::Open(name, NamedEvent::Access::kWait);
  ASSERT_TRUE(waiter);
  created->reset();
  // The name went with the creator: a late setter fails instead of
  // signalling nobody.
  EXPECT_FALSE(NamedEvent::Open(name, NamedEvent::Access::kSet));
  EXPECT_EQ((*waiter)->Wait(0ms).value_or(true), false);
}

TEST_F(NamedEvents, SomethingElseUnderTheNameIsNoEvent) {
  const std::string name = Name("file");
  ASSERT_TRUE(PrepareLocalFolder(LocalFolder()));
  const std::string path = LocalFolder() + "/event-" + name.substr(6);
  std::ofstream(path) << "x";
  EXPECT_FALSE(NamedEvent::Open(name, NamedEvent::Access::kWait));
  EXPECT_FALSE(NamedEvent::Open(name, NamedEvent::Access::kSet));
  EXPECT_FALSE(NamedEvent::Create(name));
  ::unlink(path.c_str());
  const std::string link = LocalFolder() + "/event-" + name.substr(6);
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  EXPECT_FALSE(NamedEvent::Open(name, NamedEvent::Access::kSet)) << "a link is not followed";
  ::unlink(link.c_str());
}

TEST(NamedEvent, Names) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"Local\\zarvo-uac-S-1-22-1-0-{0123abcd}", true},
      {"plain", true},
      {std::string(240, 'a'), true},
      {"Local\\" + std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {"", false},
      {"Local\\", false},
      {"Global\\x", false},
      {"a/b", false},
      {"..", true},  // no slash: a plain name in the folder
      {"a b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidEventName(c.name), c.valid) << c.name;
    if (!c.valid) EXPECT_FALSE(NamedEvent::Create(c.name)) << c.name;
  }
}

}  // namespace
}  // namespace zarvo::platform
