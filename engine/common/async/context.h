// Context: a cancellation signal with an optional deadline and a few typed
// values, passed down a call tree (Go's context.Context). Cancelling a context
// cancels every context derived from it. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"

namespace zarvo::async {

using Clock = std::chrono::steady_clock;

// A key for a typed context value; compared by address.
template <class T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // Whether the context has ended, and why ("context canceled",
  // "context deadline exceeded" or the cause given to Cancel).
  bool Done() const;
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // False for a context that can never end (Background and the value
  // contexts above it): racing against it is pointless.
  bool Cancellable() const;

  // Runs f once when the context ends (at once, on this thread, when it
  // already has). f runs on the thread that ends the context and must not
  // block. Destroying the returned handle unregisters f.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Release();

   private:
    friend class Context;
    std::weak_ptr<struct CancelState> state_;
    uint64_t id_ = 0;
    std::shared_ptr<struct PostedCall> posted_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> f) const;
  // The same, but f runs on ex (posted there), never on the thread that
  // ended the context: a deadline ends on the process-wide timer thread, and
  // work that belongs to a connection (closing it) must run on the
  // connection's executor. Releasing the handle before f has started keeps
  // f from running (released on ex itself, f never runs after the release).
  [[nodiscard]] Registration OnDone(const Executor& ex, std::function<void()> f) const;

  // Resumes when the context ends. Cancelling the awaiting operation (for
  // example as the loser of a race) resumes it at once and drops the
  // registration, so a long-lived context keeps nothing per finished wait.
  Task<void> Wait() const;

  // How many callbacks (OnDone, waits, derived contexts) this context
  // still holds; for tests and leak checks.
  size_t Registrations() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Internal.
  struct Node;
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const std::shared_ptr<const Node>& node() const { return node_; }

 private:
  const void* FindValue(const void* key) const;
  std::shared_ptr<const Node> node_;
};

// Ends a context made by WithCancel/WithTimeout/WithDeadline. Calling it
// again, or after the context ended by itself, does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<struct CancelState> s) : state_(std::move(s)) {}
  void operator()() const;
  // Ends the context with a cause of the caller's choosing (context.WithCancelCause).
  void operator()(const Error& cause) const;

 private:
  std::shared_ptr<struct CancelState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

namespace detail {
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
}

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return detail::WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace zarvo::async
