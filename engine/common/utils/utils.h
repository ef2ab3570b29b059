// Small utilities of the engine: bandwidth texts, UUIDs, content hashes, a
// seeded string hash, string reversal, update callbacks and list helpers.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::value {
class Value;
}

namespace zarvo::utils {

// ---- bandwidth ----

// A bandwidth text in bytes per second: "100 Mbps", "100MBps", "800 Kbps",
// "5 Bps"; a bare number means megabits ("100" -> 12,500,000). Units are
// K, M, G, T (upper case); "b" bits, "B" bytes. 0 for empty or unrecognised
// text, and for a rate that does not fit 64 bits.
uint64_t StringToBps(std::string_view s);
// The same with the reason for a refusal: "invalid bandwidth: <text>" or
// "bandwidth out of range: <text>". Empty text gives 0.
Result<uint64_t> ParseBps(std::string_view s);

// ---- UUIDs ----

struct UUID {
  std::array<uint8_t, 16> bytes{};
  // 8-4-4-4-12 lower-case hexadecimal.
  std::string String() const;
  bool IsNil() const noexcept;
  bool operator==(const UUID&) const = default;
};

// A UUID text: 36 characters with hyphens, or 32 hexadecimal digits, either
// optionally in braces or after "urn:uuid:"; digits of either case.
Result<UUID> ParseUUID(std::string_view s);
UUID NewUUIDV4();
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// The UUID a text stands for: the text itself when it is a UUID, else the
// version-5 UUID of the text in the nil namespace.
UUID UUIDMap(std::string_view s);

// ---- content hash ----

class HashType {
 public:
  HashType() = default;
  explicit HashType(const std::array<uint8_t, 16>& md5) : md5_(md5) {}

  bool Equal(const HashType& o) const noexcept { return md5_ == o.md5_; }
  std::vector<uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  Result<void> UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
  Result<void> UnmarshalBinary(std::span<const uint8_t> data);
  static constexpr size_t Len() noexcept { return 16; }
  // False for the all-zero value (no hash).
  bool IsValid() const noexcept;
  bool operator==(const HashType&) const = default;

 private:
  std::array<uint8_t, 16> md5_{};
};

// The MD5 digest of the bytes.
HashType MakeHash(std::span<const uint8_t> data);
inline HashType MakeHash(std::string_view data) {
  return MakeHash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// ---- seeded hash ----

// A 64-bit hash of the text under a seed chosen at random at start; values
// are only comparable within one run of the process.
uint64_t MapHash(std::string_view s) noexcept;
// The identifier of a UDP flow from its source address text.
inline uint64_t GlobalID(std::string_view s) noexcept { return MapHash(s); }

// ---- texts ----

// A text or a list as a list of texts: each element in its default print
// form (texts as they are, "true", 42, 1e+21, "<nil>" for null). Anything
// else fails with "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const value::Value& v);

// The text with its characters (code points) in reverse order; a byte that
// is not valid UTF-8 counts as one U+FFFD.
std::string Reverse(std::string_view s);

// The text's bytes without a copy (and back). The bytes must not change
// while the text is in use.
inline std::span<const uint8_t> ImmutableBytesFromString(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view StringFromImmutableBytes(std::span<const uint8_t> b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- list helpers ----

template <class T, class Pred>
std::vector<T> Filter(const std::vector<T>& in, Pred&& pred) {
  std::vector<T> out;
  for (const auto& v : in)
    if (pred(v)) out.push_back(v);
  return out;
}

template <class T, class F>
auto Map(const std::vector<T>& in, F&& f) -> std::vector<std::decay_t<decltype(f(in.front()))>> {
  std::vector<std::decay_t<decltype(f(in.front()))>> out;
  out.reserve(in.size());
  for (const auto& v : in) out.push_back(f(v));
  return out;
}

// The value when ok; otherwise a fatal fault "operation failed" (start-up
// checks only).
template <class T>
T MustOK(T v, bool ok) {
  if (!ok) {
    std::fprintf(stderr, "panic: operation failed\n");
    std::abort();
  }
  return v;
}

// ---- update callbacks ----

// A list of callbacks; Emit runs each registered callback with the value in a
// task of its own (on the blocking pool) and does not wait for them.
template <class T>
class Callback {
  struct Entry {
    std::function<void(T)> fn;
  };
  struct State {
    std::shared_mutex mutex;
    std::list<std::shared_ptr<Entry>> list;
  };

 public:
  using Runner = std::function<void(std::function<void()>)>;

  // `run` starts a task; by default on the runtime's blocking pool.
  explicit Callback(Runner run = nullptr) : s_(std::make_shared<State>()), run_(std::move(run)) {}

  class Closer {
   public:
    // Removes the callback the first time; later calls do nothing.
    Result<void> Close() {
      std::call_once(once_, [this] {
        auto s = s_.lock();
        if (!s) return;
        std::unique_lock lk(s->mutex);
        s->list.remove(entry_);
      });
      return {};
    }

   private:
    friend class Callback;
    std::weak_ptr<State> s_;
    std::shared_ptr<Entry> entry_;
    std::once_flag once_;
  };

  std::shared_ptr<Closer> Register(std::function<void(T)> fn) {
    auto e = std::make_shared<Entry>(Entry{std::move(fn)});
    {
      std::unique_lock lk(s_->mutex);
      s_->list.push_back(e);
    }
    auto c = std::make_shared<Closer>();
    c->s_ = s_;
    c->entry_ = std::move(e);
    return c;
  }

  void Emit(T value) {
    std::shared_lock lk(s_->mutex);
    for (const auto& e : s_->list) {
      auto entry = e;
      Start([entry, value] { entry->fn(value); });
    }
  }

 private:
  void Start(std::function<void()> task);
  std::shared_ptr<State> s_;
  Runner run_;
};

namespace detail {
void RunOnBlockingPool(std::function<void()> task);
}

template <class T>
void Callback<T>::Start(std::function<void()> task) {
  if (run_) {
    run_(std::move(task));
  } else {
    detail::RunOnBlockingPool(std::move(task));
  }
}

}  // namespace zarvo::utils
