/*
 * Takes the atomic holders through known steps with expected results, then through their JSON and
 * YAML forms. One test uses threads: two writers store while a reader checks that no load mixes
 * two values. The decoding tests also feed bad input and check that the earlier value survives.
 */
#include "engine/common/atomic/atomic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/common/atomic/json.h"
#include "engine/common/atomic/yaml.h"
#include "engine/common/value/yaml.h"

namespace zarvo::atomic {
namespace {

TEST(TypedValue, NeverStoredText) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  auto [val, ok] = v.LoadOk();
  EXPECT_EQ(val, "");
  EXPECT_FALSE(ok);
  // A never-stored holder is compared as T{}, so "x" does not match and nothing is stored.
  EXPECT_FALSE(v.CompareAndSwap("x", "y"));
  EXPECT_TRUE(v.CompareAndSwap("", "proxy-a"));
  EXPECT_EQ(v.Load(), "proxy-a");
  EXPECT_TRUE(v.LoadOk().second);

  TypedValue<std::string> w;
  EXPECT_EQ(w.Swap("first"), "");
  EXPECT_EQ(w.Swap("second"), "first");
  // Compared by value, whoever stored it.
  w.Store(std::string("sec") + "ond");
  EXPECT_TRUE(w.CompareAndSwap("second", ""));
  EXPECT_EQ(w.Load(), "");
}

struct Finder {
  virtual ~Finder() = default;
};

TEST(TypedValue, InterfaceHolderInstallsOnce) {
  TypedValue<std::shared_ptr<Finder>> slot;
  auto a = std::make_shared<Finder>(), b = std::make_shared<Finder>();
  // shared_ptr equality compares addresses: nullptr matches the never-stored holder, and once a is
  // in, only a itself matches.
  EXPECT_TRUE(slot.CompareAndSwap(nullptr, a));
  EXPECT_FALSE(slot.CompareAndSwap(nullptr, b));  // a second listener
  EXPECT_FALSE(slot.CompareAndSwap(b, nullptr));  // b never installed
  EXPECT_EQ(slot.Load(), a);
  EXPECT_TRUE(slot.CompareAndSwap(a, nullptr));
  EXPECT_EQ(slot.Load(), nullptr);
}

TEST(TypedValue, ReadersSeeWholeValues) {
  // Every string stored here is 64 copies of one letter, so another length or a second letter
  // would reveal a torn read.
  TypedValue<std::string> v(std::string(64, 'a'));
  std::atomic<bool> stop{false}, torn{false};
  std::thread reader([&] {
    while (!stop) {
      std::string s = v.Load();
      // The length is tested first, so s[0] is read only from a string of 64 characters.
      if (s.size() != 64 || s.find_first_not_of(s[0]) != std::string::npos) torn = true;
    }
  });
  std::vector<std::thread> writers;
  for (char c : {'b', 'c'})
    writers.emplace_back([&, c] {
      // The letter alternates with i: one writer stores b and c, the other c and d, so successive
      // stores differ.
      for (int i = 0; i < 2000; ++i) v.Store(std::string(64, static_cast<char>(c + i % 2)));
    });
  // The writers are joined before stop is set, so the reader is not told to stop while stores are
  // still going on.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_FALSE(torn);
}

TEST(Atomic, BoolAndIntegers) {
  Bool b = NewBool(true);
  EXPECT_EQ(b.String(), "true");
  EXPECT_TRUE(b.Swap(false));
  EXPECT_EQ(b.String(), "false");
  EXPECT_FALSE(b.CompareAndSwap(true, true));
  EXPECT_TRUE(b.CompareAndSwap(false, true));

  Int64 n = NewInt64(-5);
  EXPECT_EQ(n.String(), "-5");
  // Add gives the new value, -5 + 7 = 2, while Swap on the next line gives the old one.
  EXPECT_EQ(n.Add(7), 2);
  EXPECT_EQ(n.Swap(10), 2);
  EXPECT_TRUE(n.CompareAndSwap(10, 11));
  EXPECT_EQ(n.Load(), 11);

  enum class Status { Suspend, Inner, Running };
  Int32Enum<Status> s = NewInt32Enum(Status::Suspend);
  s.Store(Status::Running);
  EXPECT_EQ(s.Load(), Status::Running);
  EXPECT_FALSE(s.CompareAndSwap(Status::Inner, Status::Suspend));

  int x = 1, y = 2;
  Pointer<int> p = NewPointer(&x);
  EXPECT_EQ(p.Swap(&y), &x);
  EXPECT_EQ(*p.Load(), 2);
}

TEST(AtomicJson, Forms) {
  Bool b(true);
  EXPECT_EQ(MarshalJSON(b), "true");
  Int64 n(-5);
  EXPECT_EQ(MarshalJSON(n), "-5");
  TypedValue<std::string> t("a\"b");
  EXPECT_EQ(MarshalJSON(t), R"("a\"b")");

  ASSERT_TRUE(UnmarshalJSON(b, "false").has_value());
  EXPECT_FALSE(b.Load());
  ASSERT_TRUE(UnmarshalJSON(n, "123456789012").has_value());
  // This number needs more than 32 bits, so it also shows that the decoder keeps the full 64-bit
  // width.
  EXPECT_EQ(n.Load(), 123456789012);
  // Bad input: an error, and the holder keeps its value.
  EXPECT_FALSE(UnmarshalJSON(t, "not json").has_value());
  // Valid JSON of the wrong type: get throws, and Decode turns that into an error before Store is
  // reached.
  EXPECT_FALSE(UnmarshalJSON(t, "42").has_value());
  EXPECT_EQ(t.Load(), "a\"b");
  EXPECT_FALSE(UnmarshalJSON(b, "\"yes\"").has_value());
  ASSERT_TRUE(UnmarshalJSON(t, R"("DIRECT")").has_value());
  EXPECT_EQ(t.Load(), "DIRECT");

  // Inside a serialised record: counters show as plain numbers.
  struct Tracker {
    Int64 upload{10}, download{20};
  } tr;
  nlohmann::json j{{"upload", tr.upload}, {"download", tr.download}};
  // nlohmann::json sorts object keys by default, so download comes out before upload.
  EXPECT_EQ(j.dump(), R"({"download":20,"upload":10})");
  Int64 back;
  // get_to fills an existing holder through from_json; an atomic holder can be neither copied nor
  // moved out of a get.
  j.at("upload").get_to(back);
  EXPECT_EQ(back.Load(), 10);
}

}  // namespace
}  // namespace zarvo::atomic

