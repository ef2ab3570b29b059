// Errors are values. An Error carries a fixed text, optionally the errors it
// wraps (the causes the text was built from), an optional system error code
// and an optional typed payload. Copies share one immutable node, so an Error
// made once (a sentinel) is matched by identity with Is(), anywhere in the
// chain of causes, like Go's errors.Is.
#pragma once

#include <algorithm>
#include <version>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/core.h>

// libstdc++ 12 offers std::expected only to compilers that report C++20
// concepts in full (GCC does, clang 14 and 16 do not); the clang fuzz build
// gets the project's own equivalent instead.
#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "engine/common/errors/expected.h"
#endif

namespace zarvo {

class Error {
 public:
  // A new error with a fixed text (Go's errors.New). Every call makes a new
  // identity; keep the result in a static to use it as a sentinel.
  explicit Error(std::string text);

  // An error for a system code. The text is the code's message in lower case
  // the way Go prints errno values ("connection refused").
  static Error FromCode(std::error_code code);
  // "op: message", wrapping the plain code error.
  static Error FromCode(std::error_code code, std::string_view op);
  static Error FromErrno(int err);

  // An error with a text, the errors it wraps, and optionally a code.
  static Error Wrapping(std::string text, std::vector<Error> causes,
                        std::error_code code = {});

  // An error carrying a typed value that As<T>() finds again.
  template <class T>
  static Error WithPayload(std::string text, T value, std::vector<Error> causes = {}) {
    Error e = Wrapping(std::move(text), std::move(causes));
    e.SetPayload(std::make_shared<const T>(std::move(value)), typeid(T));
    return e;
  }

  const std::string& Text() const noexcept;
  // The system code of this error or, when it has none, of its first cause
  // that has one.
  std::error_code Code() const noexcept;
  // The errors this one wraps (the members of a joined error).
  std::span<const Error> Causes() const noexcept;

  // Same node: a copy of the same error.
  bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

  // The typed payload of this error when it is a T (not its causes).
  template <class T>
  const T* PayloadAs() const noexcept {
    return PayloadType() == typeid(T) ? static_cast<const T*>(PayloadPtr()) : nullptr;
  }

 private:
  struct Node;
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  void SetPayload(std::shared_ptr<const void> p, const std::type_info& t);
  const std::type_info& PayloadType() const noexcept;
  const void* PayloadPtr() const noexcept;

  std::shared_ptr<Node> node_;
};

#if defined(__cpp_lib_expected)
template <class T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;
#else
template <class T>
using Result = zarvo::expected<T, Error>;
using Unexpected = zarvo::unexpected<Error>;
#endif

// Shorthand for `return Unexpected(Error(text))`-style returns.
inline Unexpected Fail(Error e) { return Unexpected(std::move(e)); }

// errors.Is: target is err or one of its (transitive) causes.
bool Is(const Error& err, const Error& target) noexcept;
// True when err or one of its causes carries this system code.
bool Is(const Error& err, std::error_code code) noexcept;
bool Is(const Error& err, std::errc cond) noexcept;

// errors.As: the first payload of type T in the chain of causes.
template <class T>
const T* As(const Error& err) noexcept {
  if (const T* p = err.PayloadAs<T>()) return p;
  for (const Error& c : err.Causes())
    if (const T* p = As<T>(c)) return p;
  return nullptr;
}

// errors.Join: the members printed one per line, in order. Returns nothing
// for an empty list; a single member is still wrapped (as Go does).
std::optional<Error> Join(std::vector<Error> errs);

namespace detail {
template <class T>
void CollectCause(std::vector<Error>& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    out.push_back(v);
  }
}
}  // namespace detail

// fmt.Errorf. Every Error argument is printed with its text and kept as a
// wrapped cause, as with %w; pass err.Text() for a %v that should not wrap.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

// Sentinels shared by every layer (the texts Go's standard library prints).
namespace errs {
const Error& EOF_();             // "EOF": the peer ended the stream cleanly
const Error& UnexpectedEOF();    // "unexpected EOF"
const Error& Closed();           // "use of closed network connection"
const Error& DeadlineExceeded(); // "i/o timeout"
const Error& Canceled();         // "context canceled"
const Error& ContextDeadline();  // "context deadline exceeded"
const Error& ShortWrite();       // "short write"
}  // namespace errs

}  // namespace zarvo

template <>
struct fmt::formatter<zarvo::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const zarvo::Error& e, Ctx& ctx) const {
    const std::string& t = e.Text();
    return std::copy(t.begin(), t.end(), ctx.out());
  }
};
