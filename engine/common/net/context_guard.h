// Binds a connection to a context for the time of some work: when the
// context ends first, the connection is closed, which ends the work's
// pending reads and writes.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"

namespace zarvo::net {

// Closes conn (on its executor) when ctx ends while guarded work (a
// handshake) runs. Call the guard once when the work ends: when the context
// cut the work short, the given error is replaced by the context's error.
class ContextGuard {
 public:
  ContextGuard() = default;
  ContextGuard(ContextGuard&&) noexcept = default;
  ContextGuard& operator=(ContextGuard&&) noexcept = default;
  ~ContextGuard();
  void operator()(std::optional<Error>* err = nullptr) {
    if (auto ce = Finish(); ce && err) *err = *ce;
  }
  template <class T>
  void operator()(Result<T>* r) {
    if (auto ce = Finish(); ce && r) *r = Fail(*ce);
  }
  // Unregisters; the context's error when it cut the work short.
  std::optional<Error> Finish();

  struct State;

 private:
  friend ContextGuard SetupContextForConns(async::Context ctx, std::vector<ConnPtr> conns);
  std::shared_ptr<State> st_;
  async::Context ctx_ = async::Context::Background();
};
ContextGuard SetupContextForConn(async::Context ctx, ConnPtr conn);
// The same for work over several connections (a relay's two ends): each is
// closed on its own executor.
ContextGuard SetupContextForConns(async::Context ctx, std::vector<ConnPtr> conns);

}  // namespace zarvo::net