namespace zarvo::atomic {
namespace {

TEST(AtomicYaml, Forms) {
  auto doc = value::ParseYAML("flag: true\ncount: -5\nname: proxy-a\nbad: [1]\n");
  ASSERT_TRUE(doc.has_value());
  Bool b;
  Int64 n;
  TypedValue<std::string> t("old");
  ASSERT_TRUE(UnmarshalYAML(b, (*doc)["flag"]).has_value());
  ASSERT_TRUE(UnmarshalYAML(n, (*doc)["count"]).has_value());
  ASSERT_TRUE(UnmarshalYAML(t, (*doc)["name"]).has_value());
  EXPECT_TRUE(b.Load());
  EXPECT_EQ(n.Load(), -5);
  EXPECT_EQ(t.Load(), "proxy-a");
  // A node of the wrong kind: an error, the value stays.
  EXPECT_FALSE(UnmarshalYAML(n, (*doc)["bad"]).has_value());
  EXPECT_FALSE(UnmarshalYAML(b, (*doc)["name"]).has_value());
  EXPECT_EQ(n.Load(), -5);
  EXPECT_TRUE(b.Load());
  value::Mapping m;
  m.Set("flag", MarshalYAML(b));
  m.Set("count", MarshalYAML(n));
  m.Set("name", MarshalYAML(t));
  // The keys are expected in the order they were Set, not sorted as in the JSON test.
  EXPECT_EQ(value::ToYAML(value::Value(m)), "flag: true\ncount: -5\nname: proxy-a\n");
}

}  // namespace
}  // namespace zarvo::atomic
