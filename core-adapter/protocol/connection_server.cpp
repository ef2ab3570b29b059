#include "core-adapter/protocol/connection_server.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace zarvo::coreadapter::protocol {

Result<void> StartDetachedThread(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    // Near the user's process limit: refuse this one connection, not the
    // whole core.
    return Fail(Error::FromCode(e.code(), "start thread"));
  }
  return {};
}

struct ConnectionServer::State {
  RequestHandler& handler;
  std::function<void()> closer;
  std::function<void(std::string_view)> log;
  ConnectionLimits limits;
  ByteBudget budget;
  std::atomic<size_t> open{0};

  enum Kind { kTooMany, kNoThread, kNoBuffer, kKinds };
  std::mutex mu;  // guards last
  std::chrono::steady_clock::time_point last[kKinds]{};

  State(RequestHandler& h, std::function<void()> c, std::function<void(std::string_view)> l,
        ConnectionLimits lim)
      : handler(h), closer(std::move(c)), log(std::move(l)), limits(lim), budget(lim.max_buffered) {}

  void Report(Kind kind, const std::string& line) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu);
      if (last[kind] != std::chrono::steady_clock::time_point{} && now - last[kind] < std::chrono::seconds(1))
        return;
      last[kind] = now;
    }
    if (log) log(line);
  }
};

ConnectionServer::ConnectionServer(RequestHandler& handler, std::function<void()> closer,
                                   std::function<void(std::string_view)> log, ConnectionLimits limits,
                                   ThreadStarter start)
    : state_(std::make_shared<State>(handler, std::move(closer), std::move(log), limits)),
      start_(std::move(start)) {}

size_t ConnectionServer::Open() const { return state_->open.load(); }
size_t ConnectionServer::Buffered() const { return state_->budget.Held(); }

void ConnectionServer::Accept(std::unique_ptr<platform::ByteChannel> ch) {
  State& st = *state_;
  if (st.open.fetch_add(1) >= st.limits.max_connections) {
    st.open.fetch_sub(1);
    ch->Close();
    st.Report(State::kTooMany, "local socket: connection refused, " +
                                   std::to_string(st.limits.max_connections) +
                                   " connections are open (the limit)");
    return;
  }
  // The channel goes to the thread only once it runs; a thread that never
  // starts leaves it here to be closed.
  auto shared = std::shared_ptr<platform::ByteChannel>(std::move(ch));
  auto r = start_([state = state_, shared] {
    ServeEnd end = Serve(*shared, state->handler, state->closer, &state->budget);
    shared->Close();
    state->open.fetch_sub(1);
    if (end == ServeEnd::kBudgetExhausted)
      state->Report(State::kNoBuffer,
                    "local socket: connection closed, the request lines of all connections hold " +
                        std::to_string(state->budget.Cap()) + " bytes (the limit)");
  });
  if (!r) {
    shared->Close();
    st.open.fetch_sub(1);
    st.Report(State::kNoThread, "local socket: connection refused, no thread for it: " + r.error().Text());
  }
}

}  // namespace zarvo::coreadapter::protocol
