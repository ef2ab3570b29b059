#include "engine/common/net/tcp_group.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

namespace zarvo::net {

std::vector<Executor> AcceptExecutorsOf(const Listener& l) {
  if (auto* g = dynamic_cast<const AcceptGroup*>(&l)) return g->AcceptExecutors();
  return {};
}

Result<std::unique_ptr<TcpListenerGroup>> TcpListenerGroup::Listen(const std::vector<Executor>& group,
                                                                   netip::AddrPort addr,
                                                                   TcpListener::BeforeBind control,
                                                                   int backlog, bool multipath) {
  // One socket per executor: an accept awaited on an executor takes its
  // socket's connections.
  std::vector<Executor> exs;
  for (auto& e : group)
    if (std::find(exs.begin(), exs.end(), e) == exs.end()) exs.push_back(e);
  if (exs.empty()) return Fail(Error("listen tcp " + addr.ToString() + ": no executor"));
  std::intptr_t firstHandle = -1;
  auto first = TcpListener::Listen(
      exs.front(), addr,
      [&firstHandle, &control](std::intptr_t h) -> Result<void> {
        firstHandle = h;
        return control ? control(h) : Result<void>{};
      },
      backlog, multipath);
  if (!first) return Fail(first.error());
  std::vector<std::unique_ptr<TcpListener>> members;
  members.push_back(std::move(*first));
  // Shared from now on: later sockets join its group of the port (the
  // system lets them once the first one allows it, even while listening).
  if (exs.size() > 1 && platform::SetReusePort(static_cast<platform::SocketHandle>(firstHandle))) {
    netip::AddrPort at = members.front()->Addr();
    auto joining = [&control](std::intptr_t h) -> Result<void> {
      if (auto r = platform::SetReusePort(static_cast<platform::SocketHandle>(h)); !r) return r;
      return control ? control(h) : Result<void>{};
    };
    for (size_t i = 1; i < exs.size(); ++i) {
      auto more = TcpListener::Listen(exs[i], at, joining, backlog, multipath);
      if (!more) break;  // the system will not share it: fewer sockets
      members.push_back(std::move(*more));
    }
  }
  return std::unique_ptr<TcpListenerGroup>(new TcpListenerGroup(std::move(members)));
}

void TcpListenerGroup::SetListenKeepAlive(platform::KeepAliveSettings ka) {
  for (auto& m : members_) m->SetListenKeepAlive(ka);
}

std::vector<Executor> TcpListenerGroup::AcceptExecutors() const {
  if (members_.size() < 2) return {};
  std::vector<Executor> out;
  for (auto& m : members_) out.push_back(m->AcceptExecutor());
  return out;
}

Task<Result<ConnPtr>> TcpListenerGroup::Accept() {
  Executor here = co_await boost::asio::this_coro::executor;
  TcpListener* from = members_.front().get();
  for (auto& m : members_)
    if (m->AcceptExecutor() == here) {
      from = m.get();
      break;
    }
  Task<Result<ConnPtr>> accept = from->Accept();
  co_return co_await std::move(accept);
}

void TcpListenerGroup::Close() {
  for (auto& m : members_) m->Close();
}

}  // namespace zarvo::net
